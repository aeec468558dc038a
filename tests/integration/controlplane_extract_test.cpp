// Team knowledge of the control-plane service over loopback: extraction
// from rooms, the sync answer with its window, promotions and duplicate
// notices.
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/controlplane_team.hpp"
#include "util/base64.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quenza::testing {
namespace {

const char kDecision[] = "We decided to ship on Friday #release";

// The creator is given by the caller because a direct room belongs to the pair of sender and peer.
std::string make_room(CpTeam& t, const CpMember& who, const Json& body) {
  return t.call(who, "POST", "/collab/rooms", body)["room"]["id"];
}

std::string channel(CpTeam& t, const std::string& name) {
  return make_room(t, t.a, Json{{"name", name}, {"kind", "channel"}});
}

Json post(CpTeam& t, const CpMember& who, const std::string& room, const std::string& body,
          const Json& attachments = Json::array()) {
  // A fresh clientId for each post keeps messages apart: a repeated one from the same author would
  // return the earlier message and store nothing.
  Json message = {{"body", body}, {"clientId", uuid_v4()}, {"attachments", attachments}};
  return t.call(who, "POST", "/collab/rooms/" + room + "/messages", message);
}

Json process(CpTeam& t, const CpMember& who) { return t.call(who, "POST", "/collab/jobs/process"); }
// The query is appended as it stands, so it must bring its own "?" and any escaping.
Json sync_of(CpTeam& t, const CpMember& who, const std::string& query = "") {
  return t.call(who, "GET", "/collab/sync" + query);
}

TEST(ControlPlaneExtract, ADecisionInAChannelIsExtractedOnceAndPromotedUntilAcknowledged) {
  CpTeam t;
  std::string launch = channel(t, "Launch");
  post(t, t.a, launch, kDecision);
  post(t, t.b, launch, "Lunch anyone? I disagreed with the menu.");
  // Both messages count as processed, though only the first teaches. The second has "agreed"
  // inside "disagreed", which must not be taken for a decision.
  EXPECT_EQ(process(t, t.a)["processed"], 2);

  Json answer = sync_of(t, t.b);
  ASSERT_EQ(answer["extracts"].size(), 1u) << answer.dump();
  Json x = answer["extracts"][0];
  EXPECT_EQ(x["kind"], "decision");
  EXPECT_EQ(x["title"], kDecision);
  EXPECT_EQ(x["body"], kDecision);
  EXPECT_EQ(x["status"], "new");
  EXPECT_EQ(x["confidence"], 0.7);
  // The tag from the text comes first, without its "#", and the channel's name follows.
  EXPECT_EQ(x["contextNames"], Json::array({"release", "Launch"}));
  std::vector<std::pair<std::string, std::string>> contexts;
  for (const Json& c : answer["contexts"]) contexts.emplace_back(c["name"], c["summary"]);
  // Sorting makes the check independent of the order in the answer. "Launch" comes before
  // "release" because capitals sort before small letters.
  std::sort(contexts.begin(), contexts.end());
  EXPECT_EQ(contexts, (std::vector<std::pair<std::string, std::string>>{{"Launch", kDecision}, {"release", kDecision}}));
  ASSERT_EQ(answer["promotions"].size(), 1u);
  Json promotion = answer["promotions"][0];
  EXPECT_EQ(promotion["extractId"], x["id"]);
  EXPECT_EQ(promotion["kind"], "decision");
  EXPECT_EQ(promotion["title"], kDecision);
  EXPECT_EQ(promotion["body"], kDecision);

  // Processing again finds nothing new; another organisation sees nothing.
  EXPECT_EQ(process(t, t.b)["extracts"], 0);
  EXPECT_EQ(sync_of(t, t.a)["extracts"].size(), 1u);
  Json other = sync_of(t, t.d);
  EXPECT_EQ(other, (Json{{"contexts", Json::array()}, {"extracts", Json::array()}, {"promotions", Json::array()}}));

  // The same words again are noticed at once, and teach nothing twice.
  Json again = post(t, t.c, launch, "  we DECIDED to ship on friday\t#release ");
  EXPECT_EQ(again["duplicates"],
            Json::array({Json{{"extractId", x["id"]},
                              {"message", std::string("Similar knowledge already exists: ") + kDecision}}}));
  EXPECT_EQ(process(t, t.a)["extracts"], 0);
  // A repeated decision must not raise a second promotion either.
  EXPECT_EQ(sync_of(t, t.a)["promotions"].size(), 1u);

  std::string ack = "/collab/promotions/" + promotion["id"].get<std::string>() + "/ack";
  expect_cp_error(t.cp.request("POST", ack, Json{{"status", "done"}}, t.a.token), 400, "Invalid status");
  // D sends a valid status for a promotion that exists, and gets the same 404 as for an unknown
  // id.
  expect_cp_error(t.cp.request("POST", ack, Json{{"status", "promoted"}}, t.d.token), 404, "Promotion not found");
  expect_cp_error(t.cp.request("POST", "/collab/promotions/nope/ack", Json{{"status", "skipped"}}, t.a.token), 404,
                  "Promotion not found");
  EXPECT_EQ(t.call(t.a, "POST", ack, Json{{"status", "promoted"}})["promotion"]["status"], "promoted");
  // The first acknowledgement stands.
  EXPECT_EQ(t.call(t.b, "POST", ack, Json{{"status", "skipped"}})["promotion"]["status"], "promoted");
  // Acknowledging takes the promotion out of the sync answer, while the extract it came from
  // stays.
  EXPECT_EQ(sync_of(t, t.a)["promotions"], Json::array());
  EXPECT_EQ(sync_of(t, t.a)["extracts"].size(), 1u);
}

TEST(ControlPlaneExtract, WhatIsSaidWhileConfidentialNeverTeaches) {
  CpTeam t;
  std::string dm = make_room(t, t.a, Json{{"name", "Chat with b"}, {"kind", "dm"}, {"peerUserId", t.b.user_id}});
  // The flag must be set before the upload and the post, since it is the room's state at that time
  // that decides whether they teach.
  t.call(t.a, "POST", "/collab/rooms/" + dm + "/confidential", Json{{"confidential", true}});
  Json upload = {{"filename", "plan.md"}, {"contentBase64", base64::encode("We decided to cut prices.\n")},
                 {"contentType", "text/markdown"}};
  std::string file = t.call(t.a, "POST", "/collab/rooms/" + dm + "/attachments", upload)["attachment"]["id"];
  post(t, t.a, dm, "We decided to cut prices.", Json::array({Json{{"id", file}}}));
  // The same decision is in the message and in the attached text file, so both ways of learning
  // are shut.
  EXPECT_EQ(process(t, t.a)["extracts"], 0);

  // Open again, the old messages stay private; a new one teaches.
  t.call(t.b, "POST", "/collab/rooms/" + dm + "/confidential", Json{{"confidential", false}});
  // No notice appears because the confidential message with the same words left no extract to
  // match.
  EXPECT_EQ(post(t, t.b, dm, "We decided to cut prices.")["duplicates"], Json::array());
  process(t, t.b);
  // C is not in the direct room but sees what it taught: extracts are shared with the whole
  // organisation.
  Json answer = sync_of(t, t.c);
  ASSERT_EQ(answer["extracts"].size(), 1u);
  // The text has no tag, and unlike a channel's, the direct room's name is not given as a context.
  EXPECT_EQ(answer["extracts"][0]["contextNames"], Json::array());
  // The first message's file was sent while the room was confidential, and processing after the
  // reopening must not pick it up.
  EXPECT_EQ(t.call(t.a, "GET", "/collab/rooms/" + dm + "/messages")["messages"][0]["attachments"][0]["learned"], false);

  // Made confidential again, the room takes back what it taught, and a
  // message sent there gets no notice.
  t.call(t.a, "POST", "/collab/rooms/" + dm + "/confidential", Json{{"confidential", true}});
  // The words match the extract made above except for one capital, so only the flag can hold back
  // the notice.
  EXPECT_EQ(post(t, t.a, dm, "we decided to cut prices.")["duplicates"], Json::array());
  Json hidden = sync_of(t, t.c);
  EXPECT_EQ(hidden["extracts"], Json::array());
  EXPECT_EQ(hidden["promotions"], Json::array());
}

TEST(ControlPlaneExtract, TheSyncWindowReachesFiveMinutesBeforeSince) {
  CpTeam t;
  std::string general = channel(t, "General");
  post(t, t.a, general, "Lesson: demos need a dry run.");
  process(t, t.a);
  Json all = sync_of(t, t.a);
  ASSERT_EQ(all["extracts"].size(), 1u);
  EXPECT_EQ(all["extracts"][0]["kind"], "lesson");
  // A lesson is extracted but raises no promotion, unlike the decision in the first test.
  EXPECT_EQ(all["promotions"], Json::array());
  // The window is measured from the extract's own updatedAt, so the cases do not depend on how
  // long the test takes.
  auto changed = parse_rfc3339(all["extracts"][0]["updatedAt"].get<std::string>());
  ASSERT_TRUE(changed);

  struct Case {
    std::string name;
    std::string query;
    std::size_t extracts;
  };
  auto since = [&](int minutes, bool escape) {
    std::string text = rfc3339(*changed + std::chrono::minutes(minutes));
    // A bare "+" in a query commonly stands for a space, hence the escaped form. This expects
    // rfc3339 to write the offset with a "+"; if none were found, replace would throw.
    if (escape) text.replace(text.find('+'), 1, "%2B");
    return "?since=" + text;
  };
  // The window starts five minutes before since. With 4 minutes it begins at changed - 1 and holds
  // the extract; with 6 it begins at changed + 1 and misses it. The unescaped plus and the Z form
  // must be read as the same kind of time.
  for (const Case& c : std::vector<Case>{{"4 minutes after", since(4, true), 1},
                                         {"6 minutes after", since(6, true), 0},
                                         {"unescaped plus", since(4, false), 1},
                                         {"in Z", "?since=" + rfc3339_millis_z(*changed), 1}}) {
    SCOPED_TRACE(c.name);
    Json answer = sync_of(t, t.a, c.query);
    EXPECT_EQ(answer["extracts"].size(), c.extracts);
    // The lesson has one context, the channel, changed along with it, so both counts are equal in
    // each case.
    EXPECT_EQ(answer["contexts"].size(), c.extracts);
  }
  // An empty since is an error, not the same as leaving it out, and a date of the right shape must
  // also exist: February has no 30th day.
  for (const char* bad : {"?since=yesterday", "?since=", "?since=2026-02-30T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    expect_cp_error(t.cp.request("GET", std::string("/collab/sync") + bad, std::nullopt, t.a.token), 400,
                    "Invalid since");
  }
}

TEST(ControlPlaneExtract, TextAttachmentsAreSummarisedAndMarkedLearned) {
  CpTeam t;
  std::string general = channel(t, "General");
  auto upload = [&](const std::string& name, const std::string& bytes, const char* type) {
    Json body = {{"filename", name}, {"contentBase64", base64::encode(bytes)}};
    // A null type leaves the key out altogether, so the service has to manage without a declared
    // type.
    if (type) body["contentType"] = type;
    // The explicit get makes the lambda return a string; without it the deduced type would be
    // Json.
    return t.call(t.b, "POST", "/collab/rooms/" + general + "/attachments", body)["attachment"]["id"]
        .get<std::string>();
  };
  std::string notes = upload("retro.md", "# Retro #q3\n\n- staging first\n- smaller releases\n", "text/markdown");
  std::string untyped = upload("costs.csv", "item,cost\nservers,120\n", nullptr);
  std::string pdf = upload("deck.pdf", "%PDF-1.4 we decided nothing", "application/pdf");
  // All three files go into one message, whose own text teaches nothing. The order here is the
  // order of the learned flags checked at the end.
  post(t, t.b, general, "Notes from today", Json::array({Json{{"id", notes}}, Json{{"id", untyped}}, Json{{"id", pdf}}}));
  process(t, t.b);

  Json extracts = sync_of(t, t.a)["extracts"];
  // The two text files give one summary each. The PDF gives none, even though its bytes contain
  // "we decided".
  ASSERT_EQ(extracts.size(), 2u) << extracts.dump();
  EXPECT_EQ(extracts[0]["kind"], "summary");
  EXPECT_EQ(extracts[0]["title"], "retro.md");
  // The blank line after the heading and the final newline are dropped, while the other lines stay
  // as they were.
  EXPECT_EQ(extracts[0]["body"], "# Retro #q3\n- staging first\n- smaller releases");
  EXPECT_EQ(extracts[0]["contextNames"], Json::array({"q3", "General"}));
  EXPECT_EQ(extracts[1]["title"], "costs.csv");
  std::vector<bool> learned;
  Json messages = t.call(t.a, "GET", "/collab/rooms/" + general + "/messages")["messages"];
  for (const Json& a : messages[0]["attachments"]) learned.push_back(a["learned"]);
  // The CSV counts as learned without a content type, and the PDF stays unmarked although it was
  // in the same processed message.
  EXPECT_EQ(learned, (std::vector<bool>{true, true, false}));
}

}  // namespace
}  // namespace quenza::testing

// Team rooms of the control-plane service over loopback: A (admin), B and C
// of one organisation, D of another.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/controlplane_team.hpp"
#include "support/temp_env.hpp"
#include "util/base64.hpp"

namespace quenza::testing {
namespace {

using Member = CpMember;
using Team = CpTeam;

// The body is compared as dumped text, so the error object must hold the one key "error" and
// nothing else. A failed status check prints the body, which shows what the service really
// answered.
void expect_error(const HttpReply& reply, int status, const std::string& text) {
  EXPECT_EQ(reply.status, status) << reply.body;
  EXPECT_EQ(reply.body, Json({{"error", text}}).dump());
}

// The body names the peer only; the other side of the pair is whoever's token sends the request.
// The same helper therefore asks for the same room from either end.
Json dm_request(const Member& peer) {
  return Json{{"name", "Chat"}, {"kind", "dm"}, {"peerUserId", peer.user_id}};
}

TEST(ControlPlaneCollab, ADirectRoomIsUniquePerPairAndSeenWithItsPeer) {
  Team t;
  std::string id = t.call(t.a, "POST", "/collab/rooms", dm_request(t.b))["room"]["id"];
  // Asking a second time answers with the room that is already there instead of a new one or an
  // error.
  EXPECT_EQ(t.call(t.a, "POST", "/collab/rooms", dm_request(t.b))["room"]["id"], id);
  // B asks for the pair the other way round. The id must match, and peerUserId must now be A,
  // since it is worked out for the caller and is not a fixed field of the room.
  Json from_b = t.call(t.b, "POST", "/collab/rooms", dm_request(t.a))["room"];
  EXPECT_EQ(from_b["id"], id);
  EXPECT_EQ(from_b["peerUserId"], t.a.user_id);

  Json rooms_b = t.call(t.b, "GET", "/collab/rooms")["rooms"];
  ASSERT_EQ(rooms_b.size(), 1u);
  // The whole object is compared, so a missing or an extra key fails here as well as a wrong
  // value.
  EXPECT_EQ(rooms_b[0], (Json{{"id", id}, {"name", "Chat"}, {"kind", "dm"}, {"peerUserId", t.a.user_id},
                              {"confidential", false}, {"unreadCount", 0}}));
  EXPECT_EQ(t.call(t.a, "GET", "/collab/rooms")["rooms"][0]["peerUserId"], t.b.user_id);
  // C shares the organisation but not the room, and so must not even see it listed.
  EXPECT_EQ(t.call(t.c, "GET", "/collab/rooms")["rooms"], Json::array());

  // A channel is the whole organisation's, later members included.
  Json channel = {{"name", "  General  "}, {"kind", "channel"}};
  Json made = t.call(t.a, "POST", "/collab/rooms", channel)["room"];
  // The spaces around the name are cut off before it is stored, which is also why the single space
  // in the table below counts as no name.
  EXPECT_EQ(made["name"], "General");
  EXPECT_FALSE(made.contains("peerUserId"));
  EXPECT_EQ(t.call(t.c, "GET", "/collab/rooms")["rooms"].size(), 1u);
  EXPECT_EQ(t.call(t.d, "GET", "/collab/rooms")["rooms"], Json::array());

  // One refused creation: the body A sends and the exact status and error text expected for it.
  struct Case {
    std::string name;
    Json body;
    int status;
    std::string error;
  };
  // The NUL name is built with an explicit length of 1, because a string made from the bare
  // literal would stop at the NUL and be empty. That would test the blank name twice.
  for (const Case& c : std::vector<Case>{
           {"blank name", {{"name", " "}, {"kind", "channel"}}, 400, "Enter a room name"},
           {"NUL name", {{"name", std::string("\0", 1)}, {"kind", "channel"}}, 400, "Text must not contain NUL"},
           {"unknown kind", {{"name", "x"}, {"kind", "group"}}, 400, "Unknown room kind"},
           {"confidential channel", {{"name", "x"}, {"kind", "channel"}, {"confidential", true}}, 400,
            "Only direct rooms can be confidential"},
           {"with oneself", dm_request(t.a), 400, "Choose a teammate of your organisation"},
           {"with another organisation", dm_request(t.d), 400, "Choose a teammate of your organisation"}}) {
    SCOPED_TRACE(c.name);
    expect_error(t.cp.request("POST", "/collab/rooms", c.body, t.a.token), c.status, c.error);
  }
  std::string channel_id = made["id"];
  Json on = {{"confidential", true}};
  // The rule from the table must also hold on the second path to the flag: a channel that exists
  // already cannot be switched to confidential.
  expect_error(t.cp.request("POST", "/collab/rooms/" + channel_id + "/confidential", on, t.a.token), 400,
               "Only direct rooms can be confidential");
  // B did not create the room, yet may set the flag: either member of the pair can do it.
  EXPECT_EQ(t.call(t.b, "POST", "/collab/rooms/" + id + "/confidential", on)["room"]["confidential"], true);
  expect_error(t.cp.request("POST", "/collab/rooms/" + id + "/confidential", on, t.c.token), 403,
               "Not a member of this room");
  // A is now in two rooms, the direct one and the channel. Index 0 relies on the direct room, made
  // first, being listed first.
  EXPECT_EQ(t.call(t.a, "GET", "/collab/rooms")["rooms"][0]["confidential"], true);
}

// The numbers here follow one room with three messages from A, then one from B.
TEST(ControlPlaneCollab, UnreadCountsFollowOtherAuthorsUntilRead) {
  Team t;
  std::string id = t.call(t.a, "POST", "/collab/rooms", dm_request(t.b))["room"]["id"];
  std::string messages = "/collab/rooms/" + id + "/messages";
  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) {
    Json body = {{"body", fmt::format("hello {}", i)}, {"clientId", fmt::format("c{}", i)}, {"attachments", Json::array()}};
    // The ids are kept in sending order so that the read marks below can point at a given message.
    sent.push_back(t.call(t.a, "POST", messages, body)["message"]["id"]);
  }
  // This body has no attachments key, unlike A's, and must be accepted all the same.
  Json mine = {{"body", "from b"}, {"clientId", "b1"}};
  t.call(t.b, "POST", messages, mine);
  // Four messages exist but B's count is 3, since one's own messages do not count as unread.
  Json want = {{"total", 3}, {"rooms", Json::array({Json{{"roomId", id}, {"unreadCount", 3}, {"peerUserId", t.a.user_id}}})}};
  EXPECT_EQ(t.call(t.b, "GET", "/collab/unread"), want);
  EXPECT_EQ(t.call(t.b, "GET", "/collab/rooms")["rooms"][0]["unreadCount"], 3);
  // A's count holds B's one message only.
  EXPECT_EQ(t.call(t.a, "GET", "/collab/unread")["total"], 1);

  // Marking "hello 1" as read also covers "hello 0" before it. Only "hello 2" is left, and B's own
  // later message adds nothing, so the total is 1.
  Json up_to_second = {{"messageId", sent[1]}};
  t.call(t.b, "POST", "/collab/rooms/" + id + "/read", up_to_second);
  EXPECT_EQ(t.call(t.b, "GET", "/collab/unread")["total"], 1);
  // A mark never moves backwards.
  Json back = {{"messageId", sent[0]}};
  // Had the mark gone back to "hello 0", both "hello 1" and "hello 2" would be unread and the
  // total would be 2.
  t.call(t.b, "POST", "/collab/rooms/" + id + "/read", back);
  EXPECT_EQ(t.call(t.b, "GET", "/collab/unread")["total"], 1);
  // Without a messageId the whole room is marked as read. A room with nothing unread then drops
  // out of the list instead of staying there with a count of 0.
  t.call(t.b, "POST", "/collab/rooms/" + id + "/read", Json::object());
  EXPECT_EQ(t.call(t.b, "GET", "/collab/unread"), (Json{{"total", 0}, {"rooms", Json::array()}}));
  Json unknown = {{"messageId", "nope"}};
  expect_error(t.cp.request("POST", "/collab/rooms/" + id + "/read", unknown, t.b.token), 400, "Unknown message");

  Json list = t.call(t.b, "GET", messages)["messages"];
  // Three messages from A and one from B, oldest first; the index checks below depend on that
  // order.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["body"], "hello 0");
  EXPECT_EQ(list[3]["body"], "from b");
  std::vector<std::string> keys;
  for (const auto& [k, v] : list[0].items()) keys.push_back(k);
  // The keys are compared as a list, so their order in the answer counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "clientId", "authorUserId", "authorName", "authorEmail", "body",
                                            "createdAt", "attachments"}));
  EXPECT_EQ(list[0]["authorUserId"], t.a.user_id);
  EXPECT_EQ(list[0]["authorEmail"], "a@example.com");
  EXPECT_EQ(list[0]["clientId"], "c0");
}

TEST(ControlPlaneCollab, OutsidersAreRefusedAndAttachmentsServedToMembersOnly) {
  Team t;
  std::string id = t.call(t.a, "POST", "/collab/rooms", dm_request(t.b))["room"]["id"];
  // The header line is 9 bytes long, so 1015 times "x" brings the file to exactly 1024, the
  // byteSize checked below.
  std::string pdf = "%PDF-1.4\n" + std::string(1024 - 9, 'x');
  Json upload = {{"filename", "report.pdf"}, {"contentBase64", base64::encode(pdf)}, {"contentType", "application/pdf"}};
  Json attachment = t.call(t.a, "POST", "/collab/rooms/" + id + "/attachments", upload)["attachment"];
  EXPECT_EQ(attachment["filename"], "report.pdf");
  EXPECT_EQ(attachment["contentType"], "application/pdf");
  EXPECT_EQ(attachment["byteSize"], 1024);
  EXPECT_EQ(attachment["learned"], false);
  std::string attachment_id = attachment["id"];
  // The file on disk is named by the attachment's id inside the organisation's folder, not by the
  // uploaded file name.
  EXPECT_TRUE(std::filesystem::exists(t.cp.data_dir() / "orgs" / t.a.org_id / attachment_id));

  // B cannot send A's upload.
  Json steal = {{"body", "mine now"}, {"clientId", "x"}, {"attachments", Json::array({Json{{"id", attachment_id}}})}};
  // B is a member of the room, so membership is not enough: an upload can be sent only by the one
  // who made it. The answer is the same as for an id that does not exist.
  expect_error(t.cp.request("POST", "/collab/rooms/" + id + "/messages", steal, t.b.token), 400, "Unknown attachment");
  // An empty body is accepted because a file comes with it; a blank one with no file is refused in
  // the next test.
  Json send = {{"body", ""}, {"clientId", "with-file"}, {"attachments", Json::array({Json{{"id", attachment_id}}})}};
  Json message = t.call(t.a, "POST", "/collab/rooms/" + id + "/messages", send)["message"];
  EXPECT_EQ(message["attachments"], Json::array({attachment}));
  // Held by a message now: not again.
  Json again = {{"body", "again"}, {"clientId", "y"}, {"attachments", Json::array({Json{{"id", attachment_id}}})}};
  expect_error(t.cp.request("POST", "/collab/rooms/" + id + "/messages", again, t.a.token), 400, "Unknown attachment");

  // Once the message is sent, B may fetch the file although A uploaded it. The bytes must come
  // back unchanged.
  auto served = t.cp.request("GET", "/collab/attachments/" + attachment_id, std::nullopt, t.b.token);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, pdf);
  EXPECT_EQ(served.header("Content-Type"), "application/pdf");
  // The download headers make a browser save the file rather than show it, and keep it from
  // guessing another type than the one given.
  EXPECT_EQ(served.header("Content-Disposition"), "attachment");
  EXPECT_EQ(served.header("X-Content-Type-Options"), "nosniff");

  // An outsider with the refusal expected on each room route. The pointer leads into the team
  // above, which outlives the loop.
  struct Case {
    std::string who_name;
    const Member* who;
    int status;
    std::string error;
  };
  // C gets 403 because the room belongs to C's own organisation. D gets 404 with the same text as
  // for a room id that does not exist, so the answer does not tell D that the room is there.
  for (const Case& c : {Case{"C, same organisation", &t.c, 403, "Not a member of this room"},
                        Case{"D, another organisation", &t.d, 404, "Room not found"}}) {
    SCOPED_TRACE(c.who_name);
    expect_error(t.cp.request("GET", "/collab/rooms/" + id + "/messages", std::nullopt, c.who->token), c.status, c.error);
    Json hi = {{"body", "hi"}, {"clientId", "z"}};
    expect_error(t.cp.request("POST", "/collab/rooms/" + id + "/messages", hi, c.who->token), c.status, c.error);
    expect_error(t.cp.request("POST", "/collab/rooms/" + id + "/attachments", upload, c.who->token), c.status, c.error);
    expect_error(t.cp.request("POST", "/collab/rooms/" + id + "/read", Json::object(), c.who->token), c.status, c.error);
  }
  // Attachments keep the same split between 403 and 404, but the 404 text names the attachment,
  // not the room.
  expect_error(t.cp.request("GET", "/collab/attachments/" + attachment_id, std::nullopt, t.c.token), 403,
               "Not a member of this room");
  expect_error(t.cp.request("GET", "/collab/attachments/" + attachment_id, std::nullopt, t.d.token), 404,
               "Attachment not found");
  expect_error(t.cp.request("GET", "/collab/rooms/unknown/messages", std::nullopt, t.a.token), 404, "Room not found");
  expect_error(t.cp.request("GET", "/collab/rooms", std::nullopt, "bad-token"), 401, "Not signed in");
}

TEST(ControlPlaneCollab, BadUploadsAndSendsStoreNothing) {
  Team t;
  std::string id = t.call(t.a, "POST", "/collab/rooms", dm_request(t.b))["room"]["id"];
  std::string uploads = "/collab/rooms/" + id + "/attachments";
  struct Case {
    std::string name;
    Json body;
    int status;
    std::string error;
  };
  // 26,214,401 bytes of "a": "aaa" is "YWFh", the last two "YWE=".
  std::string big;
  // 8,738,133 groups of four characters and the last four make 34,952,536; the 64 more leave room
  // for the JSON around them, so the text is not copied while it grows. Decoded, that is 8,738,133
  // * 3 + 2 = 26,214,401 bytes, one more than 25 * 1024 * 1024.
  big.reserve(34'952'536 + 64);
  big += R"({"filename":"huge.bin","contentBase64":")";
  for (int i = 0; i < 8'738'133; ++i) big += "YWFh";
  big += R"(YWE="})";
  // The JSON text is written by hand and sent raw, so the headers that carry the token and the
  // content type must be given here too.
  expect_error(t.cp.raw("POST", uploads, std::move(big),
                        {{"Authorization", "Bearer " + t.a.token}, {"Content-Type", "application/json"}}),
               413, "huge.bin is larger than 25 MB");
  // "YQ==" is valid Base64 for "a", so in the file name cases nothing but the name can cause the
  // refusal. "..txt" is refused for its two dots although it is not a parent folder step.
  for (const Case& c : std::vector<Case>{
           {"not Base64", {{"filename", "a.txt"}, {"contentBase64", "no base64!"}}, 400, "Invalid attachment data"},
           {"no data", {{"filename", "a.txt"}}, 400, "Invalid attachment data"},
           {"empty name", {{"filename", ""}, {"contentBase64", "YQ=="}}, 400, "Invalid file name"},
           {"slash", {{"filename", "a/b.txt"}, {"contentBase64", "YQ=="}}, 400, "Invalid file name"},
           {"backslash", {{"filename", "a\\b.txt"}, {"contentBase64", "YQ=="}}, 400, "Invalid file name"},
           {"dot dot", {{"filename", "..txt"}, {"contentBase64", "YQ=="}}, 400, "Invalid file name"},
           {"NUL", {{"filename", std::string("a\0b", 3)}, {"contentBase64", "YQ=="}}, 400, "Invalid file name"}}) {
    SCOPED_TRACE(c.name);
    expect_error(t.cp.request("POST", uploads, c.body, t.a.token), c.status, c.error);
  }
  auto org_dir = t.cp.data_dir() / "orgs" / t.a.org_id;
  // The folder may be missing as long as no file was stored. The existence check must come first,
  // since is_empty throws for a path that is not there.
  EXPECT_TRUE(!std::filesystem::exists(org_dir) || std::filesystem::is_empty(org_dir));

  std::string messages = "/collab/rooms/" + id + "/messages";
  Json unknown = {{"body", "see file"}, {"clientId", "u1"}, {"attachments", Json::array({Json{{"id", "nope"}}})}};
  expect_error(t.cp.request("POST", messages, unknown, t.a.token), 400, "Unknown attachment");
  Json empty = {{"body", "  "}, {"clientId", "e1"}, {"attachments", Json::array()}};
  expect_error(t.cp.request("POST", messages, empty, t.a.token), 400, "Message is empty");
  // PostgreSQL would keep only "visible": refused on both stores.
  Json hidden = {{"body", std::string("visible\0hidden", 14)}, {"clientId", "n1"}};
  expect_error(t.cp.request("POST", messages, hidden, t.a.token), 400, "Text must not contain NUL");
  // The NUL arrives here escaped in the path, so the check must cover room ids taken from the
  // address and not just JSON fields.
  expect_error(t.cp.request("GET", "/collab/rooms/" + id + "%00x/messages", std::nullopt, t.a.token), 400,
               "Text must not contain NUL");
  // None of the refused sends above may have left a message, and the counts below start from this
  // empty room.
  EXPECT_EQ(t.call(t.a, "GET", messages)["messages"], Json::array());

  // Sending the same clientId again, as a client does when it got no answer, must return the first
  // message and store no second one.
  Json once = {{"body", "only once"}, {"clientId", "same"}};
  Json first = t.call(t.a, "POST", messages, once)["message"];
  Json second = t.call(t.a, "POST", messages, once);
  EXPECT_EQ(second["message"], first);
  EXPECT_EQ(second["duplicates"], Json::array());
  EXPECT_EQ(t.call(t.a, "GET", messages)["messages"].size(), 1u);
  // Another author may use the same client id.
  t.call(t.b, "POST", messages, once);
  EXPECT_EQ(t.call(t.a, "GET", messages)["messages"].size(), 2u);
}

TEST(ControlPlaneCollab, PeersShowPresence) {
  Team t;
  Json before = t.call(t.a, "GET", "/collab/peers")["peers"];
  // The list includes the caller, so A sees three people. Its order matters below: index 1 is B
  // and index 2 is C.
  ASSERT_EQ(before.size(), 3u);
  std::vector<std::string> emails;
  for (const auto& p : before) emails.push_back(p["email"]);
  EXPECT_EQ(emails, (std::vector<std::string>{"a@example.com", "b@example.com", "c@example.com"}));
  // The full comparison also shows that lastSeenAt is absent for someone who has not been seen
  // yet.
  EXPECT_EQ(before[1], (Json{{"userId", t.b.user_id}, {"email", "b@example.com"}, {"displayName", "b"},
                             {"role", "member"}, {"online", false}}));
  EXPECT_EQ(before[0]["role"], "admin");

  auto ping = t.cp.raw("POST", "/collab/presence", "{}", {{"Authorization", "Bearer " + t.b.token}});
  EXPECT_EQ(ping.status, 200);
  Json after = t.call(t.a, "GET", "/collab/peers")["peers"];
  EXPECT_EQ(after[1]["online"], true);
  std::string seen = after[1]["lastSeenAt"];
  // A time such as 2026-01-01T00:00:00+00:00 has 25 characters, and fractions only make it longer.
  // The size is tested first because substr would throw if the text were shorter than the six
  // characters of the offset.
  EXPECT_EQ(seen.size() >= 25 && seen.substr(seen.size() - 6) == "+00:00", true) << seen;
  EXPECT_EQ(after[2]["online"], false);
  // D is alone in the other organisation and sees only D.
  EXPECT_EQ(t.call(t.d, "GET", "/collab/peers")["peers"].size(), 1u);
}

TEST(ControlPlaneCollab, ErasingAMemberRemovesTheirDirectRoomsAndFiles) {
  Team t;
  std::string id = t.call(t.a, "POST", "/collab/rooms", dm_request(t.c))["room"]["id"];
  Json upload = {{"filename", "note.txt"}, {"contentBase64", base64::encode("private")}};
  // C's upload is not sent in a message, so erasing the account must also remove files that no
  // message holds.
  std::string attachment_id = t.call(t.c, "POST", "/collab/rooms/" + id + "/attachments", upload)["attachment"]["id"];
  auto file = t.cp.data_dir() / "orgs" / t.a.org_id / attachment_id;
  ASSERT_TRUE(std::filesystem::exists(file));
  Json erase = {{"confirm", "DELETE"}, {"password", "correct horse"}};
  t.call(t.c, "POST", "/me/delete-account", erase);
  EXPECT_FALSE(std::filesystem::exists(file));
  // The room goes for A too, who was its creator and is still a member of the organisation.
  EXPECT_EQ(t.call(t.a, "GET", "/collab/rooms")["rooms"], Json::array());
  // The organisation keeps its other members and its folder.
  EXPECT_TRUE(std::filesystem::exists(t.cp.data_dir() / "orgs" / t.a.org_id));
}

TEST(ControlPlaneCollab, TheJoinHookExistsOnlyInTestMode) {
  // This process is started on its own, without the team helper. The body is filled in, so the 404
  // comes from the route being absent and not from a missing field.
  ControlPlaneProcess cp;
  Json body = {{"email", "a@example.com"}, {"orgId", "x"}, {"role", "member"}};
  expect_error(cp.request("POST", "/__test/join", body), 404, "Not found");
}

}  // namespace
}  // namespace quenza::testing

// Context intelligence through the running binary: the chat hand-off, the
// import's grouping, the topic commands and the team-collaboration import.
#include <filesystem>

#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "support/app_process.hpp"
#include "support/controlplane_process.hpp"
#include "support/temp_env.hpp"
#include "util/text.hpp"

namespace quenza::testing {
namespace {

// The refusal expected from the topic commands when no organisation is active. The collaboration
// import answers with a text of its own, checked in EveryCommandNeedsASignIn.
const char* kSignIn = "Sign in to use Context Intelligence";

// Fixture that drives the app through its IPC commands while a second connection reads and seeds
// the same database file. The seeding helpers insert rows directly, so a test can start from
// states such as a pending link with a chosen score, and the SQL helpers read columns that an
// answer does not show.
class ContextIntel : public ::testing::Test {
 protected:
  // Each test has a running app of its own, signed in with one project.
  void SetUp() override {
    m_process = std::make_unique<AppProcess>();
    s_app = m_process.get();
    // Takes the organisation id from the test's name, for example "org-TopicQueries". The seeding
    // helpers use it as the default owner of what they insert, so the signed-in app sees those
    // rows.
    m_org = std::string("org-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    sign_in(m_org);
    Json project = ok("add_project", {{"project", {{"name", "P"}, {"type", "docs"}}}});
    // The conversion to a string throws when the answer has no id, so a failed add_project stops
    // the test here and does not leave an empty project id behind.
    m_project = project["id"];
    m_db = sql::Connection::open(s_app->data_dir() / "quenza.db");
  }

  // Returns the whole envelope, {"ok": ...} or {"error": ...}, for tests that compare the exact
  // answer.
  static Json call(const std::string& cmd, const Json& args = Json::object()) {
    return s_app->post_ipc(cmd, args);
  }
  // The check is not fatal: after an error the lookup adds a null member and the test goes on with
  // null, so the envelope printed here is the message to read first.
  static Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Json r = call(cmd, args);
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r["ok"];
  }
  // On an unexpected success it returns "ok: " and the envelope, which matches no expected error
  // text and shows the real answer in the failure message.
  static std::string error(const std::string& cmd, const Json& args = Json::object()) {
    Json r = call(cmd, args);
    return r.contains("error") ? r["error"].get<std::string>() : "ok: " + r.dump();
  }
  // A failed ASSERT leaves this function alone, not the test that called it. Tests also call it
  // later on to switch to another organisation.
  static void sign_in(const std::string& org) {
    ASSERT_EQ(call("set_active_org", {{"orgId", org}, {"segment", "it"}}), Json::parse(R"({"ok":null})"));
  }

  // Gives the first column as text, with SQL NULL as "<null>". Tests join several columns with ||
  // in the query, where one NULL makes the whole row NULL. Row order is fixed only by an ORDER BY
  // in the query, and callers that index [0] need at least one row.
  std::vector<std::string> column(const std::string& sql) {
    auto st = m_db->prepare(sql);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text_or(0, "<null>"));
    return out;
  }
  // Returns -1 when there is no row or no integer in it, so a missing row cannot pass for a count
  // of zero.
  std::int64_t count(const std::string& sql) {
    auto st = m_db->prepare(sql);
    return st.step() ? st.get_int(0).value_or(-1) : -1;
  }
  // A topic of this test's organisation.
  std::string topic(const std::string& id, const std::string& name, const std::string& summary = "",
                    const std::string& org = "") {
    // The counter and the status are left to the column defaults. The dates lie far in the past,
    // so whatever the app changes during the test is newer than a seeded topic.
    m_db->prepare(
            "INSERT INTO contexts (id, org_id, name, summary, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, '2000-01-01', '2000-01-01')")
        .bind_all(id, org.empty() ? m_org : org, name, summary)
        .run();
    return id;
  }
  void item(const std::string& id, const std::string& title, const std::string& preview,
            const std::string& embedding = "") {
    // NULLIF turns an empty embedding argument into NULL, so an item without a vector is stored as
    // having none and not as having an empty one.
    m_db->prepare(
            "INSERT INTO artifacts (id, org_id, kind, title, content_preview, embedding_json, "
            "created_at, updated_at) VALUES (?1, ?2, 'document', ?3, ?4, NULLIF(?5, ''), 't', 't')")
        .bind_all(id, m_org, title, preview, embedding)
        .run();
  }
  void link(const std::string& id, const std::string& topic_id, const std::string& item_id,
            double score, const std::string& source, const std::string& status,
            const std::string& created = "2000-01-01") {
    // The one date goes into both created_at and updated_at. The topic's artifact_count is not
    // touched, so a later count reflects what the commands did and not how many links were seeded.
    m_db->prepare(
            "INSERT INTO context_links (id, org_id, context_id, artifact_id, score, link_source, "
            "status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)")
        .bind_all(id, m_org, topic_id, item_id, score, source, status, created)
        .run();
  }

  // A plain pointer to the app that m_process owns, static so that the static helpers can reach
  // it. SetUp points it at the new app for each test, and it is valid only while that fixture
  // object lives.
  static inline AppProcess* s_app = nullptr;
  // Declared before m_db, so it is destroyed after it: the test's database connection is closed
  // before the app object goes away.
  std::unique_ptr<AppProcess> m_process;
  std::string m_org;
  std::string m_project;
  std::optional<sql::Connection> m_db;
};

const std::string kQuestion = "How do I set up the VPN?";
// Shares "vpn" and "setup" with the summary of the topic "x" that two tests seed, which is what
// lets this exchange match that topic.
const std::string kAnswer =
    "Here is how the vpn setup works for the whole team, step by step, with the details that "
    "matter most to everyone involved.";

TEST_F(ContextIntel, SavedAnswerIsSuggestedAndImportsAreGrouped) {
  topic("x", "VPN setup", "vpn setup tailscale office network");
  std::string conv = ok("create_conversation", {{"projectId", m_project}, {"title", "t"}})["id"];
  // The listeners are registered before any message is saved, so no event is missed. The receive()
  // calls below then also fix the order: the pending match, the offer to save, and the import's
  // report.
  auto events = s_app->client().connect_events();
  events->listen("context-match-pending");
  events->listen("context-suggest-save-" + conv);
  events->listen("context-intel-ingest");
  // The digit of the id becomes the second of the timestamp: "m1" gives 2026-01-01T00:00:01.000Z.
  // Ids therefore need exactly one digit after the letter, and a higher digit means a later
  // message.
  auto message = [&](const std::string& id, const std::string& role, const std::string& content) {
    Json m = {{"id", id}, {"conversationId", conv}, {"role", role}, {"content", content},
              {"createdAt", "2026-01-01T00:00:0" + id.substr(1) + ".000Z"}};
    ok("save_message", {{"message", m}});
  };
  message("m1", "user", kQuestion);
  message("m2", "assistant", kAnswer);
  Json pending = events->receive();
  ASSERT_EQ(pending["event"], "context-match-pending") << pending.dump();
  Json save = events->receive();
  ASSERT_EQ(save["event"], "context-suggest-save-" + conv);
  // Indexing [0] relies on the item and its link being stored by the time the events have arrived.
  std::string item_id = column("SELECT id FROM artifacts")[0];
  std::string link_id = column("SELECT id FROM context_links")[0];
  Json p = pending["payload"];
  // Comparing the dumped text checks the exact set of fields and also tells 1.0 from 1, which
  // Json's own comparison treats as equal. The score is taken from the first event, so both events
  // must report the same one.
  EXPECT_EQ(save["payload"].dump(),
            Json({{"artifactId", item_id}, {"contextId", "x"}, {"contextName", "VPN setup"},
                  {"linkId", link_id}, {"score", p["score"]}})
                .dump());
  EXPECT_EQ(p["artifactTitle"], "Chat \u00B7 " + kQuestion);
  // The source path holds the conversation id and then the item's own id. Comparing with a
  // one-element list also proves that the two messages made a single item.
  EXPECT_EQ(column("SELECT kind || ' ' || source_path FROM artifacts"),
            std::vector<std::string>{"chat_summary chat://" + conv + "/" + item_id});
  EXPECT_EQ(column("SELECT status || ' ' || link_source FROM context_links"),
            std::vector<std::string>{"pending chat_suggest"});
  EXPECT_EQ(column("SELECT event_type FROM context_feedback"), std::vector<std::string>{"chat_suggest"});
  EXPECT_EQ(ok("list_pending_context_links").size(), 1u);

  // An import: the first file founds a topic, the second joins it.
  TempDir src;
  write_file(src / "team_budget.md", "Team budget for the quarter: travel and tools.\n");
  write_file(src / "team_budget_2.md", "More budget notes: the travel budget is shared.\n");
  Json paths = Json::array({(src / "team_budget.md").string(), (src / "team_budget_2.md").string()});
  ok("import_knowledge_files", {{"projectId", m_project}, {"sourcePaths", paths}});
  // One event covers the whole import, with an entry per file in the order of sourcePaths. As it
  // must be the next event received, the import may not raise one of the other two before it.
  Json ingest = events->receive();
  ASSERT_EQ(ingest["event"], "context-intel-ingest") << ingest.dump();
  ASSERT_EQ(ingest["payload"].size(), 2u) << ingest.dump();
  // The topic's name comes from the file name, without its extension and with the underscore as a
  // space: "team_budget.md" gives "team budget". A topic founded by a file reports a score of 1.0.
  EXPECT_EQ(ingest["payload"][0].dump(),
            Json({{"contextName", "team budget"}, {"decision", "created"},
                  {"message", "Created new context \u201Cteam budget\u201D"}, {"score", 1.0},
                  {"title", "team_budget.md"}})
                .dump());
  EXPECT_EQ(ingest["payload"][1]["decision"], "attached");
  EXPECT_EQ(ingest["payload"][1]["message"], "Grouped with \u201Cteam budget\u201D");
}

TEST_F(ContextIntel, SaveChatToContext) {
  // No contextId is given and no topic exists yet, so the first save has to found one. The same
  // arguments are sent again below to show that the exchange is recognised.
  Json args = {{"projectId", m_project}, {"conversationId", "c1"}, {"userText", "Lunch plans"},
               {"assistantText", "Sandwiches at noon in the kitchen for everyone."}};
  Json first = ok("save_chat_to_context", args);
  EXPECT_EQ(first["decision"], "created");
  Json again = ok("save_chat_to_context", args);
  EXPECT_EQ(again["decision"], "duplicate");
  EXPECT_EQ(again["message"], "Chat already saved to knowledge");
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_links"), 1);

  // A chosen topic for a stored exchange: linked, counted, nothing else.
  topic("y", "Chosen");
  // Adding a contextId turns the repeated save from a duplicate into a link between the stored
  // item and that topic.
  args["contextId"] = "y";
  Json linked = ok("save_chat_to_context", args);
  EXPECT_EQ(linked["decision"], "attached");
  EXPECT_EQ(linked["message"], "Linked existing chat knowledge to context");
  EXPECT_EQ(linked["score"], 1.0);
  EXPECT_FALSE(linked.contains("context") || linked.contains("link"));
  // Saving once more keeps the single link row but raises the topic's counter again: two saves
  // into "y" give one row in context_links and an artifact_count of 2.
  ok("save_chat_to_context", args);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_links WHERE context_id = 'y'"), 1);
  EXPECT_EQ(count("SELECT artifact_count FROM contexts WHERE id = 'y'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_feedback WHERE event_type = 'user_save'"), 0);

  // A new exchange whose best topic is X: X's suggestion becomes a saved
  // link, Y gets the chosen one, only Y counts it.
  topic("x", "VPN setup", "vpn setup tailscale office network");
  Json fresh = {{"projectId", m_project}, {"conversationId", "c2"}, {"userText", kQuestion},
                {"assistantText", kAnswer}, {"contextId", "y"}};
  Json saved = ok("save_chat_to_context", fresh);
  EXPECT_EQ(saved["decision"], "attached");
  EXPECT_EQ(saved["message"], "Chat saved to context");
  EXPECT_EQ(saved["context"]["id"], "y");
  // The counter stood at 2 after the two saves above, and this new item makes it 3.
  EXPECT_EQ(saved["context"]["artifactCount"], 3);
  EXPECT_EQ(saved["link"]["linkSource"], "user_save");
  // The answer's score is only held to a lower bound, while both stored links below carry exactly
  // 1.0.
  EXPECT_GE(saved["score"].get<double>(), 0.52);
  std::string item = saved["artifact"]["id"];
  EXPECT_EQ(column("SELECT context_id || ' ' || status || ' ' || link_source || ' ' || score FROM "
                   "context_links WHERE artifact_id = '" + item + "' ORDER BY context_id"),
            (std::vector<std::string>{"x active user_save 1.0", "y active user_save 1.0"}));
  // The topic "x" has an active link to the item by now, yet its counter stays at 0.
  EXPECT_EQ(count("SELECT artifact_count FROM contexts WHERE id = 'x'"), 0);
  EXPECT_EQ(column("SELECT meta_json FROM context_feedback WHERE event_type = 'user_save'"),
            std::vector<std::string>{"{\"conversationId\":\"c2\"}"});

  // An unknown topic, or another organisation's: nothing changes.
  topic("foreign", "Foreign", "", "someone-else");
  // Counted before the refused saves, so the comparison after the loop shows that neither of them
  // stored its exchange first and failed afterwards.
  std::int64_t items = count("SELECT COUNT(*) FROM artifacts");
  for (const char* id : {"nope", "foreign"}) {
    SCOPED_TRACE(id);
    Json other = {{"projectId", m_project}, {"conversationId", "c3"}, {"userText", "New"},
                  {"assistantText", "Something never stored before, long enough."}, {"contextId", id}};
    // An id that does not exist and one that belongs to another organisation give the same text,
    // so the answer does not tell the two apart.
    EXPECT_EQ(error("save_chat_to_context", other), sql::kNoRowText);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts"), items);
}

TEST_F(ContextIntel, TopicQueries) {
  topic("t1", "Onboarding", "first days");
  topic("t2", "HR", "");
  topic("t3", "Payroll", "");
  topic("foreign", "Foreign", "", "someone-else");
  // The name is trimmed before it is measured: " a " leaves one letter, which is too short.
  EXPECT_EQ(error("rename_context", {{"contextId", "t1"}, {"name", " a "}}), "Name too short");
  EXPECT_EQ(error("rename_context", {{"contextId", "foreign"}, {"name", "Mine"}}), "Context not found");
  // Also a single letter after trimming, but accepted: it takes two bytes in UTF-8 where "a" takes
  // one, so the minimum length of two is measured in bytes.
  Json renamed = ok("rename_context", {{"contextId", "t3"}, {"name", " \u00E9 "}});
  EXPECT_EQ(renamed["name"], "\u00E9");
  // The rename moves "t3" to the front, although all the topics were seeded with the same dates.
  EXPECT_EQ(ok("list_contexts")[0]["id"], "t3");
  // Puts the old name back, because the queries below look for "payroll".
  ok("rename_context", {{"contextId", "t3"}, {"name", "Payroll"}});

  // Best match first, then named topics in row order, each once; a
  // two-letter name only through the match.
  Json found = ok("resolve_contexts_for_query", {{"query", "payroll payroll onboarding"}});
  std::vector<std::string> ids;
  for (const Json& t : found) ids.push_back(t["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"t3", "t1"}));
  EXPECT_EQ(ok("resolve_contexts_for_query", {{"query", "hr"}}).size(), 1u);
  EXPECT_EQ(ok("resolve_contexts_for_query", {{"query", "zzz"}}), Json::array());

  // The five strongest active items feed the summary.
  std::string accent;
  // Builds 130 two-byte letters, so that a cut made in bytes would give a different text from one
  // made in characters.
  for (int i = 0; i < 130; ++i) accent += "\u00E9";
  for (int i = 0; i < 6; ++i) {
    std::string id = "i" + std::to_string(i);
    item(id, "T" + std::to_string(i), std::to_string(i) + accent);
    // Scores rise from 0.1 for "i0" to 0.6 for "i5", so "i0" is the one that falls outside the
    // five strongest.
    link("l" + id, "t1", id, 0.1 * (i + 1), "auto", "active");
  }
  item("ip", "P", "pending one");
  // Scores higher than the active links but is pending. It must appear neither in the summary nor
  // in the topic's list of items.
  link("lp", "t1", "ip", 0.9, "chat_suggest", "pending");
  Json strong = ok("strengthen_context_from_usage", {{"contextId", "t1"}});
  // Each preview is cut to 120 characters: the digit and 119 accented letters of two bytes each.
  std::string piece = accent.substr(0, 119 * 2);
  std::string want;
  for (int i = 5; i >= 1; --i) want += (i == 5 ? "" : " \u00B7 ") + std::to_string(i) + piece;
  // Five pieces of 120 characters and four separators of 3 make 612, so the limit of 500 falls
  // inside the last piece: the first four take 4 * 123 = 492 characters, which leaves 8 for the
  // fifth.
  EXPECT_EQ(strong["summary"], std::string(text::take_chars(want, 500)));
  EXPECT_EQ(ok("list_context_artifacts", {{"contextId", "t1"}}).size(), 6u);
  EXPECT_EQ(ok("strengthen_context_from_usage", {{"contextId", "t2"}})["summary"], "");
  EXPECT_EQ(error("strengthen_context_from_usage", {{"contextId", "ghost"}}), sql::kNoRowText);
  // The command failed for the unknown topic, yet the feedback row it wrote stays in the table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_feedback WHERE context_id = 'ghost'"), 1);

  for (int i = 0; i < 55; ++i) {
    std::string id = "q" + std::to_string(i);
    item(id, "Q", "q");
    // Adding 10 keeps the last part at two digits, from 10 for "q0" to 64 for "q54", so the order
    // of the texts is the order of the numbers.
    link("l" + id, "t2", id, 0.5, "chat_suggest", "pending", "2001-01-01T00:00:" + std::to_string(10 + i));
  }
  Json pending = ok("list_pending_context_links");
  // There are 56 pending links, these 55 and "lp" from above. The list stops at 50 and starts with
  // the newest, so "lp", dated 2000, is not among them.
  ASSERT_EQ(pending.size(), 50u);
  EXPECT_EQ(pending[0]["id"], "lq54");
  EXPECT_EQ(pending[0]["contextName"], "HR");
  EXPECT_EQ(pending[0]["artifactTitle"], "Q");
}

TEST_F(ContextIntel, ConfirmAndReject) {
  topic("t", "Topic", "kept summary");
  // Without a WHERE this sets every topic, which is fine while "t" is the only one. The vector
  // lets the test see how confirming an item shifts the topic.
  m_db->exec("UPDATE contexts SET embedding_json = '[1.0,0.0]'");
  item("a", "notes.md", "The item preview", "[0.0,1.0]");
  // Has no embedding, so confirming it must leave the topic's vector as it is.
  item("b", "b.md", "B preview");
  link("l5", "t", "a", 0.5, "chat_suggest", "pending");
  link("l9", "t", "b", 0.9, "chat_suggest", "pending");
  Json confirmed = ok("confirm_context_link", {{"linkId", "l5"}});
  // Confirming adds 0.15 to the score: 0.5 becomes 0.65. The link at 0.9 would reach 1.05 and is
  // held at 1.0.
  EXPECT_EQ(confirmed["score"], 0.65);
  EXPECT_EQ(confirmed["linkSource"], "user_confirm");
  EXPECT_EQ(confirmed["createdAt"], confirmed["updatedAt"]);
  EXPECT_FALSE(confirmed.contains("contextName"));
  EXPECT_EQ(ok("confirm_context_link", {{"linkId", "l9"}})["score"], 1.0);
  EXPECT_EQ(column("SELECT score || '' FROM context_links ORDER BY id"), (std::vector<std::string>{"0.65", "1.0"}));
  // The new vector is 0.7 of the topic's and 0.3 of the item's: [1.0,0.0] and [0.0,1.0] give
  // [0.7,0.3]. The second confirmation adds to the count but has no vector to mix in.
  EXPECT_EQ(column("SELECT embedding_json || ' ' || artifact_count FROM contexts"),
            std::vector<std::string>{"[0.7,0.3] 2"});
  // The link is active by now, and confirming accepts only a pending one, so a repeated call
  // cannot raise the score twice.
  EXPECT_EQ(error("confirm_context_link", {{"linkId", "l5"}}), "Pending link not found");

  item("c", "c.md", "C preview");
  item("d", "My_notes.md", "Silent preview");
  link("p2", "t", "c", 0.2, "chat_suggest", "pending");
  link("p6", "t", "d", 0.6, "chat_suggest", "pending");
  EXPECT_EQ(ok("reject_context_link", {{"linkId", "p2"}}), nullptr);
  ok("reject_context_link", {{"linkId", "p6"}});
  // Rejecting takes 0.25 off and stops at zero: 0.2 becomes 0.0 and 0.6 becomes 0.35. The rows are
  // kept with the status "rejected".
  EXPECT_EQ(column("SELECT score || ' ' || status FROM context_links WHERE id IN ('p2', 'p6') ORDER BY id"),
            (std::vector<std::string>{"0.0 rejected", "0.35 rejected"}));
  // Still the two confirmed items: a pending link was never counted, so rejecting it takes nothing
  // away.
  EXPECT_EQ(count("SELECT artifact_count FROM contexts WHERE id = 't'"), 2);
  EXPECT_NE(column("SELECT meta_json FROM context_feedback WHERE artifact_id = 'c'")[0].find(
                "\"undidSilent\":false}"),
            std::string::npos);

  // Undoing a silent attachment.
  item("e", "silent_file.md", "Silent preview text");
  // An active link with the source "auto" can be rejected too. This one is seeded without raising
  // the counter, which still stands at 2, so undoing it below gives 1.
  link("auto1", "t", "e", 0.8, "auto", "active");
  ok("reject_context_link", {{"linkId", "auto1"}});
  EXPECT_EQ(count("SELECT artifact_count FROM contexts WHERE id = 't'"), 1);
  // Undoing lowers the count but leaves the name, the summary and the mixed vector of the topic as
  // they were.
  EXPECT_EQ(column("SELECT name || ' ' || summary || ' ' || embedding_json FROM contexts WHERE id = 't'"),
            std::vector<std::string>{"Topic kept summary [0.7,0.3]"});
  // The rejected item gets a topic of its own, found through the link with the source
  // "reject_spawn". The name is made from the title, "silent_file.md" giving "silent file", and
  // the summary is the item's preview.
  std::string spawned = column(
      "SELECT context_id FROM context_links WHERE artifact_id = 'e' AND link_source = 'reject_spawn'")[0];
  EXPECT_EQ(column("SELECT name || '|' || summary || '|' || artifact_count FROM contexts WHERE id = '" +
                   spawned + "'"),
            std::vector<std::string>{"silent file|Silent preview text|1"});
  EXPECT_EQ(column("SELECT meta_json FROM context_feedback WHERE event_type = 'reject' AND "
                   "artifact_id = 'e'"),
            std::vector<std::string>{"{\"spawnedContextId\":\"" + spawned + "\",\"undidSilent\":true}"});
  std::string spawn_link = column("SELECT id FROM context_links WHERE link_source = 'reject_spawn' LIMIT 1")[0];
  // The link made by the rejection cannot itself be rejected, so undoing does not found one topic
  // after another.
  EXPECT_EQ(error("reject_context_link", {{"linkId", spawn_link}}), "Link not found or can no longer be undone");

  // Another organisation's link is out of reach.
  item("z", "z.md", "Z preview");
  link("pz", "t", "z", 0.5, "chat_suggest", "pending");
  // "pz" stays pending in the first organisation. The refusals below are the same texts that a
  // link in the wrong state gets.
  sign_in("elsewhere");
  EXPECT_EQ(error("confirm_context_link", {{"linkId", "pz"}}), "Pending link not found");
  EXPECT_EQ(error("reject_context_link", {{"linkId", "pz"}}), "Link not found or can no longer be undone");
}

TEST_F(ContextIntel, EveryCommandNeedsASignIn) {
  ok("clear_active_org");
  // The ids name nothing that exists and the new name is blank, so the sign-in has to be checked
  // before the arguments: otherwise rename_context would answer "Name too short".
  struct Case { const char* cmd; Json args; };
  for (const Case& c : {Case{"list_contexts", Json::object()},
                        Case{"list_context_artifacts", {{"contextId", "x"}}},
                        Case{"list_pending_context_links", Json::object()},
                        Case{"rename_context", {{"contextId", "x"}, {"name", " "}}},
                        Case{"resolve_contexts_for_query", {{"query", "q"}}},
                        Case{"strengthen_context_from_usage", {{"contextId", "x"}}},
                        Case{"confirm_context_link", {{"linkId", "x"}}},
                        Case{"reject_context_link", {{"linkId", "x"}}},
                        Case{"save_chat_to_context",
                             {{"projectId", "p"}, {"conversationId", "c"}, {"userText", "u"},
                              {"assistantText", "a"}, {"contextId", "x"}}}}) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(error(c.cmd, c.args), kSignIn);
  }
  // Without an organisation the cursor is a plain null and not an error.
  EXPECT_EQ(ok("get_collab_sync_cursor"), nullptr);
  Json input = {{"projectId", "p"}, {"contexts", Json::array()}, {"extracts", Json::array()}};
  EXPECT_EQ(error("project_collab_knowledge", {{"input", input}}), "No active org");
}


// Builds one extract as the page would send it. A discarded value leaves the key out altogether,
// while null is sent as null, so tests can tell a missing field from an empty one. The id depends
// on the title alone, so changing the kind or the confidence keeps it.
Json extract(const std::string& kind, const std::string& title, Json confidence, Json names) {
  Json e = {{"id", "e-" + title}, {"kind", kind}, {"title", title}, {"body", "Body of " + title}};
  if (!confidence.is_discarded()) e["confidence"] = confidence;
  if (!names.is_discarded()) e["contextNames"] = names;
  return e;
}
// Marks an argument of extract() as "leave this key out". Null cannot serve for that, because one
// test sends null names on purpose.
const Json kNone = Json(Json::value_t::discarded);

TEST_F(ContextIntel, CollabImportWritesFilesItemsAndLinks) {
  namespace fs = std::filesystem;
  auto project = [&](Json contexts, Json extracts) {
    return call("project_collab_knowledge",
                {{"input", {{"projectId", m_project}, {"contexts", contexts}, {"extracts", extracts}}}});
  };
  fs::path team = s_app->data_dir() / "projects" / m_project / ".memory" / "team-collab";

  // Nothing sent: the folders, the cursor, the exact result.
  Json empty = project(Json::array(), Json::array());
  EXPECT_EQ(empty.dump(), R"({"ok":{"artifactsUpserted":0,"contextsUpserted":0}})");
  EXPECT_TRUE(fs::is_directory(team));
  // The row exists although nothing was imported: an empty import moves the cursor as well.
  std::string cursor = column("SELECT last_sync_at FROM collab_sync_state WHERE org_id = '" + m_org + "'")[0];
  EXPECT_EQ(ok("get_collab_sync_cursor"), cursor);
  EXPECT_EQ(column("SELECT updated_at FROM collab_sync_state WHERE org_id = '" + m_org + "'")[0], cursor);

  // A team topic matches an existing one without regard to case.
  topic("old", "billing", "old summary");
  // Archived on purpose: the import below has to make the topic active again. It also replaces the
  // summary but keeps the existing spelling of the name.
  m_db->exec("UPDATE contexts SET status = 'archived' WHERE id = 'old'");
  Json contexts = Json::array({{{"id", "tb"}, {"name", "Billing"}, {"summary", "Invoices"}}});
  // Three extracts name the billing topic in different spellings and one names a topic that does
  // not exist yet. The other four carry no names, in every form that can take: a missing key, null
  // and an empty list.
  Json extracts = Json::array({extract("decision", "Use Postgres 16", 0.8, Json::array({"Billing"})),
                               extract("risk", "Rounding", 0.857, Json::array({"BILLING"})),
                               extract("note", "Eighth", 0.125, Json::array({"Brand new"})),
                               extract("note", "Plain", kNone, Json::array({"billing"})),
                               extract("note", "No names", kNone, kNone),
                               extract("note", "Null names", kNone, nullptr),
                               extract("note", "\u00DCberblick Q3", kNone, Json::array()),
                               extract("a/b", "", kNone, kNone)});
  Json first = project(contexts, extracts);
  // Counts only the topic sent in the contexts list. "Brand new", founded because an extract names
  // it, is not included.
  EXPECT_EQ(first.dump(), R"({"ok":{"artifactsUpserted":8,"contextsUpserted":1}})");
  EXPECT_EQ(column("SELECT name || '|' || summary || '|' || status || '|' || artifact_count FROM contexts "
                   "WHERE org_id = '" + m_org + "' ORDER BY rowid"),
            (std::vector<std::string>{"billing|Invoices|active|3", "Brand new||active|1"}));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(team)) names.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a-b-.md", "decision-Use-Postgres-16.md", "note--berblick-Q3.md",
                                             "note-Eighth.md", "note-No-names.md", "note-Null-names.md",
                                             "note-Plain.md", "risk-Rounding.md"}));
  EXPECT_EQ(read_file(team / "decision-Use-Postgres-16.md"),
            "# Use Postgres 16\n\n> Team collab \u00B7 decision \u00B7 confidence 80%\n\nBody of Use Postgres 16\n");
  // Returns the line after the first blank one, which is where the file puts its kind and
  // confidence.
  auto third_line = [&](const std::string& file) {
    std::string text = read_file(team / file);
    std::size_t a = text.find("\n\n") + 2;
    return text.substr(a, text.find('\n', a) - a);
  };
  EXPECT_EQ(third_line("risk-Rounding.md"), "> Team collab \u00B7 risk \u00B7 confidence 86%");
  // 0.125 is exactly 12.5 percent and is shown as 12, so a half goes to the even neighbour, while
  // 85.7 above is rounded up to 86.
  EXPECT_EQ(third_line("note-Eighth.md"), "> Team collab \u00B7 note \u00B7 confidence 12%");
  // A missing confidence is shown as 50% in the file, but the link made for the same extract gets
  // a score of 0.6.
  EXPECT_EQ(third_line("note-Plain.md"), "> Team collab \u00B7 note \u00B7 confidence 50%");
  // Four links for eight extracts: those without topic names are stored as items and linked to
  // nothing.
  EXPECT_EQ(column("SELECT a.title || '|' || l.score || '|' || l.link_source || '|' || l.status FROM "
                   "context_links l JOIN artifacts a ON a.id = l.artifact_id WHERE l.org_id = '" + m_org +
                   "' ORDER BY l.rowid"),
            (std::vector<std::string>{"Use Postgres 16|0.8|collab_sync|active",
                                      "Rounding|0.857|collab_sync|active", "Eighth|0.125|collab_sync|active",
                                      "Plain|0.6|collab_sync|active"}));
  EXPECT_EQ(column("SELECT kind || '|' || (embedding_json IS NULL) || '|' || project_id FROM artifacts "
                   "WHERE title = 'Use Postgres 16'"),
            std::vector<std::string>{"chat_summary|1|" + m_project});
  // The retrieval index was rebuilt before the call returned.
  EXPECT_GE(ok("get_rag_status", {{"projectId", m_project}})["projectChunks"].get<int>(), 8);

  // The same extracts again: files rewritten, no new item or link; a
  // rejected link stays rejected; a changed confidence is a new item.
  m_db->exec("UPDATE context_links SET status = 'rejected' WHERE score = 0.6");
  Json again = project(Json::array(), extracts);
  EXPECT_EQ(again.dump(), R"({"ok":{"artifactsUpserted":0,"contextsUpserted":0}})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_links WHERE org_id = '" + m_org + "'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_links WHERE status = 'rejected' AND org_id = '" + m_org + "'"), 1);
  Json changed = project(Json::array(), Json::array({extract("decision", "Use Postgres 16", 0.9, Json::array({"billing"}))}));
  EXPECT_EQ(changed["ok"]["artifactsUpserted"], 1);
  // The changed confidence made a second item, but both point to the same file, since the file
  // name depends on kind and title and not on the confidence.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT source_path) FROM artifacts WHERE title = 'Use Postgres 16'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_links WHERE score = 0.9 AND org_id = '" + m_org + "'"), 1);

  // A path-like project id writes nothing.
  std::int64_t rows = count("SELECT COUNT(*) FROM contexts");
  Json bad = call("project_collab_knowledge",
                  {{"input", {{"projectId", "../x"}, {"contexts", contexts}, {"extracts", extracts}}}});
  EXPECT_EQ(bad.dump(), R"({"error":"Invalid project id"})");
  // The request also carried a valid topic list, so an unchanged count shows that the project id
  // is checked before any topic is written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM contexts"), rows);
  EXPECT_FALSE(fs::exists(s_app->data_dir() / "projects" / "x"));
}

TEST_F(ContextIntel, CollabImportWritesEveryExtractItCanAndMovesTheCursor) {
  namespace fs = std::filesystem;
  fs::path team = s_app->data_dir() / "projects" / m_project / ".memory" / "team-collab";
  // A folder where one extract's file belongs: that file cannot be written.
  fs::create_directories(team / "note-Blocked.md");
  // Seeds an old cursor, so that the last check can tell a moved cursor from one left in place.
  m_db->exec("INSERT INTO collab_sync_state (org_id, last_sync_at, updated_at) VALUES ('" + m_org +
             "', '2000-01-01T00:00:00Z', '2000-01-01T00:00:00Z')");
  const std::string kind(300, 'k');
  const std::string title = "Long kind " + std::string(40, 't');
  Json extracts = Json::array({extract(kind, title, 0.7, Json::array({"Ops"})),
                               extract("note", "Blocked", kNone, Json::array({"Ops"})),
                               extract("risk", "Negative", -0.25, kNone), extract("risk", "Tiny", -0.001, kNone)});
  Json result = call("project_collab_knowledge",
                     {{"input", {{"projectId", m_project}, {"contexts", Json::array()}, {"extracts", extracts}}}});
  // Three of the four extracts are stored. The one whose file cannot be written is skipped without
  // failing the call.
  EXPECT_EQ(result.dump(), R"({"ok":{"artifactsUpserted":3,"contextsUpserted":0}})");
  // The kind is cut so that the name fits the file system's 255 bytes.
  std::string long_name = std::string(211, 'k') + "-Long-kind-" + std::string(30, 't') + ".md";
  // The title is cut to 40 characters, "Long-kind-" and 30 letters, and the kind takes what is
  // left: 211 + 1 + 40 + 3 for ".md" makes 255.
  ASSERT_EQ(long_name.size(), 255u);
  // Only the file name is shortened; the text inside keeps the full kind and title.
  EXPECT_EQ(read_file(team / long_name),
            "# " + title + "\n\n> Team collab \u00B7 " + kind + " \u00B7 confidence 70%\n\nBody of " + title + "\n");
  EXPECT_TRUE(fs::is_directory(team / "note-Blocked.md"));
  EXPECT_NE(read_file(team / "risk-Negative.md").find(" \u00B7 confidence 0%\n"), std::string::npos);
  // -0.001 rounds to a negative zero, which could print as "-0%". The search text has a space
  // right before the 0, so that form would not match.
  EXPECT_NE(read_file(team / "risk-Tiny.md").find(" \u00B7 confidence 0%\n"), std::string::npos);
  EXPECT_EQ(column("SELECT title FROM artifacts WHERE org_id = '" + m_org + "' ORDER BY rowid"),
            (std::vector<std::string>{title, "Negative", "Tiny"}));
  // "Blocked" names the same topic but has no link, so a skipped extract leaves no trace in the
  // tables either.
  EXPECT_EQ(column("SELECT a.title FROM context_links l JOIN artifacts a ON a.id = l.artifact_id WHERE l.org_id = '" +
                   m_org + "'"),
            std::vector<std::string>{title});
  // The cursor moved past the import, the skipped extract included.
  EXPECT_NE(ok("get_collab_sync_cursor"), "2000-01-01T00:00:00Z");
}

// What the page does: it reads a team room from the control plane and
// hands the room's knowledge to the back end of the same organisation.
TEST_F(ContextIntel, CollabImportOfAControlPlaneRoom) {
  ControlPlaneProcess cp;
  Json account = json_of(cp.request("POST", "/auth/signup",
                                    Json{{"email", "lead@example.com"}, {"password", "correct horse"},
                                         {"displayName", "Lead"}, {"segment", "it"}, {"orgName", "Team"}}));
  std::string token = account["token"];
  std::string org = account["org"]["id"];
  Json room = json_of(cp.request("POST", "/collab/rooms", Json{{"name", "Decisions"}, {"kind", "channel"}}, token))["room"];
  std::string path = "/collab/rooms/" + room["id"].get<std::string>() + "/messages";
  ASSERT_EQ(cp.request("POST", path, Json{{"body", "We use Postgres 16 for billing."}, {"clientId", "m1"}}, token).status, 200);
  Json messages = json_of(cp.request("GET", path, std::nullopt, token))["messages"];
  ASSERT_EQ(messages.size(), 1u);

  // Switches the app to the organisation the control plane created. This comes before add_project,
  // because the project from SetUp was made under the test's own organisation.
  sign_in(org);
  Json project = ok("add_project", {{"project", {{"name", "Team"}, {"type", "docs"}}}});
  // The optional fields are sent as null and "extra" is a key the import does not use; neither may
  // make it fail.
  Json input = {{"projectId", project["id"]},
                {"contexts", Json::array({{{"id", room["id"]}, {"name", room["name"]}, {"summary", nullptr}}})},
                {"extracts", Json::array({{{"id", messages[0]["id"]}, {"kind", "decision"},
                                           {"title", "Postgres 16"}, {"body", messages[0]["body"]},
                                           {"status", nullptr}, {"confidence", nullptr},
                                           {"contextNames", Json::array({room["name"]})}, {"extra", 1}}})}};
  EXPECT_EQ(ok("project_collab_knowledge", {{"input", input}}).dump(),
            R"({"artifactsUpserted":1,"contextsUpserted":1})");
  // A confidence of null leads to the same score of 0.6 as a missing one.
  EXPECT_EQ(column("SELECT c.name || '|' || a.title || '|' || l.score FROM context_links l JOIN contexts c ON "
                   "c.id = l.context_id JOIN artifacts a ON a.id = l.artifact_id WHERE l.org_id = '" + org + "'"),
            std::vector<std::string>{"Decisions|Postgres 16|0.6"});
  EXPECT_NE(ok("get_collab_sync_cursor"), nullptr);
}

}  // namespace
}  // namespace quenza::testing

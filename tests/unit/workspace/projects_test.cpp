/*
 * Runs the project commands against a database and checks both the JSON they answer and the rows
 * they leave. Tests mostly seed rows with insert, which goes around the commands and so can store
 * values such as a blank organisation or broken metadata, then run a command and read single
 * columns back with stored. The signed-in organisation and the knowledge folder hook belong to the
 * app that the fixture and the commands share, so sign_in or a hook change affects the calls made
 * after it. The last two tests cover the path form of an organisation id and the refusal of
 * unknown projects across many other commands.
 */
#include "workspace/projects.hpp"

#include <filesystem>
#include <regex>
#include <tuple>

#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "workspace/hooks.hpp"
#include "db/migrations.hpp"
#include "commands/registry.hpp"
#include "shell/app.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"

using namespace quenza;
using quenza::testing::run_sync;

namespace {

class Projects : public ::testing::Test, protected quenza::testing::CommandEnv {
 protected:
  Projects() {
    // Replaces the real folder creation with a path built from the first four characters of the
    // id, so a test can predict it: an id starting with 3fa8 gives "projects/3fa8".
    app().hooks<WorkspaceHooks>().ensure_project_kb_folder.install([](App&, std::string id) -> Task<std::string> {
      co_return "projects/" + id.substr(0, 4);
    });
  }

  // Sets the organisation alone; the three other values of the session stay absent.
  void sign_in(const std::string& org) { set_active_org(app(), org, std::nullopt, std::nullopt, std::nullopt); }
  // A nullptr for org, metadata or status stores SQL NULL, which the tests keep apart from empty
  // or blank text. Nothing is trimmed or checked here.
  void insert(const std::string& id, const char* org, const char* created,
              const char* metadata = nullptr, const char* status = "ready") {
    auto st = db().prepare(
        "INSERT INTO projects (id, name, type, status, created_at, metadata, org_id) "
        "VALUES (?1, 'n', 'git_local', ?2, ?3, ?4, ?5)");
    st.bind(1, id);
    status ? st.bind(2, status) : st.bind(2, nullptr);
    st.bind(3, created);
    metadata ? st.bind(4, metadata) : st.bind(4, nullptr);
    org ? st.bind(5, org) : st.bind(5, nullptr);
    st.run();
  }
  // Gives nullopt both when no row matches and when the column is NULL. A test that expects
  // nullopt therefore needs other evidence that the row exists. The query must take the id as its
  // single parameter.
  std::optional<std::string> stored(const std::string& sql_text, const std::string& id) {
    auto st = db().prepare(sql_text);
    st.bind_all(id);
    if (!st.step()) return std::nullopt;
    return st.get_text(0);
  }
  // Keeps the order of the listing, so comparing the result checks the sorting as well as the
  // membership.
  std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const Json& p : list) out.push_back(p["id"]);
    return out;
  }

};

}  // namespace

// Nobody is signed in and no orgId is passed. Listing treats that as an empty result, while adding
// is an error and must leave no row.
TEST_F(Projects, NoOrganisationListsNothingAndCannotCreate) {
  EXPECT_EQ(ok("list_projects", Json::object()), Json::array());
  CallOutcome out = call("add_project", Json{{"project", {{"name", "A"}, {"type", "git_local"}}}});
  EXPECT_EQ(out.error, "org_id is required — sign in before creating a workspace");
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
}

TEST_F(Projects, AddStoresAndEchoes) {
  // One request mixes the awkward inputs: a blank url, an explicit null, an organisation with
  // spaces around it and a key the command does not know.
  Json p = ok("add_project", Json{{"project",
                                   {{"name", "Alpha"},
                                    {"type", "git_remote"},
                                    {"url", "   "},
                                    {"localPath", "/src/a"},
                                    {"memoryPath", nullptr},
                                    {"orgId", " acme "},
                                    {"extra", 1}}}});
  std::string id = p["id"];
  // The pattern is that of a random UUID: the third group starts with the version digit 4, the
  // fourth with one of the variant digits 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  // Compares the order of the keys too, and shows that "extra" is dropped from the answer.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "url", "localPath", "memoryPath",
                                            "status", "lastAnalyzedAt", "createdAt", "metadata",
                                            "orgId"}));
  // The answer echoes the url as sent, although the stored column is NULL and a later listing
  // gives null. The reply to add_project is thus not the same as what list_projects returns for
  // the row.
  EXPECT_EQ(p["url"], "   ");
  EXPECT_EQ(p["memoryPath"], nullptr);
  EXPECT_EQ(p["status"], "pending");
  EXPECT_EQ(p["lastAnalyzedAt"], nullptr);
  // Unlike the url, the organisation is trimmed in the answer and in the table alike; the listing
  // below depends on that to find the project under "acme".
  EXPECT_EQ(p["orgId"], "acme");
  EXPECT_EQ(p["metadata"], (Json{{"kbFolderPath", "projects/" + id.substr(0, 4)}}));
  // The fraction of a second is either absent or has 3, 6 or 9 digits, and the zone is written as
  // +00:00, not as Z.
  EXPECT_TRUE(std::regex_match(p["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  // On its own this would also pass for a missing row; the org_id check that follows proves the
  // row is there.
  EXPECT_EQ(stored("SELECT url FROM projects WHERE id = ?1", id), std::nullopt);
  EXPECT_EQ(stored("SELECT org_id FROM projects WHERE id = ?1", id), "acme");

  Json listed = ok("list_projects", Json{{"orgId", "acme"}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["url"], nullptr);
  EXPECT_EQ(listed[0]["localPath"], "/src/a");

  // Without the knowledge repository the project is still created.
  app().hooks<WorkspaceHooks>().ensure_project_kb_folder.install(nullptr);
  Json bare = ok("add_project", Json{{"project", {{"name", "B"}, {"type", "confluence"}, {"orgId", "acme"}}}});
  // With no hook there is no folder path to record, so metadata is null and not an empty object.
  EXPECT_EQ(bare["metadata"], nullptr);
}

TEST_F(Projects, OrganisationOfTheListing) {
  sign_in("acme");
  insert("p-acme", "acme", "2026-01-01T00:00:00+00:00");
  insert("p-spaced", " acme ", "2026-01-02T00:00:00+00:00");
  // A blank or null orgId falls back to the signed-in organisation, here "acme".
  EXPECT_EQ(ids(ok("list_projects", Json{{"orgId", "   "}})), std::vector<std::string>{"p-acme"});
  EXPECT_EQ(ids(ok("list_projects", Json{{"orgId", nullptr}})), std::vector<std::string>{"p-acme"});
  // An orgId with any visible text is matched exactly, spaces included, so " acme " finds the row
  // stored that way and not the one under "acme". Trimming it here would change which row comes
  // back.
  EXPECT_EQ(ids(ok("list_projects", Json{{"orgId", " acme "}})),
            std::vector<std::string>{"p-spaced"});
}

TEST_F(Projects, OrphansAreAdoptedByTheFirstListingNewestFirst) {
  // The rows go in with the days 1, 3 and 2, so neither insertion order nor its reverse gives the
  // expected 3, 2, 1.
  insert("old", "acme", "2026-01-01T00:00:00+00:00");
  insert("orphan-null", nullptr, "2026-01-03T00:00:00+00:00");
  insert("orphan-blank", "  ", "2026-01-02T00:00:00+00:00");
  EXPECT_EQ(ids(ok("list_projects", Json{{"orgId", "acme"}})),
            (std::vector<std::string>{"orphan-null", "orphan-blank", "old"}));
  // The listing for "acme" has already taken both orphans, the NULL one and the blank one, so
  // nothing is left for "other". The order of the two calls matters: the organisation that lists
  // first gets them.
  EXPECT_EQ(ok("list_projects", Json{{"orgId", "other"}}), Json::array());
}

TEST_F(Projects, RowsWithOddValuesStillList) {
  // The two rows cover both ways of having no status, NULL here and empty text below; each must
  // list as "pending". Metadata that does not parse becomes null and does not make the whole
  // listing fail.
  insert("a", "acme", "2026-01-02T00:00:00+00:00", "not json", nullptr);
  insert("b", "acme", "2026-01-01T00:00:00+00:00", R"({"z":1,"a":true})", "");
  // The two blank columns are read differently: the url turns into null, while last_analyzed_at
  // comes through with its spaces.
  db().exec("UPDATE projects SET url = ' ', last_analyzed_at = '  ' WHERE id = 'b'");
  Json list = ok("list_projects", Json{{"orgId", "acme"}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["status"], "pending");
  EXPECT_EQ(list[0]["metadata"], nullptr);
  EXPECT_EQ(list[1]["status"], "pending");
  // The keys were stored as z, a and come back as a, z, so metadata is sorted when it is read.
  EXPECT_EQ(dump_json(list[1]["metadata"]), R"({"a":true,"z":1})");
  EXPECT_EQ(list[1]["url"], nullptr);
  EXPECT_EQ(list[1]["lastAnalyzedAt"], "  ");
}

TEST_F(Projects, DeleteTakesConversationsMessagesAndFileRowsOnly) {
  insert("p", "acme", "2026-01-01T00:00:00+00:00");
  // Puts one row into each table that refers to the project, directly or through the conversation,
  // so a count of 0 or 1 afterwards shows whether the delete reached it.
  db().exec(
      "INSERT INTO conversations (id, project_id, title) VALUES ('c', 'p', 't');"
      "INSERT INTO messages (id, conversation_id, role, content) VALUES ('m', 'c', 'user', 'x');"
      "INSERT INTO knowledge_files (id, project_id, filename, filepath) VALUES ('k', 'p', 'f', '/f');"
      "INSERT INTO rag_chunks (id, project_id, source, source_path, content) "
      "  VALUES ('r', 'p', 'memory', 'f', 'x');"
      "INSERT INTO qa_cache (id, project_id, question, question_norm, question_hash, answer, "
      "  knowledge_fingerprint) VALUES ('q', 'p', 'q', 'q', 'h', 'a', 'f');"
      "INSERT INTO journal_entries (id, project_id, title, entry_date) VALUES ('j', 'p', 't', 'd');");
  auto memory = home().app_data_dir() / "projects" / "p.memory";
  std::filesystem::create_directories(memory);
  EXPECT_EQ(ok("delete_project", Json{{"id", "p"}}), nullptr);
  // Deleting an id that no row has succeeds with null, just like a real delete, so repeating the
  // command does no harm.
  EXPECT_EQ(ok("delete_project", Json{{"id", "no-such"}}), nullptr);
  for (const char* gone : {"projects", "conversations", "messages", "knowledge_files"}) {
    SCOPED_TRACE(gone);
    // A table name cannot be a bound parameter, hence the joined text; the names come from the
    // fixed list above.
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + gone), 0);
  }
  // These rows outlive their project, and so does the memory folder checked below. A cascade or
  // clean-up added to the delete would break this test.
  for (const char* kept : {"rag_chunks", "qa_cache", "journal_entries"}) {
    SCOPED_TRACE(kept);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + kept), 1);
  }
  EXPECT_TRUE(std::filesystem::is_directory(memory));
}

TEST_F(Projects, StatusIsStoredAsSent) {
  insert("p", "acme", "2026-01-01T00:00:00+00:00");
  // The status is neither trimmed nor compared with a list of known values, and empty text is
  // accepted. A listing later shows such an empty status as "pending", but the column itself keeps
  // it.
  ok("update_project_status", Json{{"id", "p"}, {"status", ""}});
  EXPECT_EQ(stored("SELECT status FROM projects WHERE id = ?1", "p"), "");
  ok("update_project_status", Json{{"id", "p"}, {"status", " analyzing "}});
  EXPECT_EQ(stored("SELECT status FROM projects WHERE id = ?1", "p"), " analyzing ");
  // The one refusal here concerns the type: a number is not turned into text.
  EXPECT_FALSE(call("update_project_status", Json{{"id", "p"}, {"status", 1}}).ok);
}

TEST_F(Projects, KnowledgeFolder) {
  struct Case {
    const char* before;  // stored metadata, nullptr for NULL
    // A null folder means that the argument is left out of the call, not sent as null.
    Json folder;
    // The exact text of the column after the command, so key order counts.
    std::optional<std::string> after;
  };
  // The folder is trimmed, then set as kbFolderPath; a missing or blank one removes that key and
  // keeps the others. For example, {"z":1,"kbFolderPath":"x"} with "y" is stored as
  // {"kbFolderPath":"y","z":1}, sorted. NULL, unreadable text and a JSON null count as an empty
  // object, so clearing a NULL column leaves {} behind. An array stays as it is when there is
  // nothing to set.
  const Case cases[] = {
      {nullptr, "  projects/alpha  ", R"({"kbFolderPath":"projects/alpha"})"},
      {"not json", "projects/a", R"({"kbFolderPath":"projects/a"})"},
      {nullptr, nullptr, "{}"},
      {R"({"kbFolderPath":"x","isCompanyKb":true})", nullptr, R"({"isCompanyKb":true})"},
      {R"({"kbFolderPath":"x","isCompanyKb":true})", "   ", R"({"isCompanyKb":true})"},
      // The empty text clears the folder as a blank one does.
      {R"({"kbFolderPath":"x"})", "", "{}"},
      {R"({"z":1,"kbFolderPath":"x"})", "y", R"({"kbFolderPath":"y","z":1})"},
      {"null", "f", R"({"kbFolderPath":"f"})"},
      {"[1]", nullptr, "[1]"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The check for nullptr is needed because a std::string must not be built from a null pointer.
    SCOPED_TRACE(std::string(c.before ? c.before : "NULL") + " / " + c.folder.dump());
    // A new id for each case keeps the inserts from colliding and one result from leaking into the
    // next.
    std::string id = "p" + std::to_string(n++);
    insert(id, "acme", "2026-01-01T00:00:00+00:00", c.before);
    Json args{{"projectId", id}};
    if (!c.folder.is_null()) args["kbFolderPath"] = c.folder;
    ok("update_project_kb_folder", args);
    EXPECT_EQ(stored("SELECT metadata FROM projects WHERE id = ?1", id), c.after);
  }
  // An unknown project is an error here, whereas delete_project accepts one in silence.
  EXPECT_EQ(call("update_project_kb_folder", Json{{"projectId", "none"}, {"kbFolderPath", "a"}}).error,
            "Project not found");
}

TEST_F(Projects, KnowledgeFolderRefusals) {
  // An array has no place for a kbFolderPath key. Setting a folder is refused so that the existing
  // value is not overwritten.
  insert("p", "acme", "2026-01-01T00:00:00+00:00", R"([1,2])");
  EXPECT_EQ(call("update_project_kb_folder", Json{{"projectId", "p"}, {"kbFolderPath", "f"}}).error,
            "Project metadata is not a JSON object; the knowledge folder was not saved");
  EXPECT_EQ(stored("SELECT metadata FROM projects WHERE id = ?1", "p"), "[1,2]");
  // Refused are absolute paths, even behind a leading space, a ".." step with either kind of
  // slash, and a .git step in any letter case and at any depth.
  for (const char* folder : {"/etc", " /abs ", "../up", "projects/../../x", "a\\..\\b", "..", ".git", "docs/.Git/x",
                             ".GIT\\hooks", "a/.git/"}) {
    SCOPED_TRACE(folder);
    // The metadata is still an array, yet the answer is about the folder: the path is checked
    // before the metadata, and the message would differ if that order were swapped.
    EXPECT_EQ(call("update_project_kb_folder", Json{{"projectId", "p"}, {"kbFolderPath", folder}}).error,
              "Invalid knowledge folder: use a relative folder inside the knowledge repository");
  }
  EXPECT_EQ(stored("SELECT metadata FROM projects WHERE id = ?1", "p"), "[1,2]");
}

TEST_F(Projects, CommandsRefuseAnotherOrganisationsProject) {
  // Status and metadata are both set because the check below joins them with ||, which gives NULL
  // as soon as one side is NULL.
  insert("theirs", "globex", "2026-01-01T00:00:00+00:00", "{}", "ready");
  insert("orphan", nullptr, "2026-01-01T00:00:00+00:00", "{}", "ready");
  sign_in("acme");
  for (auto [name, args] : std::vector<std::pair<std::string, Json>>{
           {"delete_project", Json{{"id", "theirs"}}},
           {"update_project_status", Json{{"id", "theirs"}, {"status", "x"}}},
           {"update_project_kb_folder", Json{{"projectId", "theirs"}, {"kbFolderPath", "f"}}}}) {
    SCOPED_TRACE(name);
    // The text is the one an unknown id gets, so the answer does not reveal that the project
    // exists under another organisation.
    EXPECT_EQ(call(name, args).error, "Project not found");
  }
  EXPECT_EQ(stored("SELECT status || metadata FROM projects WHERE id = ?1", "theirs"), "ready{}");
  // A project without an organisation passes the check, so a signed-in user can still change it
  // before a listing has adopted it.
  ok("update_project_status", Json{{"id", "orphan"}, {"status", "x"}});
  // The functions other modules call stay unchecked.
  run_sync(update_project_status(app(), "theirs", "moved"));
  EXPECT_EQ(stored("SELECT status FROM projects WHERE id = ?1", "theirs"), "moved");
}

TEST(OrgPathSegment, Cases) {
  // Letters, digits and hyphens stay, including capitals; the dot and the space each become an
  // underscore.
  EXPECT_EQ(org_path_segment("acme.corp 1"), "acme_corp_1");
  EXPECT_EQ(org_path_segment("Org-42"), "Org-42");
  // Two characters in five bytes (two and three) give two underscores, so the replacement counts
  // characters and not bytes.
  EXPECT_EQ(org_path_segment("\xC3\xA9\xE6\x97\xA5"), "__");
  // Both dots and the slash are replaced, so the result is one folder name that cannot climb out
  // of its parent.
  EXPECT_EQ(org_path_segment("../x"), "___x");
}

// The commands of the journal, the trading coach, talk, conversations and
// analysis refuse an id no project has before they make its memory folder or
// rows; a blank or malformed id still gets the command's own text, and
// creating a conversation keeps its foreign-key refusal.
TEST_F(Projects, CommandsRefuseAProjectThatDoesNotExist) {
  const Json missing = "nonexistent-project";
  const Json strategy = {{"projectId", missing}, {"name", "Breakout"}, {"rules", "Enter on the retest of the range."}};
  // The expected text is part of each row because three rows differ: analyze_project has its own
  // wording, and the last two ids, one blank and one with a path in it, are turned down for their
  // form before any project is looked up.
  for (auto [name, args, text] : std::vector<std::tuple<std::string, Json, std::string>>{
           {"create_journal_entry", Json{{"input", {{"projectId", missing}, {"title", "t"}}}}, "Project not found"},
           {"list_journal_entries", Json{{"projectId", missing}}, "Project not found"},
           {"list_journal_vault_assets", Json{{"projectId", missing}}, "Project not found"},
           {"get_journal_scorecard", Json{{"projectId", missing}}, "Project not found"},
           {"get_journal_patterns", Json{{"projectId", missing}}, "Project not found"},
           {"get_journal_stats", Json{{"projectId", missing}}, "Project not found"},
           {"find_similar_journal_entries", Json{{"projectId", missing}}, "Project not found"},
           {"upsert_practice_strategy", Json{{"input", strategy}}, "Project not found"},
           {"list_practice_strategies", Json{{"projectId", missing}}, "Project not found"},
           {"get_active_practice_strategy", Json{{"projectId", missing}}, "Project not found"},
           {"clear_practice_strategies", Json{{"projectId", missing}}, "Project not found"},
           {"delete_practice_strategy", Json{{"projectId", missing}, {"strategyId", "s1"}}, "Project not found"},
           {"list_playbook_assists", Json{{"projectId", missing}}, "Project not found"},
           {"evaluate_playbook_assist", Json{{"input", {{"projectId", missing}, {"query", "EURUSD setup"}}}},
            "Project not found"},
           {"realtime_ask_knowledge", Json{{"projectId", missing}, {"question", "What is new?"}}, "Project not found"},
           {"list_conversations", Json{{"projectId", missing}}, "Project not found"},
           {"analyze_project", Json{{"projectId", missing}}, "Project not found in database"},
           {"create_journal_entry", Json{{"input", {{"projectId", " "}, {"title", "t"}}}}, "projectId is required"},
           {"upsert_practice_strategy", Json{{"input", {{"projectId", "../x"}, {"name", "B"}, {"rules", "Enter on the retest."}}}},
            "Invalid project id"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name, args).error, text);
  }
  // A refusal must come before the memory folder is made; otherwise each mistyped id would leave
  // an empty folder behind.
  EXPECT_FALSE(std::filesystem::exists(home().app_data_dir() / "projects" / "nonexistent-project"));
  // Counts cannot be negative, so a sum of 0 means that all three tables are empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM practice_strategies") + count("SELECT COUNT(*) FROM journal_entries") +
                count("SELECT COUNT(*) FROM playbook_assists"),
            0);
  // A project that exists is served as before.
  insert("p1", nullptr, "2026-01-01T00:00:00+00:00", "{}");
  EXPECT_EQ(ok("list_journal_entries", Json{{"projectId", "p1"}}), Json::array());
  EXPECT_EQ(ok("list_conversations", Json{{"projectId", "p1"}}), Json::array());
}

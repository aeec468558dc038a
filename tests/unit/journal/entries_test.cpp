// Listing, rating and deleting journal entries through the dispatcher, on a
// real database file with real files.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "seed.hpp"
#include "support/command_env.hpp"
#include "util/test_seams.hpp"
#include "util/time.hpp"

using namespace quenza;
using quenza::testing::SeedEntry;

namespace {

// Each test gets its own environment with project p1 in place and a list of the reindex calls made
// so far.
class JournalEntries : public ::testing::Test, protected quenza::testing::KnowledgeEnv {
 protected:
  JournalEntries() {
    add_project("p1");
    // The hook replaces the real reindexing with a note of the project id, so the tests can tell
    // whether, and for which project, a refresh was asked for. It captures this, so it must not be
    // run after the fixture is gone.
    app().hooks<JournalTestSeams>().reindex_project.install([this](App&, std::string id) -> Task<Json> {
      calls.push_back("reindex " + id);
      co_return Json::object();
    });
  }
  // The clock override is not part of the fixture object, so it is cleared here; otherwise a fixed
  // time would leak into later tests.
  ~JournalEntries() override { quenza::testing::set_now_override(std::nullopt); }

  void seed(SeedEntry e) { quenza::testing::seed_entry(db(), e); }
  std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const Json& e : list) out.push_back(e["id"]);
    return out;
  }
  // Parent folders are created first because an ofstream cannot create them.
  std::filesystem::path write_file(const std::string& name, const std::string& bytes = "x") {
    auto path = home().home() / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << bytes;
    return path;
  }
  std::vector<std::string> calls;
};

TEST_F(JournalEntries, ListLimitsAndOrder) {
  // 210 rows exceed the highest limit of 200. The creation times grow by one second per row: e209
  // gets 3 minutes 29 seconds, from 209 / 60 and 209 % 60.
  for (int i = 0; i < 210; ++i)
    seed({.id = "e" + std::to_string(i), .created_at = fmt::format("2025-03-07T08:{:02}:{:02}Z", i / 60, i % 60)});
  struct Case {
    Json limit;
    std::size_t want;
  };
  // Limits are clamped to the range 1 to 200, so 0 and -5 both give one row and 500 gives 200.
  for (const Case& c : {Case{0, 1}, Case{-5, 1}, Case{500, 200}, Case{nullptr, 50}, Case{7, 7}}) {
    SCOPED_TRACE(c.limit.dump());
    Json args{{"projectId", "p1"}};
    // The null case leaves the key out altogether and so tests the default of 50.
    if (!c.limit.is_null()) args["limit"] = c.limit;
    EXPECT_EQ(ok("list_journal_entries", args).size(), c.want);
  }
  // One date: the later-created first; a later date before both.
  seed({.id = "late", .entry_date = "2025-03-08", .created_at = "2025-01-01T00:00:00Z"});
  // The entry date outranks the creation time: late was created in January but is dated a day
  // after the others. Among equal dates e209, the newest, comes before e208.
  EXPECT_EQ(ids(ok("list_journal_entries", {{"projectId", "p1"}, {"limit", 3}})),
            (std::vector<std::string>{"late", "e209", "e208"}));
  // The project id is compared as given, without trimming, and an unknown one gives an empty list,
  // not an error.
  EXPECT_EQ(ok("list_journal_entries", {{"projectId", " p1"}}), Json::array());
}

TEST_F(JournalEntries, ListFiltersByNormalisedDomain) {
  seed({.id = "a", .domain = "forex-trading"});
  seed({.id = "b", .domain = "general"});
  // A domain of blanks means no filter, so both rows come back.
  EXPECT_EQ(ok("list_journal_entries", {{"projectId", "p1"}, {"domain", "   "}}).size(), 2u);
  // The filter is normalised before comparing: trimmed, in lower case, with the inner space as a
  // hyphen, which gives forex-trading.
  EXPECT_EQ(ids(ok("list_journal_entries", {{"projectId", "p1"}, {"domain", " Forex Trading "}})),
            std::vector<std::string>{"a"});
  EXPECT_EQ(ok("list_journal_entries", {{"projectId", "p1"}, {"domain", "chess"}}), Json::array());
}

TEST_F(JournalEntries, RatingChangesOnlyOutcomeAndTime) {
  auto md = write_file("j/entry.md", "# Journal · T\n");
  seed({.id = "e1", .tags_json = R"(["a"])", .media_slots_json = R"([{"path":"/s.png","role":"r","label":"l"}])",
        .knowledge_path = md.string()});
  quenza::testing::set_now_override(SysTime(std::chrono::seconds(1741335909)));  // 2025-03-07T08:25:09Z
  // The outcome is trimmed and matched without regard to case, and win is stored as success.
  Json rated = ok("update_journal_outcome", {{"entryId", "e1"}, {"outcome", " WIN "}});
  EXPECT_EQ(rated["outcome"], "success");
  EXPECT_EQ(rated["updatedAt"], "2025-03-07T08:25:09Z");
  EXPECT_EQ(rated["createdAt"], "2025-03-07T08:00:00Z");
  EXPECT_EQ(rated["tags"], Json::parse(R"(["a"])"));
  EXPECT_EQ(rated["mediaSlots"][0]["path"], "/s.png");
  // A text that is not a known synonym is stored as typed.
  EXPECT_EQ(ok("update_journal_outcome", {{"entryId", "e1"}, {"outcome", "no trade"}})["outcome"], "no trade");
  for (const char* blank : {"", "  "}) {
    SCOPED_TRACE(blank);
    EXPECT_EQ(call("update_journal_outcome", {{"entryId", "e1"}, {"outcome", blank}}).error,
              "Outcome is required");
  }
  // The two blank attempts were refused before any write, so the earlier value is still there.
  EXPECT_EQ(column("SELECT outcome FROM journal_entries"), std::vector<std::string>{"no trade"});
  EXPECT_EQ(call("update_journal_outcome", {{"entryId", "nope"}, {"outcome", "win"}}).error,
            "Journal entry not found");
  // Rating leaves the Markdown mirror as it was and asks for no reindexing; just the row changes.
  std::ifstream in(md);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# Journal · T\n");
  EXPECT_TRUE(calls.empty());
}

TEST_F(JournalEntries, DeleteRemovesFilesAndRowThenRefreshes) {
  // Three files with different ties to the entry: one in its media slots, one named in
  // media_paths_json alone, and its Markdown file.
  auto shot = write_file("j/media/a.png");
  auto kept = write_file("j/media/other.png");
  auto md = write_file("j/entry.md");
  seed({.id = "e1", .media_paths_json = Json::array({kept.string()}).dump(),
        .media_slots_json = Json::array({{{"path", shot.string()}, {"role", "r"}, {"label", "l"}}}).dump(),
        .knowledge_path = md.string()});
  // A note at the top of the memory folder shows that the listing ran.
  auto note = default_memory_dir("p1") / "note.md";
  std::filesystem::create_directories(note.parent_path());
  std::ofstream(note) << "hello world";
  EXPECT_EQ(ok("delete_journal_entry", {{"entryId", "e1"}}), nullptr);
  EXPECT_FALSE(std::filesystem::exists(shot));
  EXPECT_FALSE(std::filesystem::exists(md));
  EXPECT_TRUE(std::filesystem::exists(kept));  // paths are not a delete list
  // The media folder stays even after files in it are deleted, as other entries may share it.
  EXPECT_TRUE(std::filesystem::exists(shot.parent_path()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM journal_entries"), 0);
  // The note was never registered by the test, so its row can only come from the listing that
  // follows the delete.
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_files WHERE filename = 'note.md'"), 1);
  EXPECT_EQ(calls, std::vector<std::string>{"reindex p1"});
  // Twice, or an unknown id: null, nothing more.
  EXPECT_EQ(ok("delete_journal_entry", {{"entryId", "e1"}}), nullptr);
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(JournalEntries, DeleteEdgeCases) {
  auto md = write_file("j/x.md");
  auto shot = write_file("j/media/x.png");
  // Slots that cannot be parsed do not block the delete. The Markdown file and the row go, but
  // with no readable paths the image stays on disk.
  seed({.id = "bad-slots", .media_slots_json = "{oops", .knowledge_path = md.string()});
  EXPECT_EQ(ok("delete_journal_entry", {{"entryId", "bad-slots"}}), nullptr);
  EXPECT_FALSE(std::filesystem::exists(md));
  EXPECT_TRUE(std::filesystem::exists(shot));

  // Files that are already missing must not stop the row from being deleted.
  seed({.id = "gone", .media_slots_json = R"([{"path":"/nowhere/a.png","role":"r","label":"l"}])",
        .knowledge_path = "/nowhere/a.md"});
  EXPECT_EQ(ok("delete_journal_entry", {{"entryId", "gone"}}), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM journal_entries"), 0);

  // The two deletes above asked for a reindex of their own, so the list is emptied before the next
  // check.
  calls.clear();
  // An entry without a project leaves nothing to refresh, so no reindex is requested.
  seed({.id = "orphan", .project_id = ""});
  EXPECT_EQ(ok("delete_journal_entry", {{"entryId", "orphan"}}), nullptr);
  EXPECT_TRUE(calls.empty());

  // A DELETE made to fail keeps the row and its files.
  seed({.id = "stuck", .media_slots_json = Json::array({{{"path", shot.string()}, {"role", "r"}, {"label", "l"}}}).dump()});
  // The trigger aborts the DELETE inside SQLite. The image must survive this, so files may be
  // removed only once the row is really gone; the other order would leave an entry pointing at
  // lost images.
  exec("CREATE TRIGGER no_delete BEFORE DELETE ON journal_entries BEGIN SELECT RAISE(ABORT, 'nope'); END");
  EXPECT_NE(call("delete_journal_entry", {{"entryId", "stuck"}}).error.find("nope"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(shot));
  EXPECT_EQ(count("SELECT COUNT(*) FROM journal_entries"), 1);
}

}  // namespace

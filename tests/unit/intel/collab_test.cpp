// The team-collaboration import when the disk refuses writes: a failure that
// may pass fails the call and keeps the cursor, so a retry brings every
// extract.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/intel_env.hpp"
#include "support/temp_env.hpp"
#include "util/file.hpp"
#include "util/test_seams.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;

class CollabImport : public ::testing::Test, protected testing::IntelEnv {
 protected:
  CollabImport() {
    exec("INSERT INTO collab_sync_state (org_id, last_sync_at, updated_at) VALUES ('o1', "
         "'2000-01-01T00:00:00Z', '2000-01-01T00:00:00Z')");
  }
  ~CollabImport() override {
    set_disk_room_for_tests(std::nullopt);
    set_write_fault_after(std::nullopt);
  }

  static Json extracts(int n) {
    Json list = Json::array();
    for (int i = 1; i <= n; ++i)
      list.push_back({{"id", fmt::format("x{}", i)}, {"kind", "note"}, {"title", fmt::format("Extract {:02}", i)},
                      {"body", "The same body for every extract."}, {"contextNames", Json::array({"Ops"})}});
    return list;
  }
  CallOutcome import(const Json& list) {
    return call("project_collab_knowledge",
                {{"input", {{"projectId", "p1"}, {"contexts", Json::array()}, {"extracts", list}}}});
  }
  fs::path team() { return default_memory_dir("p1") / "team-collab"; }
  std::size_t files() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(team())) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
      ++n;
    }
    return n;
  }
  std::string cursor() { return column("SELECT last_sync_at FROM collab_sync_state WHERE org_id = 'o1'")[0]; }
};

TEST_F(CollabImport, AFullDiskFailsTheCallAndKeepsTheCursor) {
  const Json list = extracts(20);
  // Every file has the same length: room for four of them and half a fifth.
  const std::size_t size = std::string("# Extract 01\n\n> Team collab \u00B7 note \u00B7 confidence 50%\n\n"
                                       "The same body for every extract.\n")
                               .size();
  set_disk_room_for_tests(4 * size + size / 2);
  CallOutcome full = import(list);
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(full.error, os_error_text(ENOSPC));
  EXPECT_EQ(full.error, "No space left on device (os error 28)");
  EXPECT_EQ(cursor(), "2000-01-01T00:00:00Z");
  EXPECT_EQ(files(), 4u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE org_id = 'o1'"), 4);

  // Space is freed: the retry brings all twenty, the four stored ones once.
  set_disk_room_for_tests(std::nullopt);
  EXPECT_EQ(ok("project_collab_knowledge",
               {{"input", {{"projectId", "p1"}, {"contexts", Json::array()}, {"extracts", list}}}})
                .dump(),
            R"({"artifactsUpserted":16,"contextsUpserted":0})");
  EXPECT_EQ(files(), 20u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE org_id = 'o1'"), 20);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_links WHERE org_id = 'o1'"), 20);
  EXPECT_NE(cursor(), "2000-01-01T00:00:00Z");
}

TEST_F(CollabImport, AnIoErrorFailsTheCallButANameTakenByAFolderIsSkipped) {
  set_write_fault_after(0);
  CallOutcome failed = import(extracts(2));
  EXPECT_EQ(failed.error, "Input/output error (os error 5)");
  EXPECT_EQ(cursor(), "2000-01-01T00:00:00Z");
  EXPECT_EQ(files(), 0u);

  set_write_fault_after(std::nullopt);
  fs::create_directories(team() / "note-Extract-01.md");
  EXPECT_EQ(import(extracts(2)).value.dump(), R"({"artifactsUpserted":1,"contextsUpserted":0})");
  EXPECT_TRUE(fs::is_directory(team() / "note-Extract-01.md"));
  EXPECT_NE(cursor(), "2000-01-01T00:00:00Z");
}

// A statement that fails for one extract fails the call: the extracts
// before it keep their files, items and links (they share its
// transaction), the failing one keeps only its file, and no later extract
// is written.
TEST_F(CollabImport, AFailingStatementKeepsTheExtractsBeforeIt) {
  exec("CREATE TRIGGER refuse_third BEFORE INSERT ON artifacts WHEN NEW.title = 'Extract 03' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  CallOutcome failed = import(extracts(6));
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.error.find("refused"), std::string::npos) << failed.error;
  EXPECT_EQ(column("SELECT title FROM artifacts WHERE org_id = 'o1' ORDER BY title"),
            (std::vector<std::string>{"Extract 01", "Extract 02"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_links WHERE org_id = 'o1'"), 2);
  EXPECT_EQ(count("SELECT artifact_count FROM contexts WHERE name = 'Ops'"), 2);
  EXPECT_EQ(files(), 3u);
  EXPECT_FALSE(fs::exists(team() / "note-Extract-04.md"));
  EXPECT_EQ(cursor(), "2000-01-01T00:00:00Z");
}

// Many extracts go in batches; every one is stored once and linked once.
TEST_F(CollabImport, ManyExtractsAreAllStoredAndLinked) {
  EXPECT_EQ(import(extracts(600)).value.dump(), R"({"artifactsUpserted":600,"contextsUpserted":0})");
  EXPECT_EQ(files(), 600u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_links WHERE org_id = 'o1'"), 600);
  EXPECT_EQ(count("SELECT artifact_count FROM contexts WHERE name = 'Ops'"), 600);
}

}  // namespace
}  // namespace quenza

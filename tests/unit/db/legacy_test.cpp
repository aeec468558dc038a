/*
 * Runs the import of an older app's data folder against a temporary home and checks the files,
 * settings, log line and marker it leaves. A test first lays out the old folder, and often the new
 * one, then calls migrate_legacy_app_data and reads the results from disk. The marker ties the
 * calls together: once it is there a later call does nothing, and a failed import leaves none, so
 * the next call tries again. Databases are opened and closed in short scopes, except where an open
 * connection is part of the case.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "db/pool.hpp"
#include "db/legacy.hpp"
#include "db/migrations.hpp"
#include "shell/app.hpp"
#include "support/temp_env.hpp"
#include "util/log.hpp"

using namespace quenza;
using quenza::testing::read_file;
using quenza::testing::TempHome;
using quenza::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The failure's text, or nothing when the import went through.
std::optional<std::string> failure_of(const Expected<void>& result) {
  // Comparing with nullopt instead of a bool makes a failing test print the error's text.
  if (result) return std::nullopt;
  return std::string(result.error().what());
}

// Gives each test a fresh home and app, and catches what the import logs by adding a sink to the
// shared logger.
class LegacyImport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto logger = log::get("quenza_lib::commands");
    m_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_log);
    // Level, logger name and text only: without a time, the log can be compared word for word.
    m_sink->set_pattern("%l %n: %v");
    logger->sinks().push_back(m_sink);
    // The logger outlives the test, so its level is kept here and put back in TearDown.
    m_level = logger->level();
    logger->set_level(spdlog::level::info);
  }
  void TearDown() override {
    auto logger = log::get("quenza_lib::commands");
    auto& sinks = logger->sinks();
    // The sink writes into m_log, which goes away with the fixture. Left in the logger, it would
    // write to a destroyed stream.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
    logger->set_level(m_level);
  }

  fs::path data() const { return home.app_data_dir(); }
  fs::path legacy() const { return home.data_home() / "com.quorvane.quenza"; }
  std::string marker() const { return read_file(data() / ".legacy_bundle_migrated"); }
  bool has_marker() const { return fs::exists(data() / ".legacy_bundle_migrated"); }
  std::string log_text() const { return m_log.str(); }

  // A database with the full schema and the given settings (nullopt = NULL).
  static void make_db(const fs::path& file,
                      const std::vector<std::pair<std::string, std::optional<std::string>>>& rows) {
    // SQLite creates a missing file but not the folders above it.
    fs::create_directories(file.parent_path());
    auto c = sql::Connection::open(file);
    apply_migrations(c);
    for (const auto& [key, value] : rows)
      c.prepare("INSERT INTO settings (key, value) VALUES (?1, ?2)").bind_all(key, value).run();
  }

  static std::map<std::string, std::optional<std::string>> settings(const fs::path& file) {
    auto c = sql::Connection::open(file);
    auto stmt = c.prepare("SELECT key, value FROM settings");
    // The optional keeps NULL apart from an empty string, a difference the merge test depends on.
    std::map<std::string, std::optional<std::string>> out;
    while (stmt.step()) out[stmt.text_or(0)] = stmt.get_text(1);
    return out;
  }

  // Declared before app, so it is built first and destroyed last.
  TempHome home;
  App app;

 private:
  std::ostringstream m_log;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_sink;
  spdlog::level::level_enum m_level{};
};

const std::string kInfoLine = "info quenza_lib::commands: Migrated legacy app data from "
                              "com.quorvane.quenza → ";

}  // namespace

TEST_F(LegacyImport, NoLegacyFolderWritesMarkerOnce) {
  EXPECT_EQ(failure_of(migrate_legacy_app_data(app)), std::nullopt);
  EXPECT_EQ(marker(), "no-legacy");
  // The mask leaves only the permission bits: the data folder is open to its owner alone.
  EXPECT_EQ(mode_t(fs::status(data()).permissions()) & 0777, 0700u);
  // The second start returns at the marker: a changed marker stays as it is.
  write_file(data() / ".legacy_bundle_migrated", "left alone");
  // Now there is something to import, so only the marker can explain why it is not copied.
  fs::create_directories(legacy() / "projects");
  write_file(legacy() / "projects" / "p" / "a.md", "x");
  EXPECT_EQ(failure_of(migrate_legacy_app_data(app)), std::nullopt);
  EXPECT_EQ(marker(), "left alone");
  EXPECT_FALSE(fs::exists(data() / "projects"));
  EXPECT_EQ(log_text(), "");
}

TEST_F(LegacyImport, CopiesMissingFilesOnlyAndLogsOnce) {
  write_file(legacy() / "projects" / "p1" / "notes.md", "old");
  write_file(legacy() / "projects" / "p1" / "only-old.md", "legacy only");
  write_file(legacy() / "knowledge-repo" / "org" / "README.md", "kb");
  // Both sides have p1/notes.md. The new one has to win while its neighbour is still filled in, so
  // the merge works file by file and does not skip the folder.
  write_file(data() / "projects" / "p1" / "notes.md", "new");
  EXPECT_EQ(failure_of(migrate_legacy_app_data(app)), std::nullopt);
  EXPECT_EQ(read_file(data() / "projects" / "p1" / "notes.md"), "new");
  EXPECT_EQ(read_file(data() / "projects" / "p1" / "only-old.md"), "legacy only");
  EXPECT_EQ(read_file(data() / "knowledge-repo" / "org" / "README.md"), "kb");
  EXPECT_EQ(marker(), "ok");
  EXPECT_EQ(log_text(), kInfoLine + data().string() + "\n");
  EXPECT_EQ(failure_of(migrate_legacy_app_data(app)), std::nullopt);
  // The text is unchanged, so the second call logged nothing.
  EXPECT_EQ(log_text(), kInfoLine + data().string() + "\n");
}

TEST_F(LegacyImport, CopyFailureWritesNoMarkerAndIsRetried) {
  // A dangling link cannot be copied (root can read every folder, so an
  // unlistable one is tested separately below).
  fs::create_directories(legacy() / "projects");
  fs::create_symlink(legacy() / "missing", legacy() / "projects" / "broken");
  EXPECT_EQ(failure_of(migrate_legacy_app_data(app)), "No such file or directory (os error 2)");
  EXPECT_FALSE(has_marker());
  // With the cause removed and no marker in the way, the same call now goes through.
  fs::remove(legacy() / "projects" / "broken");
  write_file(legacy() / "projects" / "p" / "a.md", "a");
  EXPECT_EQ(failure_of(migrate_legacy_app_data(app)), std::nullopt);
  EXPECT_EQ(marker(), "ok");
  EXPECT_EQ(read_file(data() / "projects" / "p" / "a.md"), "a");
}

TEST_F(LegacyImport, UnlistableProjectsFolder) {
  if (geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  fs::create_directories(legacy() / "projects");
  fs::permissions(legacy() / "projects", fs::perms::none);
  // A non-fatal check, so that the permissions are restored below even when it fails.
  EXPECT_EQ(failure_of(migrate_legacy_app_data(app)), "Permission denied (os error 13)");
  EXPECT_FALSE(has_marker());
  fs::permissions(legacy() / "projects", fs::perms::owner_all);
  EXPECT_EQ(failure_of(migrate_legacy_app_data(app)), std::nullopt);
  EXPECT_EQ(marker(), "ok");
}

TEST_F(LegacyImport, MergesOldSettingsIntoNewDatabase) {
  make_db(legacy() / "quenza.db",
          {{"theme", "obsidian"}, {"agent_mode", "auto"}, {"extra_key", "old extra"},
           {"voice_gender", "female"}});
  // Each row is one case of the merge. An empty theme and a NULL voice_gender take the old values,
  // agent_mode has a value and keeps it, and extra_key is missing here and is added. Neither
  // openai_api_key nor unlisted has an old value: the first goes from empty to NULL, the second
  // stays empty.
  make_db(data() / "quenza.db",
          {{"theme", ""}, {"agent_mode", "gpt-4o"}, {"openai_api_key", ""},
           {"voice_gender", std::nullopt}, {"unlisted", ""}});
  EXPECT_EQ(failure_of(migrate_legacy_app_data(app)), std::nullopt);
  std::map<std::string, std::optional<std::string>> want = {
      {"theme", "obsidian"},         {"agent_mode", "gpt-4o"},
      {"extra_key", "old extra"},    {"openai_api_key", std::nullopt},
      {"voice_gender", "female"},    {"unlisted", ""}};
  EXPECT_EQ(settings(data() / "quenza.db"), want);
  EXPECT_EQ(marker(), "ok");
}

TEST_F(LegacyImport, OldFileThatIsNoDatabaseChangesNothing) {
  write_file(legacy() / "quenza.db", "this is not a database file at all, not even close....");
  make_db(data() / "quenza.db", {{"theme", ""}});
  // An unreadable old database does not fail the import. The marker is written all the same, so it
  // is not tried again at the next start.
  EXPECT_EQ(failure_of(migrate_legacy_app_data(app)), std::nullopt);
  EXPECT_EQ(settings(data() / "quenza.db"),
            (std::map<std::string, std::optional<std::string>>{{"theme", ""}}));
  EXPECT_EQ(marker(), "ok");
}

TEST(LegacyImportPaths, QuoteInLegacyPath) {
  TempHome home;  // restores XDG_DATA_HOME afterwards
  // The apostrophe would end a quoted SQL string early if the path were put into a statement
  // unescaped.
  fs::path data_home = home.home() / "it's here";
  fs::create_directories(data_home);
  // Set before the App is built, which is why this test does not use the fixture with its
  // ready-made app.
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  App app;
  fs::path legacy = data_home / "com.quorvane.quenza";
  {
    fs::create_directories(legacy);
    auto c = sql::Connection::open(legacy / "quenza.db");
    apply_migrations(c);
    c.exec("INSERT INTO settings VALUES ('theme', 'obsidian')");
  }
  {
    // A new database with the schema but no theme makes the import merge settings instead of
    // copying the old file whole.
    fs::create_directories(data_home / "com.velmora.quenza");
    auto c = sql::Connection::open(data_home / "com.velmora.quenza" / "quenza.db");
    apply_migrations(c);
  }
  EXPECT_EQ(failure_of(migrate_legacy_app_data(app)), std::nullopt);
  auto c = sql::Connection::open(data_home / "com.velmora.quenza" / "quenza.db");
  auto stmt = c.prepare("SELECT value FROM settings WHERE key = 'theme'");
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.text_or(0), "obsidian");
}

TEST_F(LegacyImport, OldDatabaseCopiedWhenNoNewOne) {
  make_db(legacy() / "quenza.db", {{"theme", "obsidian"}});
  EXPECT_EQ(failure_of(migrate_legacy_app_data(app)), std::nullopt);
  EXPECT_EQ(settings(data() / "quenza.db")["theme"], "obsidian");
}

TEST_F(LegacyImport, LinksToFoldersAreFollowedWithoutLooping) {
  write_file(home.home() / "elsewhere" / "inner" / "doc.md", "linked");
  fs::create_directories(legacy() / "projects" / "p");
  // One link leads out of the old folder, the other back to a folder above itself, which would
  // recurse without end if simply followed.
  fs::create_directory_symlink(home.home() / "elsewhere", legacy() / "projects" / "p" / "link");
  fs::create_directory_symlink(legacy() / "projects", legacy() / "projects" / "p" / "loop");
  EXPECT_EQ(failure_of(migrate_legacy_app_data(app)), std::nullopt);
  fs::path link = data() / "projects" / "p" / "link";
  // The copy holds a real folder with the linked files, so it does not depend on the link's
  // target.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link / "inner" / "doc.md"), "linked");
  EXPECT_FALSE(fs::exists(data() / "projects" / "p" / "loop"));
  EXPECT_EQ(marker(), "ok");
}

// The old program stopped hard: its last rows are still only in its
// write-ahead log, which comes along with the file.
TEST_F(LegacyImport, OldDatabaseCopiedWithItsWriteAheadLog) {
  make_db(legacy() / "quenza.db", {{"theme", "obsidian"}});
  // Stays open during the import: closing the last connection would move the log's rows into the
  // main file and delete the log.
  auto old = sql::Connection::open(legacy() / "quenza.db");
  old.exec("PRAGMA journal_mode = WAL");
  // Without automatic checkpoints the next insert stays in the log alone.
  old.exec("PRAGMA wal_autocheckpoint = 0");
  old.exec("INSERT INTO settings (key, value) VALUES ('voice_gender', 'female')");
  ASSERT_TRUE(fs::exists(legacy() / "quenza.db-wal"));
  EXPECT_EQ(failure_of(migrate_legacy_app_data(app)), std::nullopt);
  auto copied = settings(data() / "quenza.db");
  EXPECT_EQ(copied["theme"], "obsidian");
  // This row was only in the log, so finding it shows that the log was copied too.
  EXPECT_EQ(copied["voice_gender"], "female");
}

// The new database is in write-ahead-log mode once the app has run.
TEST_F(LegacyImport, MergesIntoNewDatabaseInWriteAheadLogMode) {
  make_db(legacy() / "quenza.db", {{"theme", "obsidian"}});
  make_db(data() / "quenza.db", {{"theme", ""}});
  { DbPool::open(data() / "quenza.db", {}); }
  {
    auto c = sql::Connection::open(data() / "quenza.db");
    auto mode = c.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    // The mode is stored in the file and outlasts the pool. The assertion is fatal because without
    // it the test would prove nothing about this mode.
    ASSERT_EQ(mode.text_or(0), "wal");
  }
  EXPECT_EQ(failure_of(migrate_legacy_app_data(app)), std::nullopt);
  EXPECT_EQ(settings(data() / "quenza.db")["theme"], "obsidian");
}

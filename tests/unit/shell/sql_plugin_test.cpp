/*
 * Drives SqlPlugin against a real SQLite file in a temporary home. Each test first calls start,
 * which creates and migrates the database, and then sends statements through select as a page
 * would. Separate sql::Connection objects on the same file prepare rows and check what was really
 * stored, independently of the plugin. Refusals are compared by their exact error text, so a
 * changed message breaks these tests.
 */
#include "shell/sql_plugin.hpp"

#include <gtest/gtest.h>

#include "db/migrations.hpp"
#include "shell/app.hpp"
#include "support/async.hpp"
#include "support/schema_dump.hpp"
#include "support/temp_env.hpp"

using namespace quenza;
using quenza::testing::read_file;
using quenza::testing::file_mode;
using quenza::testing::run_sync;
using quenza::testing::TempHome;
namespace fs = std::filesystem;

namespace {

// Returns the exception's text, or a fixed marker when nothing was thrown, so a missing error
// shows up as an ordinary string mismatch.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

class SqlPluginTest : public ::testing::Test {
 protected:
  fs::path file() const { return home.app_data_dir() / "quenza.db"; }
  // Declared before app, so the temporary home exists when the App is built and outlives it.
  TempHome home;
  App app;
};

}  // namespace

TEST_F(SqlPluginTest, StartCreatesAndMigratesPrivateDatabaseOnce) {
  SqlPlugin plugin;
  plugin.start(app);
  EXPECT_EQ(file_mode(home.app_data_dir()), 0700);
  EXPECT_EQ(file_mode(file()), 0600);
  auto c = sql::Connection::open(file());
  // Compared inside EXPECT_TRUE, so a mismatch doesn't print the two whole schema dumps.
  EXPECT_TRUE(quenza::testing::schema_dump(c) == read_file(quenza::testing::schema_fixture()));
  // The time columns are read as well: a migration that ran again would change them even if the
  // versions stayed the same.
  auto before = run_sync(plugin.select(SqlPlugin::kDatabase,
                                       "SELECT version, installed_on, execution_time FROM "
                                       "_quenza_migrations ORDER BY version",
                                       Json::array()));
  EXPECT_EQ(before.size(), migrations().size());

  // A start on a migrated file commits nothing: no write and no sync of the
  // disk on every launch.
  auto data_version = [&c] {
    // SQLite changes this number on a connection when another connection commits to the file.
    // Values can be compared only within one connection, so c has to stay open across the second
    // start.
    auto st = c.prepare("PRAGMA data_version");
    return st.step() ? st.get_int(0).value_or(-1) : -1;
  };
  const auto version_before = data_version();
  SqlPlugin again;
  again.start(app);
  EXPECT_EQ(data_version(), version_before);
  auto after = run_sync(again.select(SqlPlugin::kDatabase,
                                     "SELECT version, installed_on, execution_time FROM "
                                     "_quenza_migrations ORDER BY version",
                                     Json::array()));
  EXPECT_EQ(after, before);
}

TEST_F(SqlPluginTest, FailingMigrationStopsTheStart) {
  fs::create_directories(home.app_data_dir());
  {
    auto c = sql::Connection::open(file());
    apply_migrations(c, migrations().first(4));
    // Adding the column by hand makes the later migration that adds the same one fail. The block
    // closes this connection before the plugin starts.
    c.exec("ALTER TABLE projects ADD COLUMN org_id TEXT");
  }
  SqlPlugin plugin;
  EXPECT_EQ(error_of([&] { plugin.start(app); }),
            "while executing migration 7 (projects_org_id): error returned from database: "
            "(code: 1) duplicate column name: org_id");
  auto c = sql::Connection::open(file());
  // The error names migration 7, yet the record still ends at 4, the state from before the start.
  EXPECT_EQ(applied_versions(c), (std::vector<std::int64_t>{1, 2, 3, 4}));
  // After a failed start even the plugin's own database can't be loaded.
  EXPECT_THROW(plugin.load(SqlPlugin::kDatabase), Error);
}

TEST_F(SqlPluginTest, PageSurfaceLoadsOneDatabaseAndOnlyReads) {
  SqlPlugin plugin;
  plugin.start(app);
  EXPECT_EQ(plugin.load("sqlite:quenza.db"), "sqlite:quenza.db");
  EXPECT_TRUE(plugin.close("sqlite:quenza.db"));
  // The name has to match as a whole: another file, a path to a parent folder and the bare file
  // name without its prefix are all refused.
  for (const char* other : {"sqlite:other.db", "sqlite:../quenza.db", "quenza.db"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(error_of([&] { plugin.load(other); }),
              std::string("database ") + other + " is not available");
  }
  {
    // Rows are put in over a direct connection, because the plugin's select refuses writes.
    auto c = sql::Connection::open(file());
    c.exec("INSERT INTO settings VALUES ('theme', 'obsidian'), ('n', NULL)");
  }
  Json params = Json::array({"theme"});
  // One column for each kind of value: text, real, integer and blob. The blob x'0102' becomes the
  // array [1,2], and the keys keep the order of the select list.
  Json rows = run_sync(plugin.select(SqlPlugin::kDatabase,
                                     "SELECT key, value, 1.5 AS f, 2 AS i, x'0102' AS b "
                                     "FROM settings WHERE key = ?1",
                                     params));
  EXPECT_EQ(dump_json(rows), R"([{"key":"theme","value":"obsidian","f":1.5,"i":2,"b":[1,2]}])");

  const char* writes[] = {"INSERT INTO settings VALUES ('x', 'y')", "DELETE FROM settings",
                          "CREATE TABLE page_own (x)", "UPDATE settings SET value = 'z'"};
  for (const char* sql_text : writes) {
    SCOPED_TRACE(sql_text);
    EXPECT_EQ(error_of([&] {
                run_sync(plugin.select(SqlPlugin::kDatabase, sql_text, Json::array()));
              }),
              "only read-only statements are allowed");
  }
  auto c = sql::Connection::open(file());
  auto count = c.prepare("SELECT count(*) FROM settings");
  count.step();
  // Two rows went in above; an insert that got through would make it 3, a delete 0.
  EXPECT_EQ(count.get_int(0), 2);
}

TEST_F(SqlPluginTest, PageStatementsReachOnlyQuenzaTablesWithinBounds) {
  SqlPlugin plugin;
  plugin.start(app);
  // A second real database, so that the ATTACH below has an existing file to aim at.
  fs::path other = home.home() / "other.db";
  {
    auto c = sql::Connection::open(other);
    c.exec("CREATE TABLE history (url TEXT); INSERT INTO history VALUES ('http://127.0.0.1:1/?token=x')");
  }
  auto select = [&](const std::string& text) {
    return error_of([&] { run_sync(plugin.select(SqlPlugin::kDatabase, text, Json::array())); });
  };
  // Shared by the cases where the statement is well formed but reaches for something outside the
  // allowed tables and functions.
  const std::string only_tables = "only reads of quenza.db's tables and plain functions are allowed";
  struct Case {
    std::string sql;
    std::string error;
  };
  // The o.history case follows the ATTACH and shows that no schema named o came into being. The
  // last four cases each pass one limit. The doubled text reaches 2^25 bytes after 25 steps, over
  // 16 MiB. The counter gives 10,001 rows, one too many. The endless count returns no row, so just
  // the clock can stop it. The 40 rows of 1,000,000 characters stay below the limit for a single
  // value, but pass 32 MiB (33,554,432 bytes) together at row 34.
  for (const Case& c : {
           Case{"ATTACH DATABASE '" + other.string() + "' AS o", only_tables},
           Case{"SELECT * FROM o.history", "error returned from database: (code: 1) no such table: o.history"},
           Case{"SELECT fts3_tokenizer('simple', x'0102030405060708')", only_tables},
           Case{"SELECT load_extension('/tmp/x.so')", only_tables},
           Case{"SELECT readfile('/etc/passwd')", "error returned from database: (code: 1) no such function: readfile"},
           Case{"BEGIN", "only read-only statements are allowed"},
           Case{"PRAGMA journal_mode", "only read-only statements are allowed"},
           Case{"SELECT 1; DELETE FROM settings", "only one statement is allowed"},
           Case{"SELECT 1; SELECT 2", "only one statement is allowed"},
           Case{"SELECT zeroblob(1000000000)", only_tables},
           Case{"WITH RECURSIVE s(x) AS (SELECT 'x' UNION ALL SELECT x || x FROM s WHERE length(x) < 100000000) "
                "SELECT length(x) FROM s",
                "a value of the statement is larger than 16 MiB"},
           Case{"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10001) SELECT x FROM c",
                "the statement returned more than 10000 rows"},
           Case{"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
                "the statement ran longer than 5 seconds"},
           Case{"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 40) "
                "SELECT printf('%1000000s', 'x') AS big FROM c",
                "the statement's answer is larger than 32 MiB"},
       }) {
    SCOPED_TRACE(c.sql.substr(0, 60));
    EXPECT_EQ(select(c.sql), c.error);
  }
  // Comments and blanks after the one statement are fine, and the refusals
  // left nothing behind on the pool's connections: no transaction, no limit
  // of an earlier call.
  EXPECT_EQ(dump_json(run_sync(plugin.select(SqlPlugin::kDatabase,
                                             "SELECT upper('a') AS u, count(*) AS n FROM settings; -- done\n",
                                             Json::array()))),
            R"([{"u":"A","n":0}])");
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(run_sync(plugin.select(SqlPlugin::kDatabase, "SELECT 1 AS one", Json::array())).size(), 1u);
  // The insert needs SQLite's write lock, so it would fail if one of the plugin's connections
  // still held it.
  auto writer = sql::Connection::open(file());
  writer.exec("INSERT INTO settings VALUES ('after', 'ok')");
}

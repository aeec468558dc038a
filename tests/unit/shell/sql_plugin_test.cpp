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
  EXPECT_TRUE(quenza::testing::schema_dump(c) == read_file(quenza::testing::schema_fixture()));
  auto before = run_sync(plugin.select(SqlPlugin::kDatabase,
                                       "SELECT version, installed_on, execution_time FROM "
                                       "_quenza_migrations ORDER BY version",
                                       Json::array()));
  EXPECT_EQ(before.size(), 15u);

  SqlPlugin again;
  again.start(app);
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
    c.exec("ALTER TABLE projects ADD COLUMN org_id TEXT");
  }
  SqlPlugin plugin;
  EXPECT_EQ(error_of([&] { plugin.start(app); }),
            "while executing migration 7 (projects_org_id): error returned from database: "
            "(code: 1) duplicate column name: org_id");
  auto c = sql::Connection::open(file());
  EXPECT_EQ(applied_versions(c), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_THROW(plugin.load(SqlPlugin::kDatabase), Error);
}

TEST_F(SqlPluginTest, PageSurfaceLoadsOneDatabaseAndOnlyReads) {
  SqlPlugin plugin;
  plugin.start(app);
  EXPECT_EQ(plugin.load("sqlite:quenza.db"), "sqlite:quenza.db");
  EXPECT_TRUE(plugin.close("sqlite:quenza.db"));
  for (const char* other : {"sqlite:other.db", "sqlite:../quenza.db", "quenza.db"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(error_of([&] { plugin.load(other); }),
              std::string("database ") + other + " is not available");
  }
  {
    auto c = sql::Connection::open(file());
    c.exec("INSERT INTO settings VALUES ('theme', 'obsidian'), ('n', NULL)");
  }
  Json params = Json::array({"theme"});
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
  EXPECT_EQ(count.get_int(0), 2);
}

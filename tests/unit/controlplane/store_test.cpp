/*
 * Checks the SQL store: rewriting placeholders for PostgreSQL, keeping the migration history
 * across a reopen, and rolling back a failed write.
 */
#include <gtest/gtest.h>

#include "controlplane/store.hpp"
#include "support/temp_env.hpp"

namespace quenza::cp {
namespace {

TEST(ControlPlaneStore, ParametersAreNumberedForPostgres) {
  struct Case {
    std::string sql, want;
  };
  // A bare ? takes the number after the highest so far, as in SQLite, so in "?2, ?, ?1" it becomes
  // $3. Question marks inside strings, quoted names and comments stay.
  const std::vector<Case> cases = {
      {"SELECT a FROM t WHERE b = ?1 AND c = ?2", "SELECT a FROM t WHERE b = $1 AND c = $2"},
      {"INSERT INTO t VALUES (?, ?, ?)", "INSERT INTO t VALUES ($1, $2, $3)"},
      {"SELECT ?2, ?, ?1", "SELECT $2, $3, $1"},
      {"SELECT '?1 it''s ?' || ?1", "SELECT '?1 it''s ?' || $1"},
      {"SELECT \"odd?name\" FROM t -- what? ?3\nWHERE x = ?10", "SELECT \"odd?name\" FROM t -- what? ?3\nWHERE x = $10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(postgres_placeholders(c.sql), c.want);
  }
}

// Reads one integer; -1 stands for NULL, which keeps it apart from a real zero.
std::int64_t count(Store& store, const std::string& sql) {
  return store.read([&](Db& db) {
    auto q = db.prepare(sql);
    q.step();
    return q.get_int(0).value_or(-1);
  });
}

TEST(ControlPlaneStore, MigrationsAreRecordedOnceAndADatabaseFromBeforeTheHistoryKeepsItsVersion) {
  testing::TempDir dir;
  std::int64_t latest = 0;
  {
    Store store(dir.path());
    latest = count(store, "SELECT max(version) FROM schema_history");
    EXPECT_GE(latest, 4);
    // As many rows as the highest version means one row for each migration.
    EXPECT_EQ(count(store, "SELECT count(*) FROM schema_history"), latest);
    store.write([](Db& db) {
      db.prepare("INSERT INTO users (id, email, display_name, segment, created_at) VALUES (?, ?, ?, ?, ?)")
          .bind_all("u1", "a@example.com", "A", "smb", "2026-01-01T00:00:00Z")
          .run();
      // As a database made before the history table: the version in user_version only.
      db.exec("DROP TABLE schema_history");
    });
  }
  // The first store is closed by now. Opening again has to rebuild the history from user_version
  // and leave the existing user alone.
  Store again(dir.path());
  EXPECT_EQ(count(again, "SELECT count(*) FROM schema_history"), latest);
  EXPECT_EQ(count(again, "SELECT count(*) FROM users"), 1);
  // A failing write leaves nothing behind.
  EXPECT_THROW(again.write([](Db& db) {
    db.prepare("INSERT INTO users (id, email, display_name, segment, created_at) VALUES (?, ?, ?, ?, ?)")
        .bind_all("u2", "b@example.com", "B", "smb", "2026-01-01T00:00:00Z")
        .run();
    // The email is already taken by u1, so this insert fails and takes the valid u2 before it
    // along.
    db.prepare("INSERT INTO users (id, email, display_name, segment, created_at) VALUES (?, ?, ?, ?, ?)")
        .bind_all("u3", "a@example.com", "A again", "smb", "2026-01-01T00:00:00Z")
        .run();
  }), sql::SqlError);
  EXPECT_EQ(count(again, "SELECT count(*) FROM users"), 1);
}

}  // namespace
}  // namespace quenza::cp

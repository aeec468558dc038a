/*
 * Runs the schema migrations against real SQLite files and compares the result with the migration
 * list, a stored schema dump and hand-written rows. The fixture gives a test a new database in its
 * own temporary folder. up_to cuts the list at a version, so a test can stop halfway, insert rows
 * as they looked then, and apply the rest. history reads back what the migrator recorded, and
 * scalar turns a one-value query into text for comparison. A test has to call apply_migrations
 * before history, because the table that history reads comes from there.
 */
#include "db/migrations.hpp"

#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "support/schema_dump.hpp"
#include "support/temp_env.hpp"
#include "util/error.hpp"

using namespace quenza;
using quenza::testing::read_file;
using quenza::testing::schema_dump;
using quenza::testing::TempDir;

namespace {

// One recorded migration. The time stamp and duration are kept along with the version so that a
// comparison also notices a row that was written again.
struct HistoryRow {
  std::int64_t version;
  std::string description;
  std::string installed_on;
  std::int64_t success;
  std::string checksum;
  std::int64_t execution_time;
  // Compares all six fields, so two histories are equal only if installed_on and execution_time
  // match as well.
  bool operator==(const HistoryRow&) const = default;
};

// Reads the recorded migrations sorted by version, so that row i can be compared with
// migrations()[i]. The integer columns are dereferenced without a test and must not be NULL, while
// the text columns go through text_or.
std::vector<HistoryRow> history(sql::Connection& c) {
  auto stmt = c.prepare(
      "SELECT version, description, installed_on, success, checksum, execution_time "
      "FROM _quenza_migrations ORDER BY version");
  std::vector<HistoryRow> rows;
  while (stmt.step())
    rows.push_back({*stmt.get_int(0), stmt.text_or(1), stmt.text_or(2), *stmt.get_int(3),
                    stmt.text_or(4), *stmt.get_int(5)});
  return rows;
}

// Returns the first column of the first row as text. A missing row gives "<no row>" and an SQL
// NULL gives "NULL", so an expected value can tell the two apart from an empty string. Later rows
// are ignored.
std::string scalar(sql::Connection& c, const std::string& query) {
  auto stmt = c.prepare(query);
  if (!stmt.step()) return "<no row>";
  return stmt.is_null(0) ? "NULL" : stmt.text_or(0, std::to_string(stmt.get_int(0).value_or(0)));
}

// Returns the leading migrations whose version is at most the given one. The loop stops at the
// first larger version, so the list must be in ascending order. Versions are not indexes: 5 and 6
// do not exist, so up_to(10) holds eight entries, 1 to 4 and 7 to 10. The result is a view into
// the list, not a copy.
std::span<const Migration> up_to(std::int64_t version) {
  auto all = migrations();
  std::size_t n = 0;
  while (n < all.size() && all[n].version <= version) ++n;
  return all.first(n);
}

class Migrations : public ::testing::Test {
 protected:
  // Declared before db, so the folder exists when the database is opened and the connection is
  // closed before the folder object is destroyed.
  TempDir dir;
  sql::Connection db = sql::Connection::open(dir / "quenza.db");
};

}  // namespace

TEST(MigrationList, VersionsAndDescriptions) {
  // The complete list, with the jump from 4 to 7 being part of what is expected. A new migration
  // needs an entry here, and the two history counts of 23 in the tests below must grow with it.
  const std::vector<std::pair<std::int64_t, std::string>> want = {
      {1, "create_initial_tables"},
      {2, "create_kb_tables"},
      {3, "create_rag_chunks"},
      {4, "create_qa_cache"},
      {7, "projects_org_id"},
      {8, "messages_model_label"},
      {9, "create_journal_entries"},
      {10, "create_playbook_assists"},
      {11, "practice_strategies_and_journal_slots"},
      {12, "strategy_sessions_timezone"},
      {13, "strategy_ways_samples_journal_expiration"},
      {14, "conversations_user_id_privacy"},
      {15, "context_intelligence_engine"},
      {16, "knowledge_files_added_by_user"},
      {17, "collab_sync_state"},
      {18, "rag_chunks_project_updated_index"},
      {19, "rag_chunk_changes"},
      {20, "answer_citations"},
      {21, "rag_chunks_project_path_index"},
      {22, "rag_chunks_inserted_without_upsert"},
      {23, "kb_files_by_clone"},
      {24, "citation_lines"},
      {25, "knowledge_files_by_name"},
  };
  std::vector<std::pair<std::int64_t, std::string>> got;
  for (const Migration& m : migrations()) got.emplace_back(m.version, std::string(m.description));
  EXPECT_EQ(got, want);
  // SHA-256 of "abc" (FIPS 180-2 example).
  EXPECT_EQ(migration_checksum("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(Migrations, FreshDatabaseMatchesExpectedSchema) {
  apply_migrations(db);
  std::string got = schema_dump(db);
  std::string want = read_file(quenza::testing::schema_fixture());
  // Compared by hand so that a mismatch prints the whole actual dump, which can be set against the
  // fixture.
  if (got != want) {
    ADD_FAILURE() << "schema differs:\n" << got;
  }
  auto rows = history(db);
  // Must stop the test on a mismatch, since the loop indexes migrations() by row number and extra
  // rows would run past its end.
  ASSERT_EQ(rows.size(), 23u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].version);
    EXPECT_EQ(rows[i].version, migrations()[i].version);
    EXPECT_EQ(rows[i].description, migrations()[i].description);
    EXPECT_EQ(rows[i].success, 1);
    // The stored checksum has to equal one computed afresh from the migration's SQL text.
    EXPECT_EQ(rows[i].checksum, migration_checksum(migrations()[i].sql));
  }
}

TEST_F(Migrations, SecondRunAppliesNothing) {
  apply_migrations(db);
  auto before = history(db);
  apply_migrations(db);
  EXPECT_EQ(history(db), before);
}

// Upgrades in stages, inserting rows at the version where their table exists but later columns do
// not. The final run then has to fill those columns for existing rows.
TEST_F(Migrations, UpgradeFromVersionFourKeepsRowsWithDefaults) {
  apply_migrations(db, up_to(4));
  EXPECT_EQ(applied_versions(db), (std::vector<std::int64_t>{1, 2, 3, 4}));
  // k1's filepath ends with its relative_path and k2's does not. This difference decides the
  // clone_dir expected for each at the end.
  db.exec(
      "INSERT INTO projects (id, name, type) VALUES ('p1', 'One', 'local');"
      "INSERT INTO conversations (id, project_id, title) VALUES ('c1', 'p1', 'T');"
      "INSERT INTO messages (id, conversation_id, role, content) VALUES ('m1', 'c1', 'user', 'hi');"
      "INSERT INTO qa_cache (id, project_id, question, question_norm, question_hash, answer, "
      "knowledge_fingerprint) VALUES ('q1', 'p1', 'Q', 'q', 'h', 'A', 'f');"
      "INSERT INTO kb_files (id, relative_path, filepath) VALUES "
      "('k1', 'a/b.md', '/data/knowledge-repo/org/a/b.md'), ('k2', 'c.md', 'elsewhere.md')");
  // Stops before version 11, so that j1 is written while journal_entries still lacks
  // media_slots_json and strategy_id.
  apply_migrations(db, up_to(10));
  db.exec("INSERT INTO journal_entries (id, project_id, title, entry_date) "
          "VALUES ('j1', 'p1', 'Day', '2026-01-01')");
  apply_migrations(db, up_to(11));
  db.exec("INSERT INTO practice_strategies (id, project_id, name) VALUES ('s1', 'p1', 'S')");
  // Applies what is left, versions 12 to 25, over the rows inserted so far.
  apply_migrations(db);

  struct Case { const char* query; const char* want; };
  // For k1, '/data/knowledge-repo/org/a/b.md' without 'a/b.md' leaves '/data/knowledge-repo/org/'
  // as clone_dir. For k2 nothing can be cut off, and "|c.md" shows that clone_dir is an empty
  // string: joining a NULL with || would make the whole result NULL.
  const Case cases[] = {
      {"SELECT org_id FROM projects WHERE id = 'p1'", "NULL"},
      {"SELECT model_label FROM messages WHERE id = 'm1'", "NULL"},
      {"SELECT media_slots_json FROM journal_entries WHERE id = 'j1'", "[]"},
      {"SELECT strategy_id FROM journal_entries WHERE id = 'j1'", "NULL"},
      {"SELECT timezone FROM practice_strategies WHERE id = 's1'", "Asia/Dubai"},
      {"SELECT sessions_json FROM practice_strategies WHERE id = 's1'", "[]"},
      {"SELECT user_id FROM conversations WHERE id = 'c1'", "NULL"},
      {"SELECT citations_json FROM qa_cache WHERE id = 'q1'", "[]"},
      {"SELECT clone_dir || '|' || relative_path FROM kb_files WHERE id = 'k1'", "/data/knowledge-repo/org/|a/b.md"},
      {"SELECT clone_dir || '|' || relative_path FROM kb_files WHERE id = 'k2'", "|c.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(scalar(db, c.query), c.want);
  }
  EXPECT_EQ(history(db).size(), 23u);
  // The staged upgrade must end in the same schema as a fresh database, which is compared with
  // this same fixture.
  EXPECT_TRUE(schema_dump(db) == read_file(quenza::testing::schema_fixture()));
}

TEST_F(Migrations, UniqueConstraintsAndReferences) {
  apply_migrations(db);
  struct Case { const char* name; const char* first; const char* second; };
  // Each pair uses different ids, so the clash comes from the other columns and not from the
  // primary key. In the cache pair the question and answer differ too, yet the second row is
  // refused because project, normalised question, hash and fingerprint agree.
  const Case duplicates[] = {
      {"context link",
       "INSERT INTO context_links (id, org_id, context_id, artifact_id, created_at, updated_at) "
       "VALUES ('l1', 'o', 'c', 'a', 't', 't')",
       "INSERT INTO context_links (id, org_id, context_id, artifact_id, created_at, updated_at) "
       "VALUES ('l2', 'o', 'c', 'a', 't', 't')"},
      {"qa cache",
       "INSERT INTO qa_cache (id, project_id, question, question_norm, question_hash, answer, "
       "knowledge_fingerprint) VALUES ('q1', 'p', 'Q', 'q', 'h', 'A', 'f')",
       "INSERT INTO qa_cache (id, project_id, question, question_norm, question_hash, answer, "
       "knowledge_fingerprint) VALUES ('q2', 'p', 'Q?', 'q', 'h', 'B', 'f')"},
      {"kb file",
       "INSERT INTO kb_files (id, relative_path, filepath) VALUES ('k1', 'a/b.md', '/x')",
       "INSERT INTO kb_files (id, relative_path, filepath) VALUES ('k2', 'a/b.md', '/y')"},
  };
  for (const Case& c : duplicates) {
    SCOPED_TRACE(c.name);
    db.exec(c.first);
    try {
      db.exec(c.second);
      ADD_FAILURE() << "second insert accepted";
    } catch (const sql::SqlError& e) {
      // SQLite's extended code is 19 + 8 * 256 = 2067. A primary key clash would give 1555
      // instead.
      EXPECT_EQ(e.code(), 2067);  // SQLITE_CONSTRAINT_UNIQUE
    }
  }

  try {
    db.exec("INSERT INTO conversations (id, project_id, title) VALUES ('c0', 'nope', 'T')");
    ADD_FAILURE() << "conversation of an unknown project accepted";
  } catch (const sql::SqlError& e) {
    // 787 is 19 + 3 * 256, the extended code for a foreign key violation, so this also shows that
    // enforcement is switched on for the connection.
    EXPECT_STREQ(e.what(), "error returned from database: (code: 787) FOREIGN KEY constraint failed");
  }
  // A NULL reference is not subject to the foreign key, so a conversation may belong to no
  // project. This row must also survive the delete below.
  db.exec("INSERT INTO conversations (id, project_id, title) VALUES ('c-null', NULL, 'T')");

  // Two parallel sets of rows: p1 is deleted, and p2's rows show that the delete reaches no
  // further.
  db.exec(
      "INSERT INTO projects (id, name, type) VALUES ('p1', 'One', 'local'), ('p2', 'Two', 'local');"
      "INSERT INTO conversations (id, project_id, title) VALUES ('c1', 'p1', 'T'), ('c2', 'p2', 'T');"
      "INSERT INTO messages (id, conversation_id, role, content) VALUES ('m1', 'c1', 'user', 'x'),"
      " ('m2', 'c2', 'user', 'y');"
      "INSERT INTO knowledge_files (id, project_id, filename, filepath) VALUES"
      " ('f1', 'p1', 'a.md', '/a'), ('f2', 'p2', 'b.md', '/b');"
      "INSERT INTO rag_chunks (id, project_id, source, source_path, content) VALUES"
      " ('r1', 'p1', 'memory', '/a', 'text');"
      "INSERT INTO message_citations (message_id, position, source, source_path) VALUES"
      " ('m1', 0, 'memory', 'a.md'), ('m2', 0, 'memory', 'b.md')");
  auto del = db.prepare("DELETE FROM projects WHERE id = 'p1'");
  del.run();
  // The citation of m1 goes through a chain of deletes, from project to conversation to message to
  // citation.
  EXPECT_EQ(scalar(db, "SELECT group_concat(message_id) FROM message_citations"), "m2");
  EXPECT_EQ(scalar(db, "SELECT group_concat(id) FROM conversations ORDER BY id"), "c-null,c2");
  EXPECT_EQ(scalar(db, "SELECT group_concat(id) FROM messages"), "m2");
  EXPECT_EQ(scalar(db, "SELECT group_concat(id) FROM knowledge_files"), "f2");
  // Chunks are not removed along with their project, so r1 stays although p1 is gone.
  EXPECT_EQ(scalar(db, "SELECT group_concat(id) FROM rag_chunks"), "r1");
}

// Puts a database into a state the migrator must refuse, then compares schema and history from
// before and after the attempt. Each case opens its own file, so nothing carries over between
// them.
TEST_F(Migrations, RefusedDatabaseStaysAsItWas) {
  struct Case {
    const char* name;
    // Has to apply at least one migration, because the history is read right after it, before the
    // refused run.
    std::function<void(sql::Connection&)> prepare;
    const char* want;
  };
  const Case cases[] = {
      {"column added outside the history",
       [](sql::Connection& c) {
         // Version 7 is the next one after 4 and adds the same column, so it fails on its first
         // run here. The history must still hold four rows afterwards, with none for the failed
         // migration.
         apply_migrations(c, up_to(4));
         c.exec("ALTER TABLE projects ADD COLUMN org_id TEXT");
       },
       "while executing migration 7 (projects_org_id): error returned from database: "
       "(code: 1) duplicate column name: org_id"},
      {"tampered checksum",
       [](sql::Connection& c) {
         // Leaves 10 to 25 pending. The changed checksum of version 8 must stop the run with none
         // of them left applied.
         apply_migrations(c, up_to(9));
         c.exec("UPDATE _quenza_migrations SET checksum = 'x' WHERE version = 8");
       },
       "migration 8 was previously applied but has been modified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    auto conn = sql::Connection::open(fresh / "quenza.db");
    c.prepare(conn);
    auto schema = schema_dump(conn);
    auto rows = history(conn);
    try {
      apply_migrations(conn);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
    EXPECT_EQ(schema_dump(conn), schema);
    EXPECT_EQ(history(conn), rows);
  }
}

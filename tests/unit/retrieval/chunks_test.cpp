/*
 * Checks reading a project's chunk rows from the database and the per-project count that tells
 * whether those rows have changed. Each test gets a fresh environment, writes to the table with
 * plain SQL, and then reads through the code under test. Rows are fetched through the pool, while
 * the count is read on the environment's own connection.
 */
#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "retrieval/chunks.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"

namespace quenza {
namespace {

using testing::KnowledgeEnv;
using testing::run_sync;

TEST(FetchProjectChunks, ReadsOnlyTheProjectsRowsWithNullsAsEmpty) {
  KnowledgeEnv env;
  // Row b has a NULL heading and embedding, c belongs to another project, and d stores its
  // embedding as a blob where text is expected.
  env.exec(
      "INSERT INTO rag_chunks (id, project_id, source, source_path, heading, content, embedding_json)"
      " VALUES ('a', 'p1', 'memory', 'notes.md', 'Setup', 'body', '[1.0]'),"
      "        ('b', 'p1', 'code', 'src/x.rs', NULL, 'fn x', NULL),"
      "        ('c', 'p2', 'memory', 'other.md', 'H', 'other', NULL),"
      "        ('d', 'p1', 'memory', 'n.md', 'H', 'c', X'5B5D')");
  DbPool pool = run_sync(get_pool(env.app()));
  auto rows = run_sync(fetch_project_chunks(pool, "p1"));
  ASSERT_EQ(rows.size(), 3u);
  // The fetch promises no order, so the rows are sorted by path to give them fixed places: n.md,
  // notes.md, src/x.rs.
  std::sort(rows.begin(), rows.end(),
            [](const RagChunkRow& a, const RagChunkRow& b) { return a.source_path < b.source_path; });
  EXPECT_EQ(rows[0].source_path, "n.md");
  // A blob in the embedding column reads as no embedding and does not fail the whole fetch.
  EXPECT_EQ(rows[0].embedding_json, std::nullopt);
  EXPECT_EQ(rows[1].source, "memory");
  EXPECT_EQ(rows[1].heading, "Setup");
  EXPECT_EQ(rows[1].content, "body");
  EXPECT_EQ(rows[1].embedding_json, "[1.0]");
  EXPECT_EQ(rows[2].source, "code");
  // A NULL heading becomes an empty string, while a NULL embedding stays absent.
  EXPECT_EQ(rows[2].heading, "");
  EXPECT_EQ(rows[2].embedding_json, std::nullopt);
}

TEST(FetchProjectChunks, FailureCarriesTheDatabaseText) {
  KnowledgeEnv env;
  // Dropped before the pool is opened, so the error also shows that opening the pool does not
  // bring the table back.
  env.exec("DROP TABLE rag_chunks");
  DbPool pool = run_sync(get_pool(env.app()));
  try {
    run_sync(fetch_project_chunks(pool, "p1"));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "error returned from database: (code: 1) no such table: rag_chunks");
  }
}

// Every statement that writes a project's rows raises its count, whoever
// runs it; other projects' counts stay.
TEST(ProjectChunkChanges, EveryWriteOfTheProjectsRowsCounts) {
  KnowledgeEnv env;
  auto changes = [&](const std::string& project) { return project_chunk_changes(env.db(), project); };
  // A project that never had rows counts as 0, not as an error.
  EXPECT_EQ(changes("p1"), 0);
  struct Case {
    const char* sql;
    // Running totals after the statement, not what it adds.
    std::int64_t p1, p2;
  };
  // The cases build on each other, so their order matters. Moving row b from p1 to p2 raises both
  // counts, a row with a NULL project raises neither, and a statement that touches no row, such as
  // the second DELETE or an ignored duplicate, changes nothing. Replacing a row adds one, not two.
  const Case cases[] = {
      {"INSERT INTO rag_chunks (id, project_id, source, source_path, content) VALUES "
       "('a', 'p1', 'memory', 'a.md', 'x'), ('b', 'p1', 'memory', 'b.md', 'y')",
       2, 0},
      {"UPDATE rag_chunks SET content = 'z' WHERE id = 'a'", 3, 0},
      // A replaced row is deleted and inserted; the count only grows.
      {"INSERT OR REPLACE INTO rag_chunks (id, project_id, source, source_path, content) "
       "VALUES ('b', 'p1', 'memory', 'b.md', 'w')",
       4, 0},
      {"UPDATE rag_chunks SET project_id = 'p2' WHERE id = 'b'", 5, 1},
      {"INSERT INTO rag_chunks (id, project_id, source, source_path, content) "
       "VALUES ('n', NULL, 'company_kb', 'n.md', 'v')",
       5, 1},
      {"DELETE FROM rag_chunks", 6, 2},
      {"DELETE FROM rag_chunks", 6, 2},
      // Whatever conflict clause the inserting statement carries.
      {"INSERT OR FAIL INTO rag_chunks (id, project_id, source, source_path, content) VALUES "
       "('c', 'p1', 'memory', 'c.md', 'x'), ('d', 'p1', 'memory', 'd.md', 'y')",
       8, 2},
      {"INSERT OR IGNORE INTO rag_chunks (id, project_id, source, source_path, content) "
       "VALUES ('c', 'p1', 'memory', 'c.md', 'u')",
       8, 2},
      {"INSERT OR IGNORE INTO rag_chunks (id, project_id, source, source_path, content) "
       "VALUES ('e', 'p2', 'memory', 'e.md', 'u')",
       8, 3},
      {"INSERT OR REPLACE INTO rag_chunks (id, project_id, source, source_path, content) "
       "VALUES ('c', 'p1', 'memory', 'c.md', 'v')",
       9, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    env.exec(c.sql);
    EXPECT_EQ(changes("p1"), c.p1);
    EXPECT_EQ(changes("p2"), c.p2);
  }
}

}  // namespace
}  // namespace quenza

/*
 * Runs the index commands against a test database and folders on disk, and checks the replies, the
 * rows left in rag_chunks and the cached answers. The helpers insert chunks and answers directly
 * by SQL, so counting and cache clearing can be tested without a prior rebuild. Memory notes go
 * into the project's default folder, while m_src becomes the code folder only once a test writes
 * it to local_path. The last two tests rebuild under concurrency: two rebuilds at once, and files
 * that change while they are read.
 */
#include <future>

#include <gtest/gtest.h>

#include "retrieval/rag.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/link_flip.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::KnowledgeEnv;
using testing::run_sync;
using testing::TempDir;
using testing::write_file;

class Rebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    m_env.add_project("p1");
  }
  // Ids are the source name and a counter from 0, so call this once per source in a test.
  void add_chunks(const char* source, int n) {
    for (int i = 0; i < n; ++i)
      m_env.exec(std::string("INSERT INTO rag_chunks (id, project_id, source, source_path, content) VALUES ('") +
                 source + std::to_string(i) + "', 'p1', '" + source + "', 'x', 'c')");
  }
  // The hash is built from the id, so answers with the same question text still differ.
  void add_cached_answer(const std::string& id, const std::string& project) {
    m_env.exec("INSERT INTO qa_cache (id, project_id, question, question_norm, question_hash, answer, "
               "knowledge_fingerprint) VALUES ('" + id + "', '" + project + "', 'q', 'q', 'h" + id + "', 'a', 'f')");
  }
  Json args() { return Json{{"projectId", "p1"}}; }

  KnowledgeEnv m_env;
  TempDir m_src;
};

TEST_F(Rebuild, StatusCountsBySource) {
  EXPECT_EQ(m_env.ok("get_rag_status", args()).dump(),
            R"({"chunkCount":0,"projectChunks":0,"companyKbChunks":0,"codeChunks":0,"message":"No RAG chunks yet. Run analysis or reindex."})");
  add_chunks("memory", 3);
  add_chunks("code", 5);
  EXPECT_EQ(m_env.ok("get_rag_status", args()).dump(),
            R"({"chunkCount":8,"projectChunks":3,"companyKbChunks":0,"codeChunks":5,"message":"8 chunk(s) indexed (3 memory, 0 company KB, 5 code)."})");
}

TEST_F(Rebuild, ReindexAllThreeSourcesAndEmptiesTheCache) {
  // Two headings give two memory chunks.
  write_file(m_env.default_memory_dir("p1") / "notes.md", "# A\none\n# B\ntwo");
  // The folder name has to match the id of the active organisation set below, and the project's
  // metadata selects "team" inside it.
  fs::path clone = m_env.home().app_data_dir() / "knowledge-repo" / "org1";
  write_file(clone / "team" / "guide.md", "guide");
  write_file(m_src / "src" / "main.rs", "use x;\nfn main() {}\n");
  m_env.exec("UPDATE projects SET metadata = '{\"kbFolderPath\":\"team\"}' WHERE id = 'p1'");
  auto st = m_env.db().prepare("UPDATE projects SET local_path = ?1 WHERE id = 'p1'");
  // Binding the path avoids any quoting trouble with the temporary folder's name.
  st.bind_all(m_src.path().string());
  st.run();
  m_env.set_org(ActiveOrg{"org1", "it", "u1", "owner"});
  add_cached_answer("a", "p1");
  add_cached_answer("b", "p2");

  // The total is 2 + 1 + 2 = 5, one term per source.
  EXPECT_EQ(m_env.ok("reindex_rag", args()).dump(),
            R"({"chunkCount":5,"projectChunks":2,"companyKbChunks":1,"codeChunks":2,"message":"RAG index ready: 2 memory, 1 company KB, 2 code chunk(s)."})");
  // Only the answers of the rebuilt project go; the one of p2 stays.
  EXPECT_EQ(m_env.column("SELECT id FROM qa_cache"), std::vector<std::string>{"b"});
}

TEST_F(Rebuild, NothingToIndexGivesZerosAndStillEmptiesTheCache) {
  // With no organisation set the rebuild leaves these rows alone. chunkCount therefore reports the
  // 2 rows in the table, while the other counts give what this run indexed.
  add_chunks("company_kb", 2);
  add_cached_answer("a", "p1");
  EXPECT_EQ(m_env.ok("reindex_rag", args()).dump(),
            R"({"chunkCount":2,"projectChunks":0,"companyKbChunks":0,"codeChunks":0,"message":"RAG index ready: 0 memory, 0 company KB, 0 code chunk(s)."})");
  EXPECT_EQ(m_env.count("SELECT COUNT(*) FROM qa_cache"), 0);
}

TEST_F(Rebuild, ProjectOfAnotherOrganisationIsRefused) {
  m_env.exec("UPDATE projects SET org_id = 'other' WHERE id = 'p1'");
  m_env.set_org(ActiveOrg{"mine", "it", "u1", "owner"});
  for (const char* command : {"get_rag_status", "reindex_rag"}) {
    SCOPED_TRACE(command);
    // The same message as for a project that does not exist, so the reply does not reveal that the
    // id is in use.
    EXPECT_EQ(m_env.call(command, args()).error, "Project not found");
  }
}

// An id no project has gets no folder, rows or cache of its own.
TEST_F(Rebuild, AProjectThatDoesNotExistIsRefused) {
  for (const char* command : {"get_rag_status", "reindex_rag", "get_qa_cache_stats", "clear_qa_cache", "list_qa_cache"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(m_env.call(command, Json{{"projectId", "nonexistent-project"}}).error, "Project not found");
  }
  // The refusal has to come before any project folder is created.
  EXPECT_FALSE(fs::exists(m_env.home().app_data_dir() / "projects" / "nonexistent-project"));
}

TEST_F(Rebuild, ConcurrentRebuildsEndWithTheRowsOfOne) {
  // Each file yields two chunks, so one complete rebuild leaves 80 rows; two that mixed their
  // deletes and inserts could leave more.
  for (int i = 0; i < 40; ++i)
    write_file(m_env.default_memory_dir("p1") / ("n" + std::to_string(i) + ".md"), "# H\n" + std::string(2000, 'x'));
  auto rebuild = [this] { return m_env.call("reindex_rag", args()); };
  // Without the explicit launch policy the calls could be deferred and run one after the other in
  // get().
  auto one = std::async(std::launch::async, rebuild);
  auto two = std::async(std::launch::async, rebuild);
  EXPECT_TRUE(one.get().ok);
  EXPECT_TRUE(two.get().ok);
  EXPECT_EQ(m_env.count("SELECT COUNT(*) FROM rag_chunks WHERE project_id = 'p1'"), 80);
}

// A file of the memory folder and one of the local folder flip, by rename,
// between a plain file and a link to a file outside while the index is
// rebuilt: whichever a read meets, nothing from outside lands in a chunk. A
// link that stays inside its folder is still read.
TEST_F(Rebuild, ALinkSwappedInDuringTheReadNeverLeadsOut) {
  TempDir outside;
  write_file(outside / "secret.md", "# Secret\nOUTSIDE-SECRET-TEXT\n");
  const fs::path memory = m_env.default_memory_dir("p1");
  write_file(memory / "sub" / "kept.md", "# Kept\nkept inside\n");
  // The target is relative to the link's own folder, so it resolves inside the memory folder.
  fs::create_symlink("sub/kept.md", memory / "inside.md");
  auto st = m_env.db().prepare("UPDATE projects SET local_path = ?1 WHERE id = 'p1'");
  st.bind_all(m_src.path().string());
  st.run();
  // The folder has to exist before the flipper starts to place main.rs in it.
  fs::create_directories(m_src / "src");
  // Declared after the outside folder, so it is destroyed before the folder its links point to.
  testing::LinkFlipper flipper({memory / "notes.md", m_src / "src" / "main.rs"}, outside / "secret.md",
                               "# Plain\nplain text\n");
  // Repeated because a single rebuild may meet just one of the two states.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(m_env.call("reindex_rag", args()).ok);
    EXPECT_EQ(m_env.count("SELECT COUNT(*) FROM rag_chunks WHERE content LIKE '%OUTSIDE-SECRET%'"), 0);
    // Exactly one row shows both that the inner link is read and that each rebuild replaces the
    // rows of the last.
    EXPECT_EQ(m_env.count("SELECT COUNT(*) FROM rag_chunks WHERE source_path = 'inside.md'"), 1);
  }
  // Without at least one round the checks above would have passed with nothing being swapped.
  EXPECT_GT(flipper.rounds(), 0);
}

}  // namespace
}  // namespace quenza

// The knowledge-file rows of a project's memory folder.
#include "knowledge/file_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "knowledge/knowledge.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/temp_env.hpp"
#include "workspace/projects.hpp"

namespace quenza {
namespace {

using testing::run_sync;
using Names = std::vector<std::string>;

// googletest builds a new fixture for each test, so every test starts with its own environment and
// a project p1. Sorting in the query makes comparisons independent of the order in which the
// folder is read.
class KnowledgeFileIndex : public ::testing::Test {
 protected:
  void SetUp() override { env.add_project("p1"); }
  Names rows() { return env.column("SELECT filename FROM knowledge_files WHERE project_id = 'p1' ORDER BY filename"); }

  testing::KnowledgeEnv env;
};

TEST_F(KnowledgeFileIndex, IndexTakesTopLevelMarkdownOnly) {
  testing::TempDir memory;
  testing::write_file(memory / "a.md", "one two\nthree");
  testing::write_file(memory / "b.txt", "not markdown");
  testing::write_file(memory / "c.MD", "upper case");
  testing::write_file(memory / "d" / "e.md", "nested");
  testing::write_file(memory / ".md", "no name");
  testing::write_file(memory / "blank.md", " \n\t ");
  std::filesystem::create_directories(memory / "x.md");
  run_sync(index_knowledge_files(env.app(), "p1", memory.path()));
  // Matching is by exact `.md` ending with something before it, so `c.MD` and `.md` are left out.
  // A folder named `x.md` is taken, with zero words, although list_knowledge_files skips such
  // folders.
  EXPECT_EQ(rows(), (Names{"a.md", "blank.md", "x.md"}));
  // SQL gives 1 for a true comparison, so `3 1` means three words and the expected path.
  EXPECT_EQ(env.column("SELECT word_count || ' ' || (filepath = '" + (memory / "a.md").string() +
                       "') FROM knowledge_files WHERE filename = 'a.md'"),
            Names{"3 1"});
  EXPECT_EQ(env.column("SELECT word_count || '' FROM knowledge_files WHERE filename IN ('blank.md', 'x.md')"),
            (Names{"0", "0"}));
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM knowledge_files WHERE category IS NULL AND added_by_user_id IS NULL"),
            3);

  // Indexing replaces the rows instead of updating them: no id survives a second run over an
  // unchanged folder.
  Names ids_before = env.column("SELECT id FROM knowledge_files ORDER BY id");
  run_sync(index_knowledge_files(env.app(), "p1", memory.path()));
  Names ids_after = env.column("SELECT id FROM knowledge_files ORDER BY id");
  EXPECT_EQ(ids_after.size(), 3u);
  for (const auto& id : ids_after) EXPECT_EQ(std::count(ids_before.begin(), ids_before.end(), id), 0);

  // A missing folder is treated as an empty one, so the run succeeds and clears the project's
  // rows.
  run_sync(index_knowledge_files(env.app(), "p1", memory / "missing"));
  EXPECT_EQ(rows(), Names{});
}

TEST_F(KnowledgeFileIndex, TheFilesOfARunAreTheMembersWhoRanIt) {
  testing::TempDir memory;
  for (const char* name : {"README.md", "ARCHITECTURE.md", "code-map.md"}) testing::write_file(memory / name, "text");
  testing::write_file(memory / "note.md", "a colleague's note");
  // Has to exist before the run: indexing keeps u2 as the owner of a file already on record, and
  // credits the newly found files to the active member.
  env.exec(
      "INSERT INTO knowledge_files (id, project_id, filename, filepath, word_count, updated_at, added_by_user_id) "
      "VALUES ('n1', 'p1', 'note.md', '" + (memory / "note.md").string() + "', 4, 'then', 'u2')");
  // A plain member of an `smb` organisation is shown only their own files, which is why note.md is
  // missing from the listing below.
  set_active_org(env.app(), "org1", "smb", "u1", "member");
  run_sync(index_knowledge_files(env.app(), "p1", memory.path()));
  EXPECT_EQ(env.column("SELECT filename || ' ' || added_by_user_id FROM knowledge_files ORDER BY filename"),
            (Names{"ARCHITECTURE.md u1", "README.md u1", "code-map.md u1", "note.md u2"}));

  // The member who ran the analysis is shown every document it wrote.
  Names listed;
  for (const auto& f : run_sync(list_knowledge_files(env.app(), "p1"))) listed.push_back(f.filename);
  EXPECT_EQ(listed, (Names{"ARCHITECTURE.md", "README.md", "code-map.md"}));
  clear_active_org(env.app());
}

TEST_F(KnowledgeFileIndex, AFailingInsertKeepsTheEarlierRows) {
  testing::TempDir memory;
  testing::write_file(memory / "a.md", "alpha");
  run_sync(index_knowledge_files(env.app(), "p1", memory.path()));
  testing::write_file(memory / "b.md", "beta");
  // Refuses b.md alone, so the run fails part-way, with the replacement of a.md's row belonging to
  // the same run.
  env.exec(
      "CREATE TRIGGER refuse_b BEFORE INSERT ON knowledge_files WHEN NEW.filename = 'b.md' "
      "BEGIN SELECT RAISE(ABORT, 'b.md refused'); END");
  try {
    run_sync(index_knowledge_files(env.app(), "p1", memory.path()));
    FAIL() << "the insert should fail";
  } catch (const Error& e) {
    // 1811 is SQLite's extended code for a constraint raised by a trigger.
    EXPECT_EQ(std::string(e.what()), "error returned from database: (code: 1811) b.md refused");
  }
  // The failed run has to be undone as a whole: a.md is still on record and b.md is not.
  EXPECT_EQ(rows(), Names{"a.md"});
}

}  // namespace
}  // namespace quenza

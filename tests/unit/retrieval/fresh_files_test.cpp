/*
 * Checks the context built from a project's most recently imported files: a fixed header, then one
 * section per file found, with a matching citation for each. A test writes files to the memory
 * directory and names the imports through fresh(), or stores rows and records no import, in which
 * case the stored paths decide which files are taken. The expected context is put together from
 * kHeader and section() and compared whole, so a change in spacing or order fails too.
 */
#include <gtest/gtest.h>

#include "retrieval/rag.hpp"
#include "retrieval/rank_index.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::KnowledgeEnv;
using testing::run_sync;
using testing::write_file;

// The dash takes three bytes in UTF-8, so the size of 75 checked below is for 73 characters.
constexpr std::string_view kHeader = "# Freshly imported files (verbatim \xE2\x80\x94 quote from these for extract/copy)\n\n";

class FreshFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    m_env.app().manage(std::make_shared<RecentImportsState>());
    m_env.add_project("p1");
  }
  fs::path memory() { return m_env.default_memory_dir("p1"); }
  RagRetrieval fresh(const std::vector<std::string>& recent) {
    // Names recorded by an earlier call in the same test would otherwise still count.
    m_env.app().state<RecentImportsState>().by_project.clear();
    // Names recorded later rank first, so the list is handed over in reverse. For a, b, c, d it
    // passes d, c, b, a, and the code under test then starts with a.
    record_recent_imports(m_env.app(), "p1", std::vector<std::string>(recent.rbegin(), recent.rend()));
    return run_sync(load_forced_recent_context(m_env.app(), "p1"));
  }
  // The closing rule follows each section, the last one included.
  static std::string section(const std::string& path, const std::string& text) {
    return "## " + path + "\n\n" + text + "\n\n---\n\n";
  }
  // Checks the fields that are the same for every fresh import along the way and returns only the
  // paths, in citation order.
  std::vector<std::string> cited(const RagRetrieval& r) {
    std::vector<std::string> out;
    for (const auto& c : r.citations) {
      EXPECT_EQ(c.source, "memory");
      EXPECT_EQ(c.heading, "Fresh import");
      EXPECT_EQ(c.score, 99.0);
      out.push_back(c.source_path);
    }
    return out;
  }

  KnowledgeEnv m_env;
};

TEST_F(FreshFiles, FindsTheFileByNameStemOrScan) {
  EXPECT_EQ(kHeader.size(), 75u);
  write_file(memory() / "Q3 Plan.md", "quarter plan");
  // The import was a PDF, but the stored file with the same stem is the one found and cited.
  auto q3 = fresh({"Q3 Plan.pdf"});
  EXPECT_EQ(q3.context, std::string(kHeader) + section("Q3 Plan.md", "quarter plan"));
  EXPECT_EQ(cited(q3), std::vector<std::string>{"Q3 Plan.md"});

  write_file(memory() / "README.MD", "read me");
  // The names differ only in case, and the heading shows the spelling on disk, not the recorded
  // one.
  EXPECT_EQ(fresh({"readme.md"}).context, std::string(kHeader) + section("README.MD", "read me"));
}

TEST_F(FreshFiles, StemFoundInAnotherName) {
  write_file(memory() / "readme-notes.md", "> Imported from PDF: `docs/readme.pdf`\nnotes");
  auto r = fresh({"readme.md"});
  // The path quoted in the file's "Imported from PDF" line replaces the file's own name in the
  // heading and the citation, while the line itself stays in the text.
  EXPECT_EQ(r.context, std::string(kHeader) + section("docs/readme.pdf", "> Imported from PDF: `docs/readme.pdf`\nnotes"));
  EXPECT_EQ(cited(r), std::vector<std::string>{"docs/readme.pdf"});
}

TEST_F(FreshFiles, FirstThreeNamesOnlyBlankAndMissingLeftOut) {
  write_file(memory() / "b.md", "bee");
  write_file(memory() / "c.md", "sea");
  write_file(memory() / "d.md", "dee");
  // A missing file still uses up one of the three places: a.md is not there, b.md and c.md are
  // found, and d.md is not reached.
  auto r = fresh({"a.md", "b.md", "c.md", "d.md"});
  EXPECT_EQ(r.context, std::string(kHeader) + section("b.md", "bee") + section("c.md", "sea"));
  EXPECT_EQ(cited(r), (std::vector<std::string>{"b.md", "c.md"}));

  write_file(memory() / "blank.md", " \n\t ");
  auto none = fresh({"blank.md", "gone.md"});
  // With no section to show, the header is left out as well.
  EXPECT_EQ(none.context, "");
  EXPECT_TRUE(none.citations.empty());
}

TEST_F(FreshFiles, ExcerptCountsCharacters) {
  std::string text;
  // One-byte and two-byte characters alternate, so 12000 characters take 18000 bytes. A cut at
  // 12000 bytes would keep only 8000 characters and fail.
  for (int i = 0; i < 20000; ++i) text += i % 2 ? "\xC3\xA9" : "a";
  write_file(memory() / "long.md", text);
  auto r = fresh({"long.md"});
  std::string want(text::take_chars(text, 12000));
  EXPECT_EQ(r.context, std::string(kHeader) + section("long.md", want));
}

TEST_F(FreshFiles, StoredPathsWithoutAPlainNameAreSkipped) {
  write_file(memory() / "notes.md", "notes");
  write_file(memory().parent_path() / "x", "outside");
  for (const char* path : {"/x/..", "..", ""})
    m_env.db()
        .prepare("INSERT INTO rag_chunks (id, project_id, source, source_path, content) VALUES ($1, 'p1', 'memory', $2, 'c')")
        .bind_all(std::string("id") + path, path)
        .run();
  // Called directly and not through fresh(), so that no import is recorded and the stored paths
  // are used.
  auto r = run_sync(load_forced_recent_context(m_env.app(), "p1"));
  EXPECT_EQ(r.context, "");
  EXPECT_TRUE(r.citations.empty());
  EXPECT_FALSE(is_plain_file_name("a/b"));
  // The explicit length keeps the zero byte in the view; built from the bare literal, it would end
  // after the a.
  EXPECT_FALSE(is_plain_file_name(std::string_view("a\0b", 3)));
  EXPECT_TRUE(is_plain_file_name("a b.md"));
}

// With no import recorded, the newest stored files are the fresh ones, also
// when the ranking index kept for the project was built before they came.
TEST_F(FreshFiles, TheNewestStoredFilesAfterTheKeptIndex) {
  m_env.app().manage(std::make_shared<RetrievalIndexState>());
  write_file(memory() / "old.md", "old notes");
  write_file(memory() / "new.md", "new notes");
  // The path serves as the row's id too, so each path can be stored once per test.
  auto store = [&](const char* path, const char* at) {
    m_env.db()
        .prepare("INSERT INTO rag_chunks (id, project_id, source, source_path, content, updated_at) "
                 "VALUES ($1, 'p1', 'memory', $1, 'c', $2)")
        .bind_all(std::string(path), std::string(at))
        .run();
  };
  store("old.md", "2026-01-01T00:00:00+00:00");
  // This first call comes before new.md is stored, so the second one must not answer from what was
  // known then. The newer updated_at puts new.md first.
  EXPECT_EQ(cited(run_sync(load_forced_recent_context(m_env.app(), "p1"))), (std::vector<std::string>{"old.md"}));
  store("new.md", "2026-01-02T00:00:00+00:00");
  EXPECT_EQ(cited(run_sync(load_forced_recent_context(m_env.app(), "p1"))),
            (std::vector<std::string>{"new.md", "old.md"}));
}

}  // namespace
}  // namespace quenza

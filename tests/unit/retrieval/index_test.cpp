/*
 * Checks how Markdown files become rows of rag_chunks: cutting a text into chunks, choosing the
 * files a folder yields, and the two indexing steps that write the table. The first tests call the
 * chunking, path and folder functions directly on strings and temporary folders. The ChunkIndex
 * tests prepare files, project metadata and an active organisation in one environment, run a step
 * and read the rows back with SQL. A step that returns 0 may have emptied the rows or left them
 * alone, so the rows are checked along with the number.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "retrieval/chunks.hpp"
#include "retrieval/rag.hpp"
#include "support/async.hpp"
#include "support/deep_chain.hpp"
#include "support/command_env.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"
#include "workspace/projects.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::DeepChain;
using testing::KnowledgeEnv;
using testing::run_sync;
using testing::TempDir;
using testing::write_file;

// Folds index, heading and content of the drafts into one string, so a single comparison covers
// count, order and text. No drafts give an empty string.
std::string heading_and_content(const std::vector<ChunkDraft>& drafts) {
  std::string out;
  for (const ChunkDraft& d : drafts)
    out += std::to_string(d.chunk_index) + "[" + d.heading + "]" + d.content + "|";
  return out;
}

// Windows hold 1200 characters and start 1000 apart, so neighbours share 200. For 2500 characters
// the starts are 0, 1000 and 2000, and the last window holds the remaining 500.
TEST(ChunkMarkdown, WindowsOverALongParagraph) {
  std::string text;
  for (int i = 0; i < 2500; ++i) text.push_back(static_cast<char>('a' + i % 26));
  auto drafts = chunk_markdown("memory", "notes.md", text);
  ASSERT_EQ(drafts.size(), 3u);
  const std::pair<std::size_t, std::size_t> spans[] = {{0, 1200}, {1000, 1200}, {2000, 500}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(drafts[i].chunk_index, static_cast<std::int64_t>(i));
    EXPECT_EQ(drafts[i].content, text.substr(spans[i].first, spans[i].second));
    EXPECT_EQ(drafts[i].heading, "notes.md");
    EXPECT_EQ(drafts[i].source, "memory");
    EXPECT_EQ(drafts[i].source_path, "notes.md");
    EXPECT_EQ(drafts[i].content_hash, content_hash(drafts[i].content));
  }
}

TEST(ChunkMarkdown, HeadingsAndEmptyTexts) {
  // Text without a heading takes the file's basename, while a heading line without words, the ###
  // case, gives the whole path. Blank sections are dropped before numbering, so C gets index 0
  // after the empty A and B. A hash line inside a code fence still starts a section; the indented
  // hash does not.
  const std::pair<const char*, const char*> cases[] = {
      {"intro\n## Setup\nrun it\n", "0[a.md]intro|1[Setup]run it|"},
      {"#Word\nbody", "0[Word]body|"},
      {"###\r\nbody\r\n", "0[dir/a.md]body|"},
      {"  # not a heading\n", "0[a.md]# not a heading|"},
      {"# A\n\n# B\n  \n# C\nc", "0[C]c|"},
      {"```\n# comment\nx\n```", "0[a.md]```|1[comment]x\n```|"},
      {"", ""},
      {" \n\t\n", ""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(heading_and_content(chunk_markdown("memory", "dir/a.md", text)), expected);
  }
}

TEST(ChunkMarkdown, EachChunkKnowsTheLinesOfItsFile) {
  std::string text = "# Guide\n\nintro line\n## Deploys\n\n\nstep one\nstep two\n# Empty\n  \n# Last\ntail";
  std::string got;
  for (const ChunkDraft& d : chunk_markdown("memory", "g.md", text))
    got += d.heading + ":" + std::to_string(d.start_line) + "-" + std::to_string(d.end_line) + "|";
  EXPECT_EQ(got, "Guide:3-3|Deploys:7-8|Last:12-12|");

  // A long section in parts of about a window each, each with its lines.
  std::string long_text = "# Long\n";
  for (int i = 0; i < 100; ++i) long_text += std::string(29, static_cast<char>('a' + i % 26)) + "\n";
  auto drafts = chunk_markdown("memory", "l.md", long_text);
  ASSERT_EQ(drafts.size(), 3u);
  const std::pair<std::int64_t, std::int64_t> lines[] = {{2, 41}, {42, 81}, {82, 101}};
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(drafts[i].start_line, lines[i].first);
    EXPECT_EQ(drafts[i].end_line, lines[i].second);
  }
}

TEST(ChunkMarkdown, WindowsNeverCutACharacter) {
  std::string text;
  // Each é takes two bytes. Counted in characters, 1300 give windows of 1200 and, from 1000 on,
  // 300; counted in bytes, the 2600 would need a third window.
  for (int i = 0; i < 1300; ++i) text += "é";
  auto drafts = chunk_markdown("memory", "n.md", text);
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(text::char_count(drafts[0].content), 1200u);
  EXPECT_EQ(text::char_count(drafts[1].content), 300u);
  EXPECT_TRUE(text::is_valid_utf8(drafts[1].content));
}

TEST(PathHelpers, BasenameAndCitationSourcePath) {
  EXPECT_EQ(path_basename("notes/a.md"), "a.md");
  EXPECT_EQ(path_basename("docs/"), "docs");
  EXPECT_EQ(path_basename(""), "");
  // A path ending in .. comes back whole, and a byte that is not UTF-8 turns into the replacement
  // character U+FFFD.
  EXPECT_EQ(path_basename("a/.."), "a/..");
  EXPECT_EQ(path_basename("x/\xff.md"), "\xef\xbf\xbd.md");

  const std::string note = "> Imported from Word: `/tmp/Plan.docx`";
  auto with_note_on = [&](int line) {
    std::string text;
    for (int i = 1; i < line; ++i) text += "line\n";
    return text + note + "\nrest";
  };
  EXPECT_EQ(citation_source_path("plan.md", with_note_on(3)), "/tmp/Plan.docx");
  EXPECT_EQ(citation_source_path("plan.md", with_note_on(12)), "/tmp/Plan.docx");
  EXPECT_EQ(citation_source_path("plan.md", with_note_on(13)), "plan.md");
  // The first note has no closing backtick and the second quotes just spaces, so the search goes
  // on to the third, whose path is trimmed. Matching ignores case.
  EXPECT_EQ(citation_source_path("plan.md", "> IMPORTED FROM: `one\n>> imported from x: `  `\n> Imported from PDF: ` a.pdf `"),
            "a.pdf");
}

TEST(CollectMdFiles, ExtensionsLinksAndIgnoredFolders) {
  TempDir dir;
  fs::path root = dir / "mem";
  for (const char* name : {"a.md", "b.markdown", "README.MD", ".md", "c.txt", "sub/d.md", "node_modules/e.md",
                           "build/f.md"})
    write_file(root / name, "x");
  write_file(dir / "outside" / "g.md", "x");
  fs::create_directory_symlink(dir / "outside", root / "linked-folder");
  // A link counts only when it stays inside the folder: one leading out may
  // name a private file of whoever indexes it.
  fs::create_symlink(dir / "outside" / "g.md", root / "linked.md");
  fs::create_symlink("../outside/g.md", root / "climbing.md");
  fs::create_symlink("sub/d.md", root / "inside.md");
  fs::create_directory(root / "folder.md");
  // A repository of its own inside the folder (an organisation's clone inside
  // the knowledge folder used without one) is not the folder's.
  write_file(root / "other" / ".git" / "HEAD", "ref: refs/heads/main\n");
  write_file(root / "other" / "h.md", "x");
  DeepChain chain(root, 25);
  std::vector<std::string> found;
  for (const fs::path& p : collect_md_files(root)) found.push_back(p.lexically_relative(root).string());
  // Directory iteration has no defined order, so the paths are sorted before comparing.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"a.md", "b.markdown", "inside.md", "sub/d.md"}));
  // A nested repository is refused as the company folder as well, not just passed over while
  // walking its parent.
  EXPECT_EQ(company_kb_dir(root, "other"), std::nullopt);
  EXPECT_EQ(company_kb_dir(root, "sub"), root / "sub");
  // The folder walked is the root: a link of it reaching beside it counts not.
  fs::create_symlink("../a.md", root / "sub" / "up.md");
  EXPECT_EQ(collect_md_files(root / "sub"), std::vector<fs::path>{root / "sub" / "d.md"});
  EXPECT_TRUE(collect_md_files(dir / "missing").empty());
  // The ignored names apply to the starting folder too: build yields nothing even when it is the
  // folder asked for.
  write_file(dir / "build" / "x.md", "x");
  EXPECT_TRUE(collect_md_files(dir / "build").empty());
  EXPECT_TRUE(walk_skipping_ignored(dir / "dist").empty());
}

// The helpers are bound to project p1, which SetUp adds first. memory() and clone() are where the
// two steps look for files, so tests write there before running a step.
class ChunkIndex : public ::testing::Test {
 protected:
  void SetUp() override { m_env.add_project("p1"); }
  fs::path memory() { return m_env.default_memory_dir("p1"); }
  // The organisation id org.1 given by sign_in becomes the folder name org_1.
  fs::path clone() { return m_env.home().app_data_dir() / "knowledge-repo" / "org_1"; }
  void set_kb_folder(const std::string& folder) {
    auto st = m_env.db().prepare("UPDATE projects SET metadata = ?1 WHERE id = 'p1'");
    st.bind_all(SortedJson{{"kbFolderPath", folder}}.dump());
    st.run();
  }
  void sign_in(const std::string& segment) { m_env.set_org(ActiveOrg{"org.1", segment, "u1", "owner"}); }
  std::vector<std::string> paths(const std::string& source) {
    return m_env.column("SELECT source_path || ' #' || chunk_index FROM rag_chunks WHERE project_id = 'p1' AND source = '" +
                        source + "' ORDER BY source_path, chunk_index");
  }
  std::int64_t memory_step() { return run_sync(index_project_memory_rag(m_env.app(), "p1")); }
  std::int64_t company_step() { return run_sync(index_company_kb_rag(m_env.app(), "p1")); }

  KnowledgeEnv m_env;
};

// Three of the six files end up as rows: blank.md has no text to chunk, bad.md is not valid UTF-8
// and the extension of README.MD is in upper case.
TEST_F(ChunkIndex, MemoryFolderRows) {
  write_file(memory() / "notes.md", "# Goals\nship it\n");
  write_file(memory() / "journal" / "2025" / "05" / "entry.md", "today");
  write_file(memory() / "imported.md", "# Plan\n\n> Imported from PDF: `/docs/Plan.pdf`\n\nbody");
  write_file(memory() / "blank.md", " \n\t");
  write_file(memory() / "bad.md", "\xc3\x28 text");
  write_file(memory() / "README.MD", "upper");
  EXPECT_EQ(memory_step(), 3);
  // Memory rows name a file by its basename, so entry.md loses its journal folders, and an
  // imported file by the path in its note.
  EXPECT_EQ(paths("memory"), (std::vector<std::string>{"/docs/Plan.pdf #0", "entry.md #0", "notes.md #0"}));
  EXPECT_EQ(m_env.column("SELECT heading FROM rag_chunks WHERE source_path = 'notes.md'"),
            std::vector<std::string>{"Goals"});
  EXPECT_EQ(m_env.count("SELECT COUNT(*) FROM rag_chunks WHERE embedding_json IS NULL AND content_hash IS NOT NULL "
                        "AND updated_at LIKE '____-__-__T__:__:__%+00:00' AND length(id) = 36"),
            3);
  auto stored = m_env.column("SELECT content || '|' || content_hash FROM rag_chunks WHERE source_path = 'entry.md'");
  EXPECT_EQ(stored, std::vector<std::string>{"today|" + content_hash("today")});

  // A rebuild replaces the rows; other sources and projects stay.
  m_env.exec("INSERT INTO rag_chunks (id, project_id, source, source_path, content) VALUES "
             "('k', 'p1', 'code', 'x.rs', 'c'), ('o', 'p2', 'memory', 'o.md', 'o')");
  fs::remove(memory() / "notes.md");
  EXPECT_EQ(memory_step(), 2);
  // Two rebuilt memory rows of p1, plus the code row and the row of p2.
  EXPECT_EQ(m_env.count("SELECT COUNT(*) FROM rag_chunks"), 4);
}

TEST_F(ChunkIndex, CompanyKnowledgeBySegmentAndFolder) {
  write_file(clone() / "hr" / "handbook" / "leave.md", "# Leave\n30 days");
  write_file(clone() / "eng" / "setup.md", "setup");
  sign_in("it");
  EXPECT_EQ(get_kb_repo_dir(m_env.app()), clone());

  EXPECT_EQ(company_step(), 0) << "no kbFolderPath";
  set_kb_folder(".");
  EXPECT_EQ(company_step(), 2);
  // Paths are relative to the clone, not to the chosen folder, so hr/handbook stays in front even
  // when that folder alone is indexed below.
  EXPECT_EQ(paths("company_kb"), (std::vector<std::string>{"eng/setup.md #0", "hr/handbook/leave.md #0"}));

  // In segment smb the clone's root is not indexed and the earlier rows stay; a folder below it,
  // trimmed of spaces, is indexed and replaces them.
  sign_in("smb");
  EXPECT_EQ(company_step(), 0);
  EXPECT_EQ(paths("company_kb").size(), 2u) << "left untouched";

  set_kb_folder(" hr/handbook ");
  EXPECT_EQ(company_step(), 1);
  EXPECT_EQ(paths("company_kb"), std::vector<std::string>{"hr/handbook/leave.md #0"});

  fs::create_directories(clone() / "empty");
  write_file(clone() / "empty" / "notes.txt", "x");
  set_kb_folder("empty");
  // This 0 comes from a folder that was walked, so the old rows go, unlike the 0 for a folder that
  // is not accepted.
  EXPECT_EQ(company_step(), 0);
  EXPECT_TRUE(paths("company_kb").empty()) << "an existing folder without Markdown empties the rows";
}

TEST_F(ChunkIndex, CompanyFolderThatIsMissingOrOutsideLeavesRows) {
  TempDir outside;
  write_file(outside / "secret.md", "secret");
  write_file(clone() / "team" / "a.md", "a");
  fs::create_directory_symlink(outside.path(), clone() / "escape");
  sign_in("it");
  set_kb_folder("team");
  EXPECT_EQ(company_step(), 1);
  // Five unusable folders: absent, climbing out, absolute, a link leading out, and climbing out
  // after a valid start. None may clear the row that team left.
  for (const std::string folder : {"missing", "../x", "/etc", "escape", "team/../../x"}) {
    SCOPED_TRACE(folder);
    set_kb_folder(folder);
    EXPECT_EQ(company_step(), 0);
    EXPECT_EQ(paths("company_kb"), std::vector<std::string>{"team/a.md #0"});
  }
  m_env.set_org(std::nullopt);
  set_kb_folder("team");
  EXPECT_EQ(company_step(), 0) << "without an organisation the clone is knowledge-repo itself";
}

TEST_F(ChunkIndex, DatabaseFailuresComeBackAsTheirText) {
  write_file(memory() / "notes.md", "x");
  m_env.exec("DROP TABLE rag_chunks");
  try {
    memory_step();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "error returned from database: (code: 1) no such table: rag_chunks");
  }
}

}  // namespace
}  // namespace quenza

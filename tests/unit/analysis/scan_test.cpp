// The description of a source folder for the document prompts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis/pipeline.hpp"
#include "support/temp_env.hpp"

namespace quenza {
namespace {

using analysis::scan_repository;
namespace fs = std::filesystem;

std::size_t line_count(const std::string& text) {
  return text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

TEST(RepositoryScan, MissingAndSkippedFoldersGiveNothing) {
  testing::TempDir dir;
  testing::write_file(dir / "build" / "main.rs", "fn main() {}");
  for (const fs::path& folder : {dir / "missing", dir / "build"}) {
    SCOPED_TRACE(folder.string());
    auto scan = scan_repository(folder.string());
    EXPECT_EQ(scan.tree, "");
    EXPECT_EQ(scan.key_files, "");
  }
}

TEST(RepositoryScan, TreeLinesAndKeyFileBlocks) {
  testing::TempDir dir;
  fs::path repo = dir / "repo";
  testing::write_file(repo / "README.md", "# Shop\n");
  testing::write_file(repo / "src" / "main.rs", "fn main() {}");
  testing::write_file(repo / "src" / "main.RS", "not listed");
  testing::write_file(repo / "docs" / "Readme.MD", "upper");
  testing::write_file(repo / "requirements.txt", "flask");
  testing::write_file(repo / "out", "skipped file");
  testing::write_file(repo / "coverage", "skipped file");
  testing::write_file(repo / "node_modules" / "package.json", "{}");
  auto scan = scan_repository(repo.string());
  std::vector<std::string> lines;
  std::string tree = scan.tree;
  for (std::size_t start = 0, end; start <= tree.size(); start = end + 1) {
    end = tree.find('\n', start);
    if (end == std::string::npos) end = tree.size();
    lines.push_back(tree.substr(start, end - start));
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "\U0001F4C1 repo/");
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected{"\U0001F4C1 repo/", "  README.md", "  \U0001F4C1 docs/", "  \U0001F4C1 src/",
                                    "    main.rs"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  for (const char* block : {"### README.md\n```\n# Shop\n\n```\n\n", "### docs/Readme.MD\n```\nupper\n```\n\n",
                            "### requirements.txt\n```\nflask\n```\n\n"})
    EXPECT_NE(scan.key_files.find(block), std::string::npos) << block;
  EXPECT_EQ(scan.key_files.find("node_modules"), std::string::npos);
  EXPECT_EQ(scan.key_files.find("###"), scan.key_files.find("### "));
}

TEST(RepositoryScan, BoundsOfTreeAndKeyFiles) {
  testing::TempDir dir;
  fs::path repo = dir / "big";
  for (int i = 0; i < 400; ++i) testing::write_file(repo / ("f" + std::to_string(i) + ".ts"), "x");
  std::string long_text;
  for (int i = 0; i < 10000; ++i) long_text += (i % 2 ? "\u00e9" : "a");
  testing::write_file(repo / "zz" / "package.json", long_text);
  auto scan = scan_repository(repo.string());
  EXPECT_EQ(line_count(scan.tree), 300u);
  // The walk goes on past the tree's end for key files; 3,000 characters.
  std::string expected = "### zz/package.json\n```\n" + std::string(long_text.substr(0, 4500)) + "\n```\n\n";
  EXPECT_EQ(scan.key_files, expected);
}

TEST(RepositoryScan, LinksOutsideAndUnreadableFolders) {
  testing::TempDir dir;
  fs::path repo = dir / "repo";
  testing::write_file(dir / "secret.txt", "id_rsa contents");
  testing::write_file(repo / "docs" / "inside.md", "inside text");
  fs::create_directories(repo / "sub");
  fs::create_symlink(dir / "secret.txt", repo / "README.md");
  fs::create_symlink(repo / "docs" / "inside.md", repo / "sub" / "ARCHITECTURE.md");
  testing::write_file(repo / "locked" / "x.ts", "x");
  testing::write_file(repo / "zlast" / "go.mod", "module shop");
  ::chmod((repo / "locked").c_str(), 0);
  auto scan = scan_repository(repo.string());
  ::chmod((repo / "locked").c_str(), 0755);
  EXPECT_EQ(scan.key_files.find("id_rsa"), std::string::npos);
  EXPECT_NE(scan.key_files.find("### sub/ARCHITECTURE.md\n```\ninside text\n```"), std::string::npos);
  EXPECT_NE(scan.key_files.find("### zlast/go.mod"), std::string::npos);
  if (::geteuid() != 0) {
    EXPECT_EQ(scan.tree.find("x.ts"), std::string::npos);
  }
}

}  // namespace
}  // namespace quenza

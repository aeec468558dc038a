#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/deep_chain.hpp"
#include "support/temp_env.hpp"
#include "util/root_guard.hpp"
#include "util/walk.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::DeepChain;
using testing::TempDir;
using testing::write_file;

// "<relative path>:<d|f|l|e>" per entry, in walk order.
std::vector<std::string> describe(const fs::path& root, const WalkOptions& options) {
  std::vector<std::string> out;
  for (const WalkEntry& e : walk_tree(root, options)) {
    std::string rel = e.path == root ? "." : e.path.lexically_relative(root).string();
    char kind = !e.ok() ? 'e'
                : e.type == WalkEntry::Type::Directory ? 'd'
                : e.type == WalkEntry::Type::Symlink   ? 'l'
                                                       : 'f';
    out.push_back(rel + ":" + kind);
  }
  return out;
}

TEST(WalkTree, RootFirstFolderBeforeContentsLinksNotEntered) {
  TempDir dir;
  fs::path root = dir / "root";
  write_file(root / "a" / "b" / "deep.md", "x");
  write_file(root / "top.md", "x");
  fs::create_directory_symlink(root / "a", root / "link");
  auto entries = describe(root, {});
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0], ".:d");
  auto at = [&](const std::string& e) { return std::find(entries.begin(), entries.end(), e) - entries.begin(); };
  EXPECT_LT(at("a:d"), at("a/b:d"));
  EXPECT_EQ(at("a/b:d") + 1, at("a/b/deep.md:f"));
  EXPECT_NE(at("link:l"), 6);
  EXPECT_NE(at("top.md:f"), 6);
}

// The rule every reader of a folder from outside applies: a link is read only
// when its fully resolved target is a file inside the same root.
TEST(ReadableFileIn, LinksCountOnlyWhenTheyStayInsideTheRoot) {
  TempDir dir;
  fs::path root = dir / "clone";
  write_file(dir / "secret" / "id_ed25519", "PRIVATE KEY");
  write_file(root / "docs" / "plain.md", "plain");
  write_file(root / "shared" / "target.md", "shared");
  fs::create_directories(root / "projects" / "p");
  ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path target;  // empty: no link, the file itself
    bool readable;
  };
  const Case cases[] = {
      {"docs/plain.md", {}, true},
      {"pipe.md", {}, false},
      {"projects/p/absolute.md", dir / "secret" / "id_ed25519", false},
      {"projects/p/climbing.md", "../../../secret/id_ed25519", false},
      {"projects/p/folder.md", "../../docs", false},
      {"projects/p/inside.md", "../../shared/target.md", true},
      {"projects/p/absolute-inside.md", root / "shared" / "target.md", true},
      {"projects/p/dangling.md", "../../nothing.md", false},
      {"projects/p/chain.md", "absolute.md", false},
      {"projects/p/chain-inside.md", "inside.md", true},
  };
  for (const Case& c : cases)
    if (!c.target.empty()) fs::create_symlink(c.target, root / c.name);
  const fs::path real_root = real_root_of(root);
  ASSERT_FALSE(real_root.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_readable_file_in(root / c.name, real_root), c.readable);
  }
  // Each walk entry answers the same as its path.
  std::size_t walked = 0;
  walk_tree(root, {}, [&](const WalkEntry& e) {
    if (e.type == WalkEntry::Type::Directory) return true;
    SCOPED_TRACE(e.path.string());
    EXPECT_EQ(is_readable_file_in(e, real_root), is_readable_file_in(e.path, real_root));
    ++walked;
    return true;
  });
  EXPECT_EQ(walked, std::size(cases) + 1);

  // A path that is no link itself but passes through a linked folder leading out.
  fs::create_directory_symlink(dir / "secret", root / "keys");
  EXPECT_FALSE(is_readable_file_in(root / "keys" / "id_ed25519", real_root));
  // The root reached through a link of its own still holds its files.
  fs::create_directory_symlink(root, dir / "alias");
  EXPECT_TRUE(is_readable_file_in(dir / "alias" / "projects" / "p" / "inside.md", real_root_of(dir / "alias")));
  EXPECT_TRUE(real_root_of(dir / "missing").empty());
  EXPECT_FALSE(resolves_inside(root / "docs" / "plain.md", fs::path()));
}

TEST(WalkTree, SkippedNamesDepthAndRootTest) {
  TempDir dir;
  fs::path root = dir / "build";
  write_file(root / "keep" / "x.md", "x");
  write_file(root / "skip" / "y.md", "y");
  write_file(root / "skip.md", "z");
  WalkOptions skipping{{"skip", "build"}, std::nullopt, true};
  EXPECT_TRUE(describe(root, skipping).empty());
  skipping.test_root_name = false;
  auto kept = describe(root, skipping);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{".:d", "keep/x.md:f", "keep:d", "skip.md:f"}));
  WalkOptions shallow{{}, 1, true};
  for (const std::string& e : describe(root, shallow)) EXPECT_EQ(e.find('/'), std::string::npos) << e;
}

TEST(WalkTree, UnreadableEntriesAreErrorEntries) {
  // Names too long for one path cannot be read by path, whoever runs the
  // test: a chain of folders past PATH_MAX, made and removed relative to
  // each other.
  TempDir dir;
  DeepChain chain(dir.path(), 30);
  std::size_t errors = 0, ok = 0;
  for (const WalkEntry& e : walk_tree(dir.path(), {})) (e.ok() ? ok : errors)++;
  EXPECT_GE(errors, 1u);
  EXPECT_GT(ok, 10u);
}

TEST(WalkTree, MissingRootIsOneError) {
  TempDir dir;
  auto entries = walk_tree(dir / "missing", {});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].ok());
  EXPECT_EQ(*entries[0].error, "No such file or directory (os error 2)");
}

TEST(LastPathComponent, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"notes/a.md", "a.md"}, {"docs/", "docs"}, {"", ""}, {"/", ""}, {"a/..", ""},
      {"a/.", "a"},           {".", ""},         {"x", "x"}, {"a//b//", "b"},
  };
  for (const auto& [path, last] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(last_path_component(path), last);
  }
}

}  // namespace
}  // namespace quenza

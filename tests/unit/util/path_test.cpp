/*
 * Checks which relative paths checked_join accepts under a root, using real folders and symbolic
 * links, and which single names is_plain_path_name allows.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "util/path.hpp"

using namespace quenza;
namespace fs = std::filesystem;

TEST(CheckedJoin, RefusesWhatLeavesTheRoot) {
  quenza::testing::TempDir root;
  quenza::testing::TempDir outside;
  fs::create_directories(root / "a" / "b");
  fs::create_directory_symlink(outside.path(), root / "out");
  fs::create_directory_symlink(root / "a", root / "in");
  // The target would lie inside the root but does not exist. Such a link is refused, while a plain
  // missing name such as a/new.md is accepted.
  fs::create_symlink(root / "missing", root / "dangling");
  struct Case {
    std::string relative;
    bool inside;
  };
  for (const Case& c : {Case{"a/b", true}, Case{"a/new.md", true}, Case{"in/b", true}, Case{"", true},
                        Case{"a/..b", true}, Case{"../x", false}, Case{"/etc", false},
                        Case{"\\etc", false}, Case{"a/../../b", false}, Case{"a\\..\\b", false},
                        Case{std::string("a\0b", 3), false}, Case{"out", false},
                        Case{"out/new.md", false}, Case{"dangling", false}}) {
    SCOPED_TRACE(c.relative);
    auto joined = checked_join(root.path(), c.relative);
    EXPECT_EQ(joined.has_value(), c.inside);
    // Joining an empty path adds a trailing separator, so that row checks acceptance only.
    if (joined && !c.relative.empty()) {
      // The path comes back with links unresolved: "in/b" stays root/in/b and does not become
      // root/a/b.
      EXPECT_EQ(*joined, root.path() / c.relative);
    }
  }
}

TEST(CheckedJoin, PlainNames) {
  for (std::string_view ok : {"3f1c0a7e-5b2d", "notes.md", ".env"}) EXPECT_TRUE(is_plain_path_name(ok)) << ok;
  const std::string_view bad_names[] = {"", ".", "..", "a/b", std::string_view("a\0b", 3)};
  for (std::string_view bad : bad_names)
    EXPECT_FALSE(is_plain_path_name(bad)) << bad;
}

#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenza {

// One entry of a folder walk. The type is the entry's own (links not
// followed), except for the root, whose link is followed.
struct WalkEntry {
  enum class Type { Directory, File, Symlink, Other };

  std::filesystem::path path;
  std::size_t depth = 0;  // 0 for the root
  Type type = Type::Other;
  // Set when the entry (or the listing of a folder) could not be read; the
  // other fields then name what failed.
  std::optional<std::string> error;

  bool ok() const { return !error.has_value(); }
  bool is_directory() const { return ok() && type == Type::Directory; }
};

struct WalkOptions {
  // Entries with exactly one of these names are not yielded, and a folder
  // so named is not entered.
  std::vector<std::string_view> skipped_names;
  // Entries deeper than this are not yielded (the root is depth 0).
  std::optional<std::size_t> max_depth;
  // Whether the root's own name is tested against `skipped_names`.
  bool test_root_name = true;
};

// Walks depth first from `root`: the root first, a folder before its
// contents, each folder's entries in the order the file system lists them.
// Links are yielded but never entered. Unreadable entries and folders that
// cannot be listed are yielded with `error` set. `visit` returns false to
// stop the walk.
void walk_tree(const std::filesystem::path& root, const WalkOptions& options,
               const std::function<bool(const WalkEntry&)>& visit);
std::vector<WalkEntry> walk_tree(const std::filesystem::path& root, const WalkOptions& options);

// The last component of a path text, trailing '/' and "." components
// ignored; empty when there is none ("", "/", "..", ".").
std::string_view last_path_component(std::string_view path);

}  // namespace quenza

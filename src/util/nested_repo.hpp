#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quenza {

// Tells the files of a folder from those of repositories nested in it (a
// folder below it holding a `.git` entry): the knowledge clone used without an
// organisation is the parent of every organisation's clone, whose files are
// not its own. Paths are relative to the root with '/' separators; each
// folder is looked at once.
class NestedRepoFilter {
 public:
  explicit NestedRepoFilter(std::filesystem::path root) : m_root(std::move(root)) {}
  // Whether the folder, or one above it below the root, is a nested repository.
  bool folder_nested(std::string_view relative_folder);
  // Whether a folder above the file is.
  bool file_nested(std::string_view relative_file);

 private:
  bool holds_git(const std::string& relative_folder);

  std::filesystem::path m_root;
  std::unordered_map<std::string, bool> m_known;
};

}  // namespace quenza

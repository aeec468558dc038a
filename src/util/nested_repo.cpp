/*
 * Decides whether a path lies in a nested repository by testing each folder from the top down for
 * a `.git` entry and remembering every answer for the filter's lifetime.
 */
#include "util/nested_repo.hpp"

#include <system_error>

namespace quenza {

namespace fs = std::filesystem;

bool NestedRepoFilter::holds_git(const std::string& relative_folder) {
  auto [it, fresh] = m_known.try_emplace(relative_folder, false);
  if (fresh) {
    std::error_code ec;
    // The link itself is examined, so a `.git` file or dangling link counts. An error other than
    // "not found" also counts as nested.
    it->second =
        fs::symlink_status(m_root / relative_folder / ".git", ec).type() != fs::file_type::not_found;
  }
  return it->second;
}

// For "a/./b" this tests "a", then "a/b". The root is never tested, so an empty path gives false.
bool NestedRepoFilter::folder_nested(std::string_view relative_folder) {
  std::string prefix;
  std::size_t start = 0;
  while (start <= relative_folder.size()) {
    auto end = relative_folder.find('/', start);
    if (end == std::string_view::npos) end = relative_folder.size();
    std::string_view part = relative_folder.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!prefix.empty()) prefix += '/';
      prefix += part;
      if (holds_git(prefix)) return true;
    }
    start = end + 1;
  }
  return false;
}

bool NestedRepoFilter::file_nested(std::string_view relative_file) {
  auto slash = relative_file.rfind('/');
  return slash != std::string_view::npos && folder_nested(relative_file.substr(0, slash));
}

}  // namespace quenza

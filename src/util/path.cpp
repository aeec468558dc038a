/*
 * Checks outside paths in two stages: first on their text alone, then, when joining, against the
 * file system with links resolved.
 */
#include "util/path.hpp"

#include <algorithm>
#include <system_error>

#include "util/text.hpp"

namespace quenza {

namespace fs = std::filesystem;

bool is_plain_path_name(std::string_view name) {
  // Only the whole name is compared, so "..." and "a..b" pass.
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool is_relative_inside(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return false;
  if (!relative.empty() && (relative.front() == '/' || relative.front() == '\\')) return false;
  std::size_t start = 0;
  // The bound includes the size so that the part after the last separator is seen, even an empty
  // one. "a/../b" fails at its second part, while "a..b" is one part and passes.
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool has_path_component(std::string_view path, std::string_view name) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    // Only the path's side is lowered, so a `name` with capitals would never match.
    if (text::ascii_lower(path.substr(start, end - start)) == name) return true;
    start = end + 1;
  }
  return false;
}

std::optional<fs::path> checked_join(const fs::path& root, std::string_view relative) {
  if (!is_relative_inside(relative)) return std::nullopt;
  fs::path joined = relative.empty() ? root : root / fs::path(relative);
  std::error_code ec;
  // A dangling link: where a write through it would land is not known.
  if (fs::is_symlink(fs::symlink_status(joined, ec)) && !fs::exists(fs::status(joined, ec)))
    return std::nullopt;
  // The existing part of each path resolved, links included; the rest is
  // plain text without "..", so it cannot climb.
  fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::weakly_canonical(joined, ec);
  if (ec) return std::nullopt;
  // Compares whole components, not characters: with root /data/a, the path /data/ab differs at the
  // second name, although its text starts the same. The root must be used up completely; a real
  // path above it ends too early and is refused.
  auto [root_end, real_it] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  if (root_end != real_root.end()) return std::nullopt;
  // The caller gets the path as joined, not the resolved one, so links inside the root stay in it.
  return joined;
}

}  // namespace quenza

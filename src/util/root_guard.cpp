#include "util/root_guard.hpp"

#include <algorithm>
#include <system_error>

#include "util/file.hpp"
#include "util/log.hpp"

namespace quenza {

namespace fs = std::filesystem;

fs::path real_root_of(const fs::path& root) {
  std::error_code ec;
  fs::path real = fs::canonical(root, ec);
  return ec ? fs::path() : real;
}

bool resolves_inside(const fs::path& path, const fs::path& real_root) {
  if (real_root.empty()) return false;
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  auto [root_end, _] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  return root_end == real_root.end();
}

bool is_readable_file_in(const WalkEntry& entry, const fs::path& real_root) {
  if (!entry.ok()) return false;
  if (entry.type == WalkEntry::Type::File) return true;
  if (entry.type != WalkEntry::Type::Symlink) return false;
  if (is_regular_file_at(entry.path) && resolves_inside(entry.path, real_root)) return true;
  log::get("quenza_lib")
      ->debug("Skipped a link that leads out of its folder or to no file: {}", path_text(entry.path));
  return false;
}

bool is_readable_file_in(const fs::path& path, const fs::path& real_root) {
  if (!is_regular_file_at(path)) return false;
  // Not from a walk, the path may pass through a linked folder, so it is
  // resolved even when it is no link itself.
  if (resolves_inside(path, real_root)) return true;
  log::get("quenza_lib")->debug("Skipped a file reached through a link out of its folder: {}", path_text(path));
  return false;
}

}  // namespace quenza

#include "util/root_guard.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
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

namespace {

// Whether the resolved `real` is `real_root` or lies below it.
bool lies_inside(const fs::path& real, const fs::path& real_root) {
  auto [root_end, _] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  return root_end == real_root.end();
}

int open_no_follow(const fs::path& path) {
  // Not blocking: a FIFO swapped in would otherwise hold the reader until
  // someone writes to it.
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// The path the kernel keeps for an open descriptor; empty when it has none
// to tell (no /proc, or the file was removed meanwhile).
fs::path descriptor_path(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
  if (got <= 0 || static_cast<std::size_t>(got) >= target.size()) return {};
  target.resize(static_cast<std::size_t>(got));
  if (target.empty() || target.front() != '/' || target.ends_with(" (deleted)")) return {};
  return target;
}

// Leaves EACCES in errno for the caller's text.
void log_refused(const fs::path& path) {
  log::get("quenza_lib")->debug("Refused a file that is no longer a file inside its folder: {}", path_text(path));
  errno = EACCES;
}

}  // namespace

bool resolves_inside(const fs::path& path, const fs::path& real_root) {
  if (real_root.empty()) return false;
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  return lies_inside(real, real_root);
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

UniqueFd open_file_in(const fs::path& path, const fs::path& real_root) {
  if (real_root.empty()) {
    errno = ENOENT;
    return {};
  }
  UniqueFd fd(open_no_follow(path));
  if (!fd && errno == ELOOP) {
    // A link: open what it resolves to, again without following, so that
    // the name opened is the one checked below.
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec || !lies_inside(real, real_root)) {
      log_refused(path);
      return {};
    }
    fd = UniqueFd(open_no_follow(real));
  }
  if (!fd) return {};
  // Whatever the name led to by now, the descriptor is the file that will
  // be read: it alone is judged.
  struct stat opened {};
  struct stat root {};
  if (::fstat(fd.get(), &opened) != 0 || ::stat(real_root.c_str(), &root) != 0) {
    log_refused(path);
    return {};
  }
  if (!S_ISREG(opened.st_mode) || opened.st_dev != root.st_dev || !lies_inside(descriptor_path(fd.get()), real_root)) {
    log_refused(path);
    return {};
  }
  return fd;
}

std::optional<TextPrefix> read_utf8_prefix_in(const fs::path& path, const fs::path& real_root, std::size_t max_chars) {
  UniqueFd fd = open_file_in(path, real_root);
  if (!fd) return std::nullopt;
  return read_utf8_prefix(fd, max_chars);
}

Expected<std::string> read_file_in(const fs::path& path, const fs::path& real_root) {
  UniqueFd fd = open_file_in(path, real_root);
  if (!fd) return Error(os_error_text(errno));
  return read_file(fd);
}

}  // namespace quenza

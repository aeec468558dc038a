/*
 * Loads a document's bytes under a size cap and derives a title or name from its path. The text
 * read is the byte read followed by a UTF-8 check over the finished buffer, so it fails as a whole
 * and returns no partial text. Both name functions start from the same last path component and
 * look only at the path, not at the disk.
 */
#include "knowledge/convert/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "util/text.hpp"

namespace quenza::convert {

std::string read_file_capped(const std::filesystem::path& path, std::uint64_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ReadError(std::strerror(errno));
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    // Asking for one byte past the cap tells a full file from a longer one: with a cap of 10 and
    // 10 bytes held, `want` is 1, and only an 11th byte trips the size check below.
    std::uint64_t want = std::min<std::uint64_t>(sizeof buffer, cap + 1 - bytes.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      throw ReadError(std::strerror(err));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > cap) {
      ::close(fd);
      throw ReadError(fmt::format("file too large (max {} MB)", cap / (1024 * 1024)));
    }
  }
  ::close(fd);
  return bytes;
}

std::string read_text_capped(const std::filesystem::path& path, std::uint64_t cap) {
  std::string bytes = read_file_capped(path, cap);
  if (!text::is_valid_utf8(bytes)) throw ReadError(std::string(kInvalidUtf8));
  return bytes;
}

namespace {

// The last component, or nothing for a path that ends in "." or "..".
std::optional<std::string> file_name_of(const std::filesystem::path& path) {
  std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name.native();
}

}  // namespace

std::string source_title(const std::filesystem::path& path, std::string_view fallback) {
  auto name = file_name_of(path);
  if (!name) return std::string(fallback);
  // The stem drops the last extension; a name whose only dot leads it is
  // its own stem.
  std::string stem = *name;
  std::size_t dot = stem.rfind('.');
  if (dot != std::string::npos && dot != 0) stem.resize(dot);
  // Checked after the cut, so bad bytes in the extension alone still leave a usable title, while
  // source_name falls back for the same path.
  if (stem.empty() || !text::is_valid_utf8(stem)) return std::string(fallback);
  return stem;
}

std::string source_name(const std::filesystem::path& path, std::string_view fallback) {
  auto name = file_name_of(path);
  if (!name || !text::is_valid_utf8(*name)) return std::string(fallback);
  return *name;
}

}  // namespace quenza::convert

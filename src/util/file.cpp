#include "util/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/text.hpp"

namespace quenza {

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Length of the sequence a lead byte starts (1 for anything that is not a
// multi-byte lead, which the validator then judges).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Where the bytes stop forming whole sequences: the start of an incomplete
// sequence at the end, or the size.
std::size_t complete_prefix(std::string_view bytes) {
  std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    auto byte = static_cast<unsigned char>(bytes[n - back]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    return sequence_length(byte) > back ? n - back : n;
  }
  return n;
}

}  // namespace

std::optional<TextPrefix> read_utf8_prefix(const std::filesystem::path& path, std::size_t max_chars) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  TextPrefix out;
  std::size_t kept_chars = 0;
  std::string pending;  // bytes not yet judged (an incomplete last sequence)
  std::string block(64 * 1024, '\0');
  bool failed = false;
  for (;;) {
    ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (got == 0) break;
    pending.append(block.data(), static_cast<std::size_t>(got));
    std::size_t whole = complete_prefix(pending);
    std::string_view ready(pending.data(), whole);
    if (!text::is_valid_utf8(ready)) {
      failed = true;
      break;
    }
    std::size_t pos = 0;
    while (pos < ready.size() && (kept_chars < max_chars || out.blank)) {
      std::size_t start = pos;
      char32_t c = text::next_char(ready, pos);
      if (out.blank && !text::is_space(c)) out.blank = false;
      if (kept_chars < max_chars) {
        out.text.append(ready.substr(start, pos - start));
        ++kept_chars;
      }
    }
    pending.erase(0, whole);
  }
  ::close(fd);
  if (failed || !pending.empty()) return std::nullopt;
  return out;
}

}  // namespace quenza

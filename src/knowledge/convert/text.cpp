#include "knowledge/convert/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace quenza::convert {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the
// number of bytes of the maximal invalid subpart (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char cc = byte(i + k);
    unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (cc < min || cc > max) {
      bad = k;
      return 0;
    }
  }
  return len;
}

// Decodes the code point of a valid sequence.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  auto c = static_cast<unsigned char>(s[i]);
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t leading_ws(std::string_view s) {
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    std::size_t len = sequence_at(s, i, bad);
    if (len == 0 || !is_white_space(decode_at(s, i, len))) break;
    i += len;
  }
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    std::size_t len = sequence_at(bytes, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    std::size_t len = sequence_at(bytes, i, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string_view trim_ws(std::string_view text) {
  text.remove_prefix(leading_ws(text));
  return trim_end_ws(text);
}

std::string_view trim_end_ws(std::string_view text) {
  // Walk back over whole sequences: a continuation byte never starts one.
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t bad = 0;
    std::size_t len = sequence_at(text, start, bad);
    if (len != end - start || !is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::vector<std::string_view> split_lines(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size() && lines.size() < limit) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

std::string read_file_capped(const std::filesystem::path& path, std::uint64_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ReadError(std::strerror(errno));
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    std::uint64_t want = std::min<std::uint64_t>(sizeof buffer, cap + 1 - bytes.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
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
  if (!is_valid_utf8(bytes)) throw ReadError(std::string(kInvalidUtf8));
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
  if (stem.empty() || !is_valid_utf8(stem)) return std::string(fallback);
  return stem;
}

std::string source_name(const std::filesystem::path& path, std::string_view fallback) {
  auto name = file_name_of(path);
  if (!name || !is_valid_utf8(*name)) return std::string(fallback);
  return *name;
}

}  // namespace quenza::convert

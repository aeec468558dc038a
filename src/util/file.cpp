#include "util/file.hpp"
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "util/text.hpp"
#include "util/uuid.hpp"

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

namespace quenza {

namespace {

std::filesystem::path hidden_temp_in(const std::filesystem::path& folder, std::string_view stem) {
  std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  return dir / fmt::format(".{}.{}.part", stem, uuid_v4().substr(0, 8));
}

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// Every byte of `bytes` to `fd`; 0 or the errno of the failing write.
int put_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t put = ::write(fd, data + done, size - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

}  // namespace

std::error_code write_file_replacing(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path tmp = hidden_temp_in(target.parent_path(), target.filename().native());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno_code(errno);
  int err = put_all(fd, bytes.data(), bytes.size());
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(tmp.c_str());
  return err == 0 ? std::error_code() : errno_code(err);
}

std::filesystem::path stage_copy(const std::filesystem::path& source,
                                 const std::filesystem::path& folder, std::error_code& ec) {
  ec.clear();
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    ec = errno_code(errno);
    return {};
  }
  std::filesystem::path tmp = hidden_temp_in(folder, "stage");
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    ec = errno_code(errno);
    ::close(in);
    return {};
  }
  int err = 0;
  std::vector<char> buffer(1 << 18);
  for (;;) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (got == 0) break;
    err = put_all(out, buffer.data(), static_cast<std::size_t>(got));
    if (err != 0) break;
  }
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    ec = errno_code(err);
    return {};
  }
  return tmp;
}

}  // namespace quenza

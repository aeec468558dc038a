#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "knowledge/knowledge.hpp"
#include "knowledge/file_write.hpp"
#include "knowledge/internal.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quenza::knowledge_detail {

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string os_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

bool valid_utf8(std::string_view text) { return text::is_valid_utf8(text); }

std::string trim_ws(std::string_view s) { return std::string(text::trim(s)); }

std::string lossy(const std::filesystem::path& path) { return text::to_valid_utf8(path.native()); }

std::string ascii_lower(std::string_view s) { return text::ascii_lower(s); }

std::string now_rfc3339() { return rfc3339_now(); }

std::int64_t unix_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path, int* error) {
  // Non-blocking open and a regular-file test: a FIFO or device named like a
  // knowledge file must not hang the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  auto fail = [&](int err) -> std::optional<std::string> {
    if (error) *error = err;
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  };
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buffer;
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (got == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

std::string new_uuid() { return uuid_v4(); }

namespace {
std::atomic<std::int64_t> g_write_fault_after{-1};
}  // namespace

int write_all(int fd, std::string_view bytes) {
  std::int64_t fault = g_write_fault_after.load();
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1 << 20);
    if (fault >= 0) {
      if (done >= static_cast<std::size_t>(fault)) return EIO;
      chunk = std::min<std::size_t>(chunk, static_cast<std::size_t>(fault) - done);
    }
    ssize_t put = ::write(fd, bytes.data() + done, chunk);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

int replace_file_contents(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path dir = target.parent_path();
  std::filesystem::path tmp =
      (dir.empty() ? std::filesystem::path(".") : dir) /
      fmt::format(".{}.{}.part", target.filename().native(), new_uuid().substr(0, 8));
  mode_t mode = 0666;
  struct stat existing {};
  bool keep_mode = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  if (keep_mode) ::fchmod(fd, existing.st_mode & 07777);
  int err = write_all(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

Task<KeyedLock::Guard> lock_project_imports(std::string project_id) {
  // Never destroyed: an import may still hold it while the process exits.
  static auto* imports = new KeyedLock();
  co_return co_await imports->lock(std::move(project_id));
}

}  // namespace quenza::knowledge_detail

namespace quenza {
int write_file_by_rename(const std::filesystem::path& target, std::string_view bytes) {
  return knowledge_detail::replace_file_contents(target, bytes);
}
}  // namespace quenza

#ifdef QUENZA_TEST_HOOKS
namespace quenza {
void set_write_fault_after(std::optional<std::size_t> bytes) {
  knowledge_detail::g_write_fault_after = bytes ? static_cast<std::int64_t>(*bytes) : -1;
}
}  // namespace quenza
#endif

#pragma once
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/expected.hpp"

// Whole-file reads and writes that leave nothing half-written: a new content is
// written to a hidden temporary name in the target's folder and renamed over
// the target. Failures carry the operating system's text (os_error_text).
namespace quenza {

// The operating system's text of a failure, as the file-system errors read
// elsewhere in the program: "Permission denied (os error 13)".
std::string os_error_text(const std::error_code& ec);
// The same for an errno value.
std::string os_error_text(int err);
// The errno value a failure of these functions carries at the end of its
// text ("… (os error 28)"); none for any other text.
std::optional<int> os_error_number(const Error& error);

// The path as shown in texts: its bytes, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// An open descriptor, closed when the object goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  int release();

 private:
  int m_fd = -1;
};

// A whole regular file. The open does not block, so a FIFO or device in its
// place fails instead of hanging the reader: a folder gives EISDIR's text,
// any other non-regular file EINVAL's.
Expected<std::string> read_file(const std::filesystem::path& path);
// The same from an open descriptor, from its current offset to its end.
Expected<std::string> read_file(const UniqueFd& fd);

// Writes every byte to `fd`, retrying short and interrupted writes.
Expected<void> write_all(int fd, std::string_view bytes);

// Writes `bytes` to a new hidden temporary file in `dir` (created exclusively,
// never through a link), synced to disk; its name starts with `prefix` and
// carries no extension a folder listing looks for. The temporary path on
// success; nothing is left behind on failure.
// With `synced` false the file is not synced (a caller that syncs many
// files at once, see AtomicFileBatch).
Expected<std::filesystem::path> write_temp_file(const std::filesystem::path& dir,
                                                std::string_view prefix, std::string_view bytes,
                                                mode_t mode = 0666, bool synced = true);

// Whether `name` is one that write_temp_file or stage_copy (util/atomic_file.hpp)
// gives a temporary file: "." then a prefix, then "." and a UUID or 8 hex
// digits, then ".part". A writer killed between the write and the rename
// leaves such a file behind.
bool is_temp_file_name(std::string_view name);

// Renames `temp` over `target` and syncs the folder; on failure `temp` is
// removed and the target is left as it was.
Expected<void> publish_file(const std::filesystem::path& temp, const std::filesystem::path& target);

// write_temp_file beside `target`, then publish_file. Without `mode` an
// existing regular target keeps its permission bits and a new one gets 0666
// less the umask; with it the file gets `mode` (0600 for a file of secrets).
Expected<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                 std::optional<mode_t> mode = std::nullopt);

// Many files of one folder written as write_file_atomic writes one, at the
// cost of one sync for all of them instead of two per file: each is staged
// under its temporary name, `sync` makes the staged bytes durable at once,
// and each is then published (renamed into place) in the caller's order;
// the folder is synced once when the batch ends. Staged files never
// published are removed.
class AtomicFileBatch {
 public:
  AtomicFileBatch() = default;
  AtomicFileBatch(const AtomicFileBatch&) = delete;
  ~AtomicFileBatch();

  // Stages `bytes` for `target`, as write_file_atomic without a mode would
  // (an existing file's permission bits are kept); the failure is the file
  // system's, and a failed entry is never published.
  Expected<void> stage(const std::filesystem::path& target, std::string_view bytes);
  // Syncs every staged file.
  void sync();
  // Renames the `index`-th staged file over its target.
  Expected<void> publish(std::size_t index);

 private:
  struct Staged {
    std::filesystem::path target;
    std::filesystem::path temp;  // empty once published or when staging failed
  };
  std::vector<Staged> m_files;
  std::vector<std::filesystem::path> m_folders;  // to sync at the end
};

// Whether the path's metadata can be read, links followed.
bool path_exists(const std::filesystem::path& path);
// Whether the path is a regular file, links followed.
bool is_regular_file_at(const std::filesystem::path& path);

// The start of a UTF-8 text file: its first `max_chars` characters, read in
// blocks so that a huge file costs only the kept text in memory. The whole
// file is still checked: nullopt when it cannot be read, is no regular file
// or is not valid UTF-8 anywhere. `blank` tells whether the whole file is
// white space. A file of a folder that comes from outside is read through
// read_utf8_prefix_in (util/root_guard.hpp) instead.
struct TextPrefix {
  std::string text;
  bool blank = true;
};
std::optional<TextPrefix> read_utf8_prefix(const std::filesystem::path& path,
                                           std::size_t max_chars = static_cast<std::size_t>(-1));
// The same from an open descriptor, from its current offset to its end.
std::optional<TextPrefix> read_utf8_prefix(const UniqueFd& fd,
                                           std::size_t max_chars = static_cast<std::size_t>(-1));

}  // namespace quenza

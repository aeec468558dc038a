/*
 * Reads files through descriptors, and replaces them by writing a hidden temporary in the target's
 * folder and renaming it into place. A single write runs through stage_for, write_temp_file,
 * write_all and publish_file; AtomicFileBatch splits that path into stage, sync and publish,
 * called in that order. Copies go through stage_copy and then land_copy, which looks for a free
 * name instead of replacing a file. When a later step fails, the temporary already created is
 * unlinked before the error returns.
 */
#include "util/file.hpp"
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/test_seams.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

// Both limits are off when negative, as 0 is a real limit that fails the first write. This one
// counts afresh in each write_all call, while g_disk_room is used up across calls.
std::atomic<std::int64_t> g_write_fault_after{-1};
std::atomic<std::int64_t> g_disk_room{-1};

Error os_error(int err) { return Error(os_error_text(err)); }

void sync_dir(const fs::path& dir) {
  // A target given as a bare file name has an empty parent path, which open would reject, so it
  // stands for the current folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The rename is done either way; a folder that cannot be synced (some file
  // systems refuse) only loses the durability of the name, not the content.
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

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
  // Steps back over continuation bytes to the last lead. For a text ending in E2 82 the lead is
  // found at back 2 and needs 3 bytes, so the cut is at n - 2; with E2 82 AC back is 3 and nothing
  // is cut. Four continuation bytes in a row give the full size, which the validator then rejects.
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    auto byte = static_cast<unsigned char>(bytes[n - back]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    return sequence_length(byte) > back ? n - back : n;
  }
  return n;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (m_fd >= 0) ::close(m_fd);
}

int UniqueFd::release() { return std::exchange(m_fd, -1); }

std::optional<TextPrefix> read_utf8_prefix(const std::filesystem::path& path, std::size_t max_chars) {
  // Not blocking, so that a FIFO in the file's place fails instead of
  // hanging the reader.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  // The type is asked of the open descriptor, so the file checked is the one that is read even if
  // the path is replaced in between.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return read_utf8_prefix(fd, max_chars);
}

std::optional<TextPrefix> read_utf8_prefix(const UniqueFd& fd, std::size_t max_chars) {
  TextPrefix out;
  std::size_t kept_chars = 0;
  std::string pending;  // bytes not yet judged (an incomplete last sequence)
  std::string block(64 * 1024, '\0');
  bool failed = false;
  for (;;) {
    ssize_t got = ::read(fd.get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (got == 0) break;
    pending.append(block.data(), static_cast<std::size_t>(got));
    // A read may end in the middle of a character. The cut-off start, at most three bytes, stays
    // in pending and is judged together with the next block.
    std::size_t whole = complete_prefix(pending);
    std::string_view ready(pending.data(), whole);
    if (!text::is_valid_utf8(ready)) {
      failed = true;
      break;
    }
    std::size_t pos = 0;
    // Goes past max_chars only while everything so far is white space, since blank speaks for the
    // whole file. Once both questions are settled nothing more is decoded, but the outer loop
    // still validates each later block.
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
  // Bytes still pending at the end of the file are a character that was never completed, so the
  // file is not valid UTF-8. An empty file passes, with empty text and blank true.
  if (failed || !pending.empty()) return std::nullopt;
  return out;
}

std::string os_error_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

std::optional<int> os_error_number(const Error& error) {
  std::string_view text = error.what();
  constexpr std::string_view kOpen = " (os error ";
  if (!text.ends_with(')')) return std::nullopt;
  std::size_t at = text.rfind(kOpen);
  if (at == std::string_view::npos) return std::nullopt;
  // The digits lie between kOpen and the final bracket: for "x (os error 28)" at is 1, the text
  // has 15 bytes and kOpen 11, so 15 - 1 - 1 - 11 = 2 digits start at offset 12.
  std::string_view digits = text.substr(at + kOpen.size(), text.size() - 1 - at - kOpen.size());
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.native()); }

Expected<std::string> read_file(const fs::path& path) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return os_error(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
  return read_file(in);
}

Expected<std::string> read_file(const UniqueFd& in) {
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return os_error(errno);
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buffer;
  for (;;) {
    ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_error(errno);
    if (got == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return out;
}

Expected<void> write_all(int fd, std::string_view bytes) {
  std::int64_t fault = g_write_fault_after.load();
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1 << 20);
    // With a fault at 10 and 25 bytes to write, chunks are cut so that done stops at 10, and the
    // next turn returns EIO. A fault at 25 or more would not fire.
    if (fault >= 0) {
      if (done >= static_cast<std::size_t>(fault)) return os_error(EIO);
      chunk = std::min<std::size_t>(chunk, static_cast<std::size_t>(fault) - done);
    }
    // Read again on each turn, because other writes draw on the same room; only the bytes really
    // written are taken off.
    std::int64_t room = g_disk_room.load();
    if (room >= 0) {
      if (room == 0) return os_error(ENOSPC);
      chunk = std::min<std::size_t>(chunk, static_cast<std::size_t>(room));
    }
    ssize_t put = ::write(fd, bytes.data() + done, chunk);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return os_error(errno);
    if (room >= 0) g_disk_room.fetch_sub(put);
    done += static_cast<std::size_t>(put);
  }
  return {};
}

Expected<fs::path> write_temp_file(const fs::path& dir, std::string_view prefix,
                                   std::string_view bytes, mode_t mode, bool synced) {
  // The prefix only makes the name recognisable: it is cut so that a target
  // whose own name is as long as a name may be still gets a temporary name.
  constexpr std::size_t kPrefixMax = NAME_MAX - (1 + 1 + 36 + 5);  // ".", ".", the UUID, ".part"
  if (prefix.size() > kPrefixMax) {
    // prefix[end] is the first byte dropped. If it continues a character, end moves back to that
    // character's lead, which is dropped too: with a limit of 212, a two-byte character at offsets
    // 211 and 212 moves the cut to 211.
    std::size_t end = kPrefixMax;  // on a character boundary
    while (end > 0 && (static_cast<unsigned char>(prefix[end]) & 0xC0) == 0x80) --end;
    prefix = prefix.substr(0, end);
  }
  fs::path temp = (dir.empty() ? fs::path(".") : dir) / fmt::format(".{}.{}.part", prefix, uuid_v4());
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return os_error(errno);
  Expected<void> written = write_all(out.get(), bytes);
  if (written && synced && ::fsync(out.get()) != 0) written = os_error(errno);
  // Closed by hand because a late write error may show up only here, and the destructor would
  // ignore it. release() keeps the destructor from closing the same number again, and an earlier
  // error is kept over this one.
  if (::close(out.release()) != 0 && written) written = os_error(errno);
  if (!written) {
    ::unlink(temp.c_str());
    return written.error();
  }
  return temp;
}

namespace {

bool is_hex_run(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// The text form of uuid_v4: 8-4-4-4-12 lower-case hex digits.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t at : {8u, 13u, 18u, 23u})
    if (s[at] != '-') return false;
  return is_hex_run(s.substr(0, 8)) && is_hex_run(s.substr(9, 4)) && is_hex_run(s.substr(14, 4)) &&
         is_hex_run(s.substr(19, 4)) && is_hex_run(s.substr(24));
}

}  // namespace

bool is_temp_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".part";
  if (name.size() < 2 + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) return false;
  std::string_view stem = name.substr(1, name.size() - 1 - kSuffix.size());
  // The prefix may hold dots of its own but the identifier has none, so the last dot parts them:
  // ".a.txt.0123abcd.part" gives the stem "a.txt.0123abcd" and the id "0123abcd". A dot at 0 means
  // an empty prefix, which is refused.
  std::size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view id = stem.substr(dot + 1);
  return is_uuid_text(id) || (id.size() == 8 && is_hex_run(id));
}

Expected<void> publish_file(const fs::path& temp, const fs::path& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return os_error(err);
  }
  sync_dir(target.parent_path());
  return {};
}

namespace {

// The temporary file of `target` with the target's permission bits, as
// write_file_atomic places it.
Expected<fs::path> stage_for(const fs::path& target, std::string_view bytes, std::optional<mode_t> mode,
                             bool synced) {
  struct stat existing {};
  // An explicit mode wins over the bits of the old file. Without one, a target of mode 0664 under
  // umask 022 gets a temporary of 0644, and the chmod below brings back 0664 before the rename.
  bool keep_mode = !mode && ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  auto temp = write_temp_file(target.parent_path(), target.filename().native(), bytes, mode.value_or(0666), synced);
  if (!temp) return temp.error();
  // After the write: the bits of an existing file may be stricter than the
  // umask allows the new one.
  if (keep_mode && ::chmod(temp->c_str(), existing.st_mode & 07777) != 0) {
    int err = errno;
    ::unlink(temp->c_str());
    return os_error(err);
  }
  return temp;
}

}  // namespace

Expected<void> write_file_atomic(const fs::path& target, std::string_view bytes,
                                 std::optional<mode_t> mode) {
  auto temp = stage_for(target, bytes, mode, true);
  if (!temp) return temp.error();
  return publish_file(*temp, target);
}

// Folders are synced here and not in publish, so the renames are not made durable until the batch
// is destroyed.
AtomicFileBatch::~AtomicFileBatch() {
  for (const Staged& f : m_files)
    if (!f.temp.empty()) ::unlink(f.temp.c_str());
  for (const fs::path& folder : m_folders) sync_dir(folder);
}

Expected<void> AtomicFileBatch::stage(const fs::path& target, std::string_view bytes) {
  auto temp = stage_for(target, bytes, std::nullopt, false);
  // A failed entry is stored as well, with an empty temp, so that the indexes passed to publish
  // keep matching the order of the stage calls.
  m_files.push_back(Staged{target, temp ? *temp : fs::path()});
  if (!temp) return temp.error();
  return {};
}

void AtomicFileBatch::sync() {
  // A few files are synced one by one; for more, one sync of the file
  // system holding them stands for a sync of each.
  constexpr std::size_t kFewFiles = 4;
  if (m_files.size() <= kFewFiles) {
    for (const Staged& f : m_files) {
      if (f.temp.empty()) continue;
      UniqueFd fd(::open(f.temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (fd) (void)::fsync(fd.get());
    }
    return;
  }
  for (const Staged& f : m_files) {
    if (f.temp.empty()) continue;
    UniqueFd fd(::open(f.temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) (void)::syncfs(fd.get());
    return;
  }
}

Expected<void> AtomicFileBatch::publish(std::size_t index) {
  Staged& f = m_files.at(index);
  if (f.temp.empty()) return os_error(ENOENT);
  // The entry gives up its temporary before the rename, so neither the destructor nor a second
  // publish touches that path again, whichever way the rename ends.
  fs::path temp = std::exchange(f.temp, fs::path());
  if (::rename(temp.c_str(), f.target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return os_error(err);
  }
  fs::path folder = f.target.parent_path();
  if (std::find(m_folders.begin(), m_folders.end(), folder) == m_folders.end()) m_folders.push_back(folder);
  return {};
}

#ifdef QUENZA_TEST_HOOKS
void set_write_fault_after(std::optional<std::size_t> bytes) {
  g_write_fault_after = bytes ? static_cast<std::int64_t>(*bytes) : -1;
}

void set_disk_room_for_tests(std::optional<std::size_t> bytes) {
  g_disk_room = bytes ? static_cast<std::int64_t>(*bytes) : -1;
}
#endif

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

// The copy is made in folder, where land_copy will place it, since a rename cannot cross file
// systems. The caller gets either a finished temporary, which it then owns, or an empty path with
// ec set.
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

namespace {

bool is_hex8(std::string_view s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// A file system without RENAME_NOREPLACE falls back to a link, then to an
// exclusive claim of the name that the rename replaces. The first two free
// no inode: a claim's inode, freed at once, is one that a file system
// without a journal makes every later file creation of its group step over
// for a while.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // One atomic step where the flag is supported. Only the three errnos that can mean it is not go
  // on to the fallbacks; others, EEXIST among them, are returned as they are.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // link fails when the name exists, so it cannot replace a file either. Afterwards both names
  // lead to the same file, and the old one is dropped.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  // O_EXCL fails with EEXIST when the name is taken; otherwise an empty file holds it until the
  // rename. If that rename fails, the claim is removed so that no empty file stays behind.
  int claim = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (claim < 0) return errno;
  ::close(claim);
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  int err = errno;
  ::unlink(to.c_str());
  return err;
}

std::string_view landed_stem(std::string_view name, std::string_view ext) {
  std::string tail = "." + std::string(ext);
  if (!name.ends_with(tail)) return {};
  std::string_view rest = name.substr(0, name.size() - tail.size());
  // At least one stem character, a dot and 8 hex digits make 10 bytes. For "photo.0123abcd.png"
  // and "png", rest has 14 bytes, its dot is at 5 and the stem is "photo"; "photo.png" gives an
  // empty view.
  if (rest.size() < 10 || rest[rest.size() - 9] != '.' || !is_hex8(rest.substr(rest.size() - 8))) return {};
  return rest.substr(0, rest.size() - 9);
}

bool is_landed_name(std::string_view name, std::string_view stem, std::string_view ext) {
  if (name.size() == stem.size() + 1 + ext.size() && name.starts_with(stem) && name[stem.size()] == '.' &&
      name.ends_with(ext))
    return true;
  std::string_view before = landed_stem(name, ext);
  return !before.empty() && before == stem;
}

std::filesystem::path land_copy(const std::filesystem::path& staged, const std::filesystem::path& folder,
                                std::string_view stem, std::string_view ext, std::error_code& ec) {
  ec.clear();
  std::filesystem::path target = folder / fmt::format("{}.{}", stem, ext);
  // Tries the plain name first and after each EEXIST a new one such as "photo.0123abcd.png", 16
  // names at most. The staged file is renamed on success and unlinked on failure, so a caller must
  // stage again before another try.
  for (int attempt = 0; attempt < 16; ++attempt) {
    int err = rename_no_replace(staged, target);
    if (err == 0) {
      sync_dir(folder);
      return target;
    }
    if (err != EEXIST) {
      ::unlink(staged.c_str());
      ec = errno_code(err);
      return {};
    }
    target = folder / fmt::format("{}.{}.{}", stem, uuid_v4().substr(0, 8), ext);
  }
  ::unlink(staged.c_str());
  ec = errno_code(EEXIST);
  return {};
}

}  // namespace quenza

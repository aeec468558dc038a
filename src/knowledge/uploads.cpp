// Byte uploads: pasted or dropped files into the private upload folder, and
// bytes saved to a path the user chose.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "knowledge/file_safety.hpp"
#include "knowledge/knowledge.hpp"
#include "commands/registry.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSaveLimit = 41'943'040;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error dir_failure(int err) { return Error("Failed to create temp dir: " + os_error_text(err)); }

// Opens the upload folder, creating it 0700. It is used only when it is a
// real folder (not a symbolic link) owned by this user, so another local
// user cannot plant or read uploads. Returns -1 when the name is taken by
// something that is not ours; throws with the system's text otherwise.
int open_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) throw dir_failure(ec.value());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw dir_failure(errno);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && (errno == ENOTDIR || errno == ELOOP)) return -1;
  if (fd < 0) throw dir_failure(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw dir_failure(err);
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0700);
  return fd;
}

// The upload folder, or when another user (or a link) holds its name, a
// private folder with a random name beside it, made once per process so
// that such a name cannot block uploads. `dir` is set to the folder used.
int open_upload_dir(fs::path& dir) {
  static std::mutex mutex;
  static fs::path fallback;
  int fd = open_private_dir(dir);
  if (fd >= 0) return fd;
  std::lock_guard lock(mutex);
  if (fallback.parent_path() == dir.parent_path() && (fd = open_private_dir(fallback)) >= 0) {
    dir = fallback;
    return fd;
  }
  std::string name = (dir.parent_path() / (dir.filename().string() + "-XXXXXX")).string();
  if (!::mkdtemp(name.data())) throw dir_failure(errno);
  fallback = name;
  fd = open_private_dir(fallback);
  if (fd < 0) throw dir_failure(EPERM);
  dir = fallback;
  return fd;
}

constexpr std::size_t kNameMax = 255;  // bytes of one file name

// The uploads this process wrote, by path: only these are ever removed.
std::mutex g_uploads_mutex;
std::set<std::string>& written_uploads() {
  static auto* written = new std::set<std::string>();
  return *written;
}

// Cuts the stem of a name longer than a file name may be, at a character
// boundary, keeping the extension.
std::string fit_name(std::string name) {
  if (name.size() <= kNameMax) return name;
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos || dot == 0 || name.size() - dot > 32 ? "" : name.substr(dot);
  std::string stem = name.substr(0, name.size() - ext.size());
  std::size_t keep = kNameMax - ext.size();
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  return stem.substr(0, keep) + ext;
}

}  // namespace

std::string safe_upload_name(std::string_view filename, std::int64_t now_ms) {
  if (filename.empty()) return fmt::format("paste-{}.png", now_ms);
  std::string out;
  std::size_t pos = 0;
  while (pos < filename.size()) {
    char32_t c = text::next_char(filename, pos);
    if (c == '/' || c < 0x20 || c == 0x7f)
      out += '_';
    else
      text::append_utf8(out, c);
  }
  if (out == ".") return "_";
  if (out == "..") return "__";
  return fit_name(std::move(out));
}

fs::path upload_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return fs::path(runtime) / "quenza-uploads";
  return fs::path("/tmp") / fmt::format("quenza-uploads-{}", ::geteuid());
}

fs::path save_temp_upload(std::string_view bytes_base64, std::string_view filename) {
  auto decoded = base64::decode_strict_with_reason(bytes_base64);
  if (!decoded.bytes) throw Error("Invalid upload data: " + decoded.error);
  const std::string& bytes = *decoded.bytes;
  if (bytes.empty()) throw Error("Empty upload.");
  std::string name = safe_upload_name(filename, unix_ms_now());
  validate_knowledge_bytes(name, bytes);
  fs::path dir = upload_dir();
  Fd dir_fd{open_upload_dir(dir)};
  std::int64_t ms = unix_ms_now();
  // "<ms>-1", "<ms>-2", ...: a folder of its own, taken exclusively.
  std::string folder;
  for (int attempt = 1;; ++attempt) {
    folder = fmt::format("{}-{}", ms, attempt);
    if (::mkdirat(dir_fd.fd, folder.c_str(), 0700) == 0) break;
    if (errno != EEXIST) throw Error("Failed to write temp file: " + os_error_text(errno));
  }
  Fd folder_fd{::openat(dir_fd.fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  auto fail = [&](const std::string& why) -> Error {
    ::unlinkat(folder_fd.fd, name.c_str(), 0);
    ::unlinkat(dir_fd.fd, folder.c_str(), AT_REMOVEDIR);
    return Error("Failed to write temp file: " + why);
  };
  if (folder_fd.fd < 0) throw fail(os_error_text(errno));
  int fd = ::openat(folder_fd.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw fail(os_error_text(errno));
  Expected<void> written = write_all(fd, bytes);
  if (::close(fd) != 0 && written) written = Error(os_error_text(errno));
  if (!written) throw fail(written.error().what());
  fs::path path = dir / folder / name;
  std::lock_guard lock(g_uploads_mutex);
  written_uploads().insert(path.lexically_normal().native());
  return path;
}

void remove_temp_uploads(const std::vector<std::string>& paths) {
  std::lock_guard lock(g_uploads_mutex);
  for (const std::string& path : paths) {
    auto it = written_uploads().find(fs::path(path).lexically_normal().native());
    if (it == written_uploads().end()) continue;
    fs::path file(*it);
    ::unlink(file.c_str());
    ::rmdir(file.parent_path().c_str());
    written_uploads().erase(it);
  }
}

void save_file_bytes(std::string_view path, std::string_view bytes_base64) {
  auto decoded = base64::decode_strict_with_reason(bytes_base64);
  if (!decoded.bytes) throw Error("Invalid file data: " + decoded.error);
  const std::string& bytes = *decoded.bytes;
  if (bytes.empty()) throw Error("Empty file.");
  if (bytes.size() > kSaveLimit) throw Error("File is too large to save.");
  std::string trimmed(text::trim(path));
  if (trimmed.empty()) throw Error("No save location chosen.");
  // The operating system would read only the text before a NUL.
  if (trimmed.find('\0') != std::string::npos) throw Error("Path not allowed");
  fs::path target(trimmed);
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw Error("Cannot create folder: " + os_error_text(ec));
  }
  // A chosen path that is a symbolic link is written through, as a plain
  // write would; the temporary file goes beside the real file.
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    fs::path real = fs::weakly_canonical(target, ec);
    if (!ec) target = real;
  }
  // The rename that keeps a save whole would put a plain file in place of a
  // device, a FIFO or a folder, and would part a hard link from its other
  // names, which keep the old bytes; neither is what a save means.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) throw Error("Not a regular file: " + trimmed);
    if (st.st_nlink > 1) throw Error("Cannot save over a file that has other hard links: " + trimmed);
  }
  if (auto saved = write_file_atomic(target, bytes); !saved)
    throw Error(std::string("Could not save file: ") + saved.error().what());
}

namespace {

// The Base64 text as the call carries it: an upload's text is tens of MB, so
// it is decoded from there once instead of copied first. The arguments live
// until the handler returns.
const std::string* base64_arg(const Args& args) {
  return &args.raw().at("bytesBase64").get_ref<const std::string&>();
}

Task<Json> save_temp_upload_command(App&, const Args& args) {
  const std::string* data = base64_arg(args);
  std::string name = args.text("filename");
  // Named first: g++ 12 mishandles a capturing temporary inside co_await.
  auto work = [data, name = std::move(name)] { return save_temp_upload(*data, name); };
  fs::path written = co_await run_blocking(std::move(work));
  co_return Json(path_text(written));
}

Task<Json> save_file_bytes_command(App&, const Args& args) {
  std::string path = args.text("path");
  const std::string* data = base64_arg(args);
  auto work = [path = std::move(path), data] { save_file_bytes(path, *data); };
  co_await run_blocking(std::move(work));
  co_return Json(nullptr);
}

}  // namespace

CommandList knowledge_upload_commands() {
  return {
      {"save_temp_upload", {arg::text("bytesBase64"), arg::text("filename")}, save_temp_upload_command},
      {"save_file_bytes", {arg::text("path"), arg::text("bytesBase64")}, save_file_bytes_command},
  };
}

}  // namespace quenza

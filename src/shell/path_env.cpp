#include "shell/path_env.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "util/child_guard.hpp"
#include "util/test_seams.hpp"
#include "util/text.hpp"

extern char** environ;

namespace quenza {

namespace {

constexpr const char* kFallbackPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";
constexpr const char* kEnsured[] = {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin"};

std::mutex g_mutex;
std::optional<std::string> g_path;  // empty until the first repair
bool g_env_writes = true;
// While the start-up repair runs; readers of the path wait for its end.
bool g_first_pending = false;
std::condition_variable g_first_done;

void wait_for_first_repair(std::unique_lock<std::mutex>& lock) {
  g_first_done.wait(lock, [] { return !g_first_pending; });
}

// How long the login shell's answer is kept: a profile takes about 200 ms
// to run, on every chat turn otherwise.
std::chrono::milliseconds login_shell_keep() {
  if (const char* ms = seams::env_value("QUENZA_LOGIN_SHELL_KEEP_MS")) return std::chrono::milliseconds(std::atoi(ms));
  return std::chrono::minutes(1);
}

// The last answer of a login shell, for the shell program as it was on disk.
struct KeptAnswer {
  std::string shell;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  std::chrono::steady_clock::time_point asked;
  std::optional<std::string> output;
};
std::mutex g_kept_mutex;
std::optional<KeptAnswer> g_kept;

std::chrono::milliseconds login_shell_timeout() {
  if (const char* ms = seams::env_value("QUENZA_LOGIN_SHELL_TIMEOUT_MS")) return std::chrono::milliseconds(std::atoi(ms));
  return std::chrono::seconds(10);
}

// Runs `shell -l -c "echo $PATH"` with no input and a time-out. Returns its
// standard output when it exited normally with status 0.
std::optional<std::string> ask_login_shell(const std::string& shell) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string a0 = shell, a1 = "-l", a2 = "-c", a3 = "echo $PATH";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, shell.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  // A profile that starts something of its own ends with this program.
  GuardedGroup guard(pid);

  std::string output;
  bool timed_out = false;
  auto deadline = std::chrono::steady_clock::now() + login_shell_timeout();
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fd{out[0], POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timed_out = true;
      break;
    }
    if (ready < 0) break;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (timed_out) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

// A profile may print a banner before the path: the last non-blank line,
// trimmed, is the answer.
std::string last_nonblank_line(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = text.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string_view line(text.data() + start, end - start);
    line = text::trim(line);
    if (!line.empty()) return std::string(line);
    if (start == 0) break;
    end = start - 1;
  }
  return {};
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> elements;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = path.find(':', start);
    elements.push_back(path.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return elements;
}

void add_missing(std::vector<std::string>& elements, const std::string& dir) {
  if (std::find(elements.begin(), elements.end(), dir) == elements.end()) elements.push_back(dir);
}

std::string join_path(const std::vector<std::string>& elements) {
  std::string joined;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i) joined += ':';
    joined += elements[i];
  }
  return joined;
}

}  // namespace

std::string repair_search_path(const std::optional<std::string>& login_output,
                               const std::optional<std::string>& inherited) {
  // A PATH that is not valid text counts as unset.
  std::vector<std::string> own;
  if (inherited && text::is_valid_utf8(*inherited)) own = split_path(*inherited);
  std::vector<std::string> elements;
  if (login_output) {
    std::string line = last_nonblank_line(text::to_valid_utf8(*login_output));
    if (!line.empty()) elements = split_path(line);
  }
  if (!elements.empty()) {
    // The login shell's folders come first; the process keeps the ones it
    // was started with, so a tool on either path is found.
    for (const std::string& dir : own) add_missing(elements, dir);
    return join_path(elements);
  }
  if (!inherited || !text::is_valid_utf8(*inherited)) return kFallbackPath;
  elements = std::move(own);
  for (const char* dir : kEnsured) add_missing(elements, dir);
  return join_path(elements);
}

namespace {

// The login shell's answer, asked again once it is a minute old or the
// shell program changed on disk (another SHELL, or the file replaced).
std::optional<std::string> login_shell_answer(const std::string& shell) {
  KeptAnswer now;
  now.shell = shell;
  struct stat st {};
  if (::stat(shell.c_str(), &st) == 0) {
    now.dev = st.st_dev;
    now.ino = st.st_ino;
    now.size = st.st_size;
    now.mtime = st.st_mtim;
  }
  auto same = [&](const KeptAnswer& k) {
    return k.shell == now.shell && k.dev == now.dev && k.ino == now.ino && k.size == now.size &&
           k.mtime.tv_sec == now.mtime.tv_sec && k.mtime.tv_nsec == now.mtime.tv_nsec &&
           std::chrono::steady_clock::now() - k.asked < login_shell_keep();
  };
  {
    std::lock_guard lock(g_kept_mutex);
    if (g_kept && same(*g_kept)) return g_kept->output;
  }
  now.output = ask_login_shell(shell);
  now.asked = std::chrono::steady_clock::now();
  std::lock_guard lock(g_kept_mutex);
  g_kept = now;
  return now.output;
}

}  // namespace

namespace {

void repair_now() {
  std::optional<std::string> login_output;
  if (const char* shell = std::getenv("SHELL"); shell && *shell) login_output = login_shell_answer(shell);

  std::lock_guard lock(g_mutex);
  std::optional<std::string> inherited = g_path;
  if (!inherited) {
    if (const char* path = std::getenv("PATH")) inherited = std::string(path);
  }
  g_path = repair_search_path(login_output, inherited);
  if (g_env_writes) setenv("PATH", g_path->c_str(), 1);
}

}  // namespace

void fix_path_env() {
  {
    std::unique_lock lock(g_mutex);
    wait_for_first_repair(lock);
  }
  repair_now();
}

void begin_path_repair() {
  {
    std::lock_guard lock(g_mutex);
    // Other threads run from now on: setenv would race with their getenv.
    g_env_writes = false;
    g_first_pending = true;
  }
  std::thread([] {
    struct Ended {
      ~Ended() {
        {
          std::lock_guard lock(g_mutex);
          g_first_pending = false;
        }
        g_first_done.notify_all();
      }
    } ended;
    repair_now();
  }).detach();
}

std::string current_search_path() {
  std::unique_lock lock(g_mutex);
  wait_for_first_repair(lock);
  if (g_path) return *g_path;
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

std::optional<std::filesystem::path> find_on_search_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto usable = [](const std::string& candidate) {
    struct stat st {};
    return stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           access(candidate.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::string candidate(name);
    if (usable(candidate)) return std::filesystem::path(candidate);
    return std::nullopt;
  }
  std::string path = current_search_path();
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (usable(candidate)) return std::filesystem::path(candidate);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

void set_environment_writes(bool enabled) {
  std::lock_guard lock(g_mutex);
  g_env_writes = enabled;
}

Task<void> repair_search_path() {
  auto repair = [] { fix_path_env(); };
  co_await run_blocking(std::move(repair));
}

}  // namespace quenza

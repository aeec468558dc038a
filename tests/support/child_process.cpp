/*
 * Starts a program with its standard output on a pipe and its standard error in a file, and ends
 * it by signal. A reader thread appends the pipe's data to a shared buffer until end of file, and
 * waiting callers are woken at each change. The functions that end the child reap it first, then
 * join the reader, which finishes once no process holds the pipe's write end.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/temp_env.hpp"

extern char** environ;

namespace quenza::testing {

struct ChildProcess::Output {
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;
  bool closed = false;
  std::thread reader;
};

ChildProcess::ChildProcess(ChildOptions options)
    : m_stderr_file(std::move(options.stderr_file)), m_out(std::make_shared<Output>()) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // The key keeps its '=', so an override of "PATH=" does not also drop "PATHEXT=".
    std::string key = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& extra : options.env) replaced = replaced || extra.rfind(key, 0) == 0;
    if (!replaced) env_store.push_back(entry);
  }
  env_store.insert(env_store.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  // These pointers lead into env_store, which must not change from here until the spawn.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, m_stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.new_session) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  } else {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means the child's own pid becomes the group id, which lets stop() signal the whole
    // group as -m_pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  int rc = posix_spawn(&m_pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must give up its write end, or the reader would never see end of file.
  close(out_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    m_pid = -1;
    throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(rc));
  }

  // Captures the shared buffer and descriptor by value, so the thread does not depend on this
  // object's address.
  m_out->reader = std::thread([out = m_out, fd = out_pipe[0]] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(out->mutex);
      if (n <= 0) {
        out->closed = true;
        out->changed.notify_all();
        break;
      }
      out->text.append(buf, static_cast<size_t>(n));
      out->changed.notify_all();
    }
    close(fd);
  });
}

ChildProcess::~ChildProcess() { stop(); }

std::optional<std::string> ChildProcess::wait_for_line(
    const std::function<bool(std::string_view)>& accept, std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  std::unique_lock lock(m_out->mutex);
  // Each wake-up scans again from the first line, so `accept` may see a line repeatedly. It runs
  // with the mutex held and must not call stdout_text().
  m_out->changed.wait_for(lock, timeout, [&] {
    size_t start = 0, end;
    while ((end = m_out->text.find('\n', start)) != std::string::npos) {
      std::string_view line = std::string_view(m_out->text).substr(start, end - start);
      if (accept(line)) {
        found = std::string(line);
        return true;
      }
      start = end + 1;
    }
    return m_out->closed;
  });
  return found;
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard lock(m_out->mutex);
  return m_out->text;
}

std::string ChildProcess::stderr_text() const { return read_file(m_stderr_file); }

int ChildProcess::terminate() {
  int result = -1;
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result = WEXITSTATUS(status);
    // Descendants left in the group may still hold the pipe open, which would keep the join below
    // waiting.
    kill(-m_pid, SIGKILL);
    m_pid = -1;
  }
  if (m_out->reader.joinable()) m_out->reader.join();
  return result;
}

void ChildProcess::signal_and_wait(int signal) {
  // With a pid of -1, kill() would address every process we may signal.
  if (m_pid <= 0) return;
  kill(m_pid, signal);
  int status = 0;
  while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
  if (m_out->reader.joinable()) m_out->reader.join();
}

void ChildProcess::stop() {
  if (m_pid > 0) {
    kill(-m_pid, SIGKILL);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
  }
  if (m_out->reader.joinable()) m_out->reader.join();
}

}  // namespace quenza::testing

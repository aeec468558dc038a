#include "util/child_guard.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "util/child_call.hpp"
#include "util/test_seams.hpp"

namespace quenza {

namespace {

using Clock = std::chrono::steady_clock;

// One record of the socket: '+' guards a group, '-' forgets it. A
// sequenced-packet socket keeps each record whole, whichever thread sends.
struct Record {
  char op = '+';
  std::int32_t pgid = 0;
};

constexpr int kWatcherFd = 3;

bool group_is_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

bool send_record(int fd, char op, pid_t pgid) {
  Record record{op, static_cast<std::int32_t>(pgid)};
  ssize_t sent;
  do {
    sent = ::send(fd, &record, sizeof record, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof record);
}

std::chrono::milliseconds end_grace() {
  if (const char* ms = seams::env_value("QUENZA_CHILD_EXIT_GRACE_MS")) return std::chrono::milliseconds(std::atol(ms));
  return std::chrono::seconds(2);
}

class Watcher {
 public:
  void guard(pid_t pgid) {
    std::lock_guard lock(m_mutex);
    m_groups.insert(pgid);
    if (m_socket >= 0 && send_record(m_socket, '+', pgid)) return;
    // Not started yet, or it died: a new one learns every guarded group.
    restart();
  }

  void forget(pid_t pgid) {
    if (!group_is_gone(pgid)) return;
    std::lock_guard lock(m_mutex);
    if (m_groups.erase(pgid) == 0 || m_socket < 0) return;
    // A watcher that died is replaced at the next guard.
    send_record(m_socket, '-', pgid);
  }

 private:
  void restart() {
    if (m_socket >= 0) {
      ::close(m_socket);
      m_socket = -1;
      int status = 0;
      ::waitpid(m_pid, &status, WNOHANG);
    }
    if (m_starts >= kMaxStarts) return;
    ++m_starts;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    pid_t pid = spawn_fresh_copy({kGroupWatcherFlag, std::to_string(end_grace().count())}, pair[1], true);
    ::close(pair[1]);
    if (pid < 0) {
      ::close(pair[0]);
      return;
    }
    m_socket = pair[0];
    m_pid = pid;
    for (pid_t group : m_groups) send_record(m_socket, '+', group);
  }

  // A watcher that cannot be started is not tried on every spawn.
  static constexpr int kMaxStarts = 3;
  std::mutex m_mutex;
  int m_socket = -1;
  pid_t m_pid = -1;
  int m_starts = 0;
  std::set<pid_t> m_groups;
};

// Never destroyed: children are still started while the program exits.
Watcher& watcher() {
  static Watcher* w = new Watcher;
  return *w;
}

}  // namespace

void guard_process_group(pid_t pgid) {
  if (pgid > 0) watcher().guard(pgid);
}

void forget_process_group(pid_t pgid) {
  if (pgid > 0) watcher().forget(pgid);
}

void serve_group_watcher(const char* grace_ms) {
  // The terminal's and the session's signals are for the program; the
  // watcher ends when the program's end of the socket closes.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
  const auto grace = std::chrono::milliseconds(std::atol(grace_ms));
  std::set<pid_t> groups;
  // Groups whose last member is gone are forgotten now and then, so that a
  // reused number is never signalled.
  constexpr auto kPrune = std::chrono::seconds(5);
  Clock::time_point pruned = Clock::now();
  for (;;) {
    if (Clock::now() - pruned >= kPrune) {
      std::erase_if(groups, group_is_gone);
      pruned = Clock::now();
    }
    pollfd ready{kWatcherFd, POLLIN, 0};
    int n = ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kPrune).count()));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
    Record record;
    ssize_t got = ::recv(kWatcherFd, &record, sizeof record, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero: the program has ended, however it ended.
    if (got != static_cast<ssize_t>(sizeof record)) break;
    if (record.op == '+')
      groups.insert(record.pgid);
    else
      groups.erase(record.pgid);
  }
  for (pid_t group : groups) ::kill(-group, SIGTERM);
  const Clock::time_point deadline = Clock::now() + grace;
  for (;;) {
    std::erase_if(groups, group_is_gone);
    if (groups.empty() || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t group : groups) ::kill(-group, SIGKILL);
  ::_exit(0);
}

}  // namespace quenza

#include "util/child_call.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace quenza {

namespace {

// The child's answer: one marker byte, then the result or the error text.
constexpr char kValue = 'v';
constexpr char kError = 'e';
constexpr char kNoMemory = 'm';

void write_fully(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += static_cast<std::size_t>(put);
  }
}

[[noreturn]] void child_main(int out, const std::function<std::string()>& work) {
  std::string answer;
  try {
    answer = kValue + work();
  } catch (const std::bad_alloc&) {
    answer = std::string(1, kNoMemory);
  } catch (const std::exception& e) {
    answer = kError + std::string(e.what());
  }
  write_fully(out, answer);
  ::_exit(0);
}

}  // namespace

ChildOutcome run_in_child(const std::function<std::string()>& work, std::chrono::milliseconds limit) {
  ChildOutcome outcome;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome.died = true;
    return outcome;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    outcome.died = true;
    return outcome;
  }
  if (pid == 0) {
    ::close(fds[0]);
    child_main(fds[1], work);
  }
  ::close(fds[1]);
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  if (outcome.timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (outcome.timed_out) return outcome;
  bool exited_cleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!exited_cleanly || answer.empty()) {
    outcome.died = true;
    return outcome;
  }
  if (answer[0] == kValue) {
    outcome.ok = true;
    outcome.bytes = answer.substr(1);
  } else if (answer[0] == kNoMemory) {
    outcome.out_of_memory = true;
  } else {
    outcome.error = answer.substr(1);
  }
  return outcome;
}

}  // namespace quenza

#include "util/child_call.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "util/child_guard.hpp"
#include "util/error.hpp"

extern char** environ;

namespace quenza {

namespace {

// The child's answer: one marker byte, then the result or the error text.
constexpr char kValue = 'v';
constexpr char kError = 'e';
constexpr char kNoMemory = 'm';

// The child is this program again with these first arguments, and answers
// on this descriptor, so that whatever it prints stays out of the answer.
constexpr const char* kChildFlag = "--quenza-child-task";
constexpr int kAnswerFd = 3;

std::map<std::string, ChildTask, std::less<>>& tasks() {
  static std::map<std::string, ChildTask, std::less<>> table;
  return table;
}

void write_fully(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += static_cast<std::size_t>(put);
  }
}

std::string self_path() {
  char buffer[4096];
  ssize_t got = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (got <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(got));
}

}  // namespace

// It runs /proc/self/exe itself, which still leads to this program when its
// file was replaced or removed since it started (an update, a rebuild).
pid_t spawn_fresh_copy(const std::vector<std::string>& args, int fd, bool quiet) {
  const std::string program = self_path();
  if (program.empty()) return -1;
  // Above the standard descriptors and 3, so that the dup2 below always
  // makes a new, inheritable descriptor 3.
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (high < 0) return -1;
  static constexpr const char* kSelf = "/proc/self/exe";
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    ::close(high);
    return -1;
  }
  ::posix_spawnattr_init(&attr);
  if (quiet)
    for (int std_fd : {0, 1, 2}) ::posix_spawn_file_actions_addopen(&actions, std_fd, "/dev/null", O_RDWR, 0);
  ::posix_spawn_file_actions_adddup2(&actions, high, kAnswerFd);
  // Descriptors opened elsewhere without close-on-exec stay out of the copy.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, kAnswerFd + 1);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> texts{program};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, kSelf, &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(high);
  return rc == 0 ? pid : -1;
}

ChildTaskName::ChildTaskName(const char* name, ChildTask task) { tasks().emplace(name, task); }

void serve_child_task_if_asked(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kGroupWatcherFlag) == 0) serve_group_watcher(argv[2]);
  if (argc != 4 || std::strcmp(argv[1], kChildFlag) != 0) return;
  auto found = tasks().find(std::string_view(argv[2]));
  if (found == tasks().end()) ::_exit(2);
  std::string answer;
  try {
    answer = kValue + found->second(argv[3]);
  } catch (const std::bad_alloc&) {
    answer = std::string(1, kNoMemory);
  } catch (const std::exception& e) {
    answer = kError + std::string(e.what());
  }
  write_fully(kAnswerFd, answer);
  ::_exit(0);
}

ChildOutcome run_child_task(std::string_view name, const std::string& argument, std::chrono::milliseconds limit) {
  ChildOutcome outcome;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome.died = true;
    return outcome;
  }
  pid_t pid = spawn_fresh_copy({kChildFlag, std::string(name), argument}, fds[1], false);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    outcome.died = true;
    return outcome;
  }
  // Its own group, ended with this program should it be killed meanwhile.
  GuardedGroup guard(pid);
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

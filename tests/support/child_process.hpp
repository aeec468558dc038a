#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenza::testing {

struct ChildOptions {
  std::vector<std::string> argv;        // argv[0] is the program's path
  std::vector<std::string> env;         // "KEY=VALUE", override the inherited ones
  std::filesystem::path stderr_file;    // standard error goes there
  // Leads a session of its own (and so a group of its own), which everything
  // it starts belongs to unless it leaves it: tests find its descendants by it.
  bool new_session = false;
};

// A child in its own process group whose standard output is drained all the
// time (so it never blocks on a full pipe) and kept for the test.
class ChildProcess {
 public:
  explicit ChildProcess(ChildOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;

  pid_t pid() const { return m_pid; }
  // The first complete output line `accept` takes, or nullopt when the
  // output closes or `timeout` passes first.
  std::optional<std::string> wait_for_line(const std::function<bool(std::string_view)>& accept,
                                           std::chrono::milliseconds timeout);
  std::string stdout_text() const;
  std::string stderr_text() const;
  // SIGTERM to the child and waits for it: its exit status, or -1 when a
  // signal ended it.
  int terminate();
  // Kills the process group and waits for it.
  void stop();
  // Sends `signal` to the child alone and waits for its end.
  void signal_and_wait(int signal);

 private:
  struct Output;
  pid_t m_pid = -1;
  std::filesystem::path m_stderr_file;
  std::shared_ptr<Output> m_out;
};

}  // namespace quenza::testing

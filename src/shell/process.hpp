#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/runtime.hpp"

namespace quenza {

enum class OutputStream { Stdout, Stderr };

// What to start. The program is a bare name resolved on `search_path` (the
// repaired search path by default) or a path containing a slash.
struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;  // after argv[0], which is `program`
  // The whole environment as "KEY=VALUE"; unset: the process's own with PATH
  // replaced by the search path.
  std::optional<std::vector<std::string>> env;
  // "KEY=VALUE" entries set on top of that environment (replacing the key).
  std::vector<std::string> extra_env;
  std::optional<std::string> search_path;
  std::optional<std::filesystem::path> cwd;
  // When it runs out the process group is killed and the end counts as
  // `timed_out` (both modes).
  std::optional<std::chrono::milliseconds> timeout;
  // Called for each line (without its line end) on a runtime worker, in the
  // order the child wrote them per stream; it must not block.
  std::function<void(OutputStream, std::string_view)> on_line;
  // When no output byte arrives for this long the process group is killed and
  // the end counts as `timed_out` (event mode only).
  std::optional<std::chrono::milliseconds> idle_timeout;
};

struct ExitStatus {
  std::optional<int> code;    // exit status when it ended normally
  std::optional<int> signal;  // the signal that ended it
  bool timed_out = false;
  bool success() const { return code && *code == 0 && !timed_out; }
};

// One event of a child started with `ChildProcess::spawn_events`.
struct ProcessEvent {
  enum class Kind { Stdout, Stderr, Terminated };
  Kind kind = Kind::Stdout;
  // A line's bytes with their terminator: a line ends at a line feed, or at a
  // carriage return when the bytes read so far hold no line feed; a last
  // piece without a terminator comes as it is.
  std::string bytes;
  ExitStatus status;  // Terminated only
};

struct ProcessOutput {
  ExitStatus status;
  std::string out;  // stdout lines, each followed by "\n"
  std::string err;  // stderr likewise
};

// A started child: its own process group, stdin from /dev/null, no other
// descriptor inherited, stdout and stderr read line by line without blocking
// a runtime worker (the exit is watched through a pidfd).
class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
 public:
  // Throws Error with the operating system's text when the program cannot be
  // found ("No such file or directory (os error 2)") or started.
  // An argument or environment entry holding a NUL byte is refused with
  // "Invalid argument (os error 22)" rather than cut short.
  static std::shared_ptr<ChildProcess> spawn(ProcessSpec spec);

  // The same start in event mode (`on_line` is not used): the output comes
  // through `next_event`.
  static std::shared_ptr<ChildProcess> spawn_events(ProcessSpec spec);

  ~ChildProcess();
  int pid() const { return m_pid; }

  // Ends when the child has exited and both streams are read to their end.
  Task<ExitStatus> wait();

  // Sends `signal` (SIGKILL by default) to the whole process group; nothing
  // once the child has been reaped.
  void kill(int signal = 9);

  // Event mode: the stdout and stderr lines in arrival order across both
  // pipes, then one Terminated event, then nothing (the end). Terminated
  // comes once both pipes have closed and the child was reaped, or, when a
  // grandchild still holds a pipe after the child exited, after a short grace
  // (reading stops then). Only one caller at a time.
  Task<std::optional<ProcessEvent>> next_event();

  // Event mode: stops reading and ends whatever still runs in the child's
  // process group (SIGTERM, then SIGKILL after a short grace). A child that
  // was reaped with both pipes closed is left alone. Safe to call twice.
  void release();

  struct State;

 private:
  ChildProcess() = default;
  static std::shared_ptr<ChildProcess> start(ProcessSpec spec, bool event_mode);
  int m_pid = -1;
  bool m_events_ended = false;  // the consumer's side of the event mode
  std::shared_ptr<State> m_state;
};

// Starts a program and collects everything it writes. A program that cannot
// be started throws as `ChildProcess::spawn` does.
Task<ProcessOutput> run_process(ProcessSpec spec);

// The file `program` resolves to on `search_path`: a name with a slash is
// taken as it is; otherwise the first executable regular file in the list
// (an empty element is the working directory).
std::optional<std::filesystem::path> resolve_program(std::string_view program,
                                                     std::string_view search_path);

// This process's environment with PATH set to `search_path`: what a child
// gets unless its spec names an environment.
std::vector<std::string> child_environment(const std::string& search_path);

// How long event mode waits for the pipes after the child exited, and how
// long a released group gets between SIGTERM and SIGKILL (2 s; test builds
// read QUENZA_CHILD_EXIT_GRACE_MS).
std::chrono::milliseconds child_exit_grace();

}  // namespace quenza

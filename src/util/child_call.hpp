#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// Work on untrusted input through a library that may crash on it: the work
// runs in a fresh copy of this program, so that a fault there ends only the
// child. A fresh copy rather than a bare fork: a fork of a process with other
// threads inherits whatever locks they held at that moment (the allocator's,
// the logger's, the dynamic loader's), and a child that then touched one
// waited for ever.
namespace quenza {

struct ChildOutcome {
  bool ok = false;
  std::string bytes;             // the work's result when ok
  std::string error;             // the Error text the work threw, when not ok
  bool out_of_memory = false;    // the work threw std::bad_alloc
  bool died = false;             // the child ended without an answer (a signal, a sanitizer)
  bool timed_out = false;        // killed after `limit`
};

// The work a child can be asked to do: one text in, the result's bytes out;
// it may throw quenza::Error (its text comes back) or std::bad_alloc.
using ChildTask = std::string (*)(const std::string& argument);

// Names a task; declared at namespace scope next to the task, so that the
// fresh copy of the program knows it by the time its main runs.
struct ChildTaskName {
  ChildTaskName(const char* name, ChildTask task);
};

// The first step of every main that can reach run_child_task: when this
// process is such a child, it does the task, answers, and exits; otherwise
// it returns at once.
void serve_child_task_if_asked(int argc, char** argv);

// Starts a fresh copy of this program with `args` after its path, `fd` as
// its descriptor 3 and no other descriptor beyond the standard three, as the
// leader of a new process group; `quiet` gives it /dev/null for those three.
// The process id, or -1 when it cannot be started.
pid_t spawn_fresh_copy(const std::vector<std::string>& args, int fd, bool quiet);

// Runs the task `name` on `argument` in a fresh copy of this program and
// gives its result (or how it ended). It is killed after `limit`. Blocks:
// call it on the blocking pool.
ChildOutcome run_child_task(std::string_view name, const std::string& argument, std::chrono::milliseconds limit);

}  // namespace quenza

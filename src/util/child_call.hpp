#pragma once
#include <chrono>
#include <functional>
#include <string>

#include "util/expected.hpp"

// Work on untrusted input through a library that may crash on it: the work
// runs in a forked child, so that a fault there ends only the child.
namespace quenza {

struct ChildOutcome {
  bool ok = false;
  std::string bytes;             // the work's result when ok
  std::string error;             // the Error text the work threw, when not ok
  bool out_of_memory = false;    // the work threw std::bad_alloc
  bool died = false;             // the child ended without an answer (a signal, a sanitizer)
  bool timed_out = false;        // killed after `limit`
};

// Runs `work` in a child made by fork(): its result (or the text of the
// quenza::Error it throws) comes back through a pipe. The child does nothing
// else: no logging, no locks of the parent, _exit at the end. It is killed
// after `limit`. Blocks: call it on the blocking pool.
ChildOutcome run_in_child(const std::function<std::string()>& work, std::chrono::milliseconds limit);

}  // namespace quenza

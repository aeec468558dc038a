#pragma once
#include <sys/types.h>

// Every process group this program starts ends with it, however it ends: a
// clean exit, a signal it does not handle, a crash or SIGKILL. A watcher, a
// fresh copy of this program started with the first guarded group, holds one
// end of a socket whose other end only this program holds (close-on-exec, so
// no child inherits it). When that end closes, which the kernel does on any
// exit, the watcher sends SIGTERM to every group still guarded, SIGKILL to
// what is left after 2 s (test builds read QUENZA_CHILD_EXIT_GRACE_MS), and
// exits. Children of children stay in
// their parent's group, so git's helpers and a runner's own children go too.
namespace quenza {

// Guards the group `pgid` (a child started as the leader of a new group).
// Without a watcher (it could not be started) nothing happens.
void guard_process_group(pid_t pgid);

// Drops the group from the watcher's list when it holds no process any more,
// so that its number, once reused, is never signalled; a group that still
// has members stays guarded (the watcher forgets it once it is empty).
void forget_process_group(pid_t pgid);

// A guarded group for the life of the object.
class GuardedGroup {
 public:
  explicit GuardedGroup(pid_t pgid) : m_pgid(pgid) { guard_process_group(pgid); }
  ~GuardedGroup() { forget_process_group(m_pgid); }
  GuardedGroup(const GuardedGroup&) = delete;
  GuardedGroup& operator=(const GuardedGroup&) = delete;

 private:
  pid_t m_pgid;
};

// The first argument of the fresh copy that watches.
inline constexpr const char* kGroupWatcherFlag = "--quenza-group-watcher";

// In the fresh copy started as the watcher: watches until this program's
// end closes and never returns. Called by serve_child_task_if_asked.
[[noreturn]] void serve_group_watcher(const char* grace_ms);

}  // namespace quenza

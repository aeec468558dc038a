#pragma once
#include <atomic>
#include <memory>

#include "util/runtime.hpp"

namespace quenza {

// A request to stop: a flag read and written with sequentially consistent
// ordering, and a wake-up for tasks that wait on something else (a silent
// child, a slow request) and must stop as soon as it is set.
class StopFlag {
 public:
  StopFlag();
  ~StopFlag();
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  bool is_set() const { return m_set.load(std::memory_order_seq_cst); }
  // Sets the flag and wakes every waiter; later waits end at once.
  void set();
  // Ends once the flag is set (at once when it already is).
  Task<void> wait();

  struct Wake;

 private:
  std::atomic<bool> m_set{false};
  std::shared_ptr<Wake> m_wake;
};

}  // namespace quenza

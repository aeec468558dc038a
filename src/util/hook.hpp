#pragma once
#include <functional>
#include <mutex>
#include <utility>

namespace quenza {

// A call from a lower subsystem into a higher one. The lower subsystem
// declares the hook (in its hooks.hpp) and calls it; the higher one installs
// its function at start-up. An empty hook means the higher subsystem is not
// there, and the caller does without it.
template <class Signature>
class Hook;

template <class R, class... A>
class Hook<R(A...)> {
 public:
  using Function = std::function<R(A...)>;

  void install(Function fn) {
    std::lock_guard lock(m_mutex);
    m_fn = std::move(fn);
  }

  // A copy of the installed function (empty when none), so that a call never
  // runs under the lock. Name it before awaiting what it returns.
  Function get() const {
    std::lock_guard lock(m_mutex);
    return m_fn;
  }

 private:
  mutable std::mutex m_mutex;
  Function m_fn;
};

}  // namespace quenza

#include "util/runtime.hpp"

#include <algorithm>
#include <thread>

#include <spdlog/spdlog.h>

namespace quenza {

namespace {
unsigned worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }
}  // namespace

// The blocking pool is large: database leases wait on it, and each of the
// five connections, child-process waits and file conversions may hold a
// thread for a long time.
Runtime::Runtime() : m_io(static_cast<int>(worker_count())), m_blocking(32) {}

Runtime& Runtime::get() {
  static Runtime* runtime = new Runtime();  // never destroyed: detached tasks outlive main
  return *runtime;
}

void Runtime::start_workers() {
  if (m_started) return;
  m_started = true;
  for (unsigned i = 0; i < worker_count(); ++i) {
    std::thread([this] {
      auto guard = asio::make_work_guard(m_io);
      for (;;) {
        try {
          m_io.run();
          break;
        } catch (const std::exception& e) {
          spdlog::error("runtime worker caught: {}", e.what());
        }
      }
    }).detach();
  }
}

void spawn_detached(Task<void> task, std::string what) {
  asio::co_spawn(Runtime::get().io(), std::move(task),
                 [what = std::move(what)](std::exception_ptr ep) {
                   if (!ep) return;
                   try {
                     std::rethrow_exception(ep);
                   } catch (const std::exception& e) {
                     spdlog::error("{} failed: {}", what, e.what());
                   }
                 });
}

}  // namespace quenza

#include "util/runtime.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

namespace quenza {

namespace {
unsigned worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }
}  // namespace

// The rest of the blocking pool's threads come with the claims.
Runtime::Runtime() : m_io(static_cast<int>(worker_count())), m_blocking(kBlockingFirst) {}

Runtime& Runtime::get() {
  static Runtime* runtime = new Runtime();  // never destroyed: detached tasks outlive main
  return *runtime;
}

void Runtime::start_workers(unsigned count) {
  std::lock_guard lock(m_workers_mutex);
  for (; m_workers < std::min(count, worker_count()); ++m_workers) {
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

Runtime::BlockingClaim::BlockingClaim() { Runtime::get().claim_blocking(); }

Runtime::BlockingClaim::~BlockingClaim() {
  if (m_held) Runtime::get().release_blocking();
}

void Runtime::claim_blocking() {
  std::lock_guard lock(m_blocking_mutex);
  ++m_blocking_claims;
  if (m_blocking_claims <= m_blocking_threads || m_blocking_threads >= kBlockingLimit) return;
  try {
    // Never joined, like the pool: the runtime lives until the process ends.
    std::thread([this] { m_blocking.attach(); }).detach();
    ++m_blocking_threads;
  } catch (const std::system_error& e) {
    // The job still runs, on a thread the pool already has.
    spdlog::warn("blocking pool could not start a thread: {}", e.what());
  }
}

void Runtime::release_blocking() {
  std::lock_guard lock(m_blocking_mutex);
  --m_blocking_claims;
}

unsigned Runtime::blocking_threads() const {
  std::lock_guard lock(m_blocking_mutex);
  return m_blocking_threads;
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

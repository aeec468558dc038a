#pragma once
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quenza {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

// The asynchronous runtime: one io_context served by one worker per core for
// commands and background tasks, and a separate pool for blocking work.
class Runtime {
 public:
  static Runtime& get();

  asio::io_context& io() { return m_io; }
  asio::thread_pool& blocking_pool() { return m_blocking; }

  // Starts worker threads until there are `count` of them, one per core at
  // most (all by default). The io_context keeps running until the process
  // ends.
  void start_workers(unsigned count = ~0u);

  // A job on the blocking pool that may hold its thread for long, counted
  // from before it is posted until it ends: the pool starts with one thread
  // and gains one whenever every thread it has is spoken for, up to
  // `kBlockingLimit`, so a start that blocks little makes few threads.
  class BlockingClaim {
   public:
    BlockingClaim();
    ~BlockingClaim();
    BlockingClaim(BlockingClaim&& other) noexcept : m_held(std::exchange(other.m_held, false)) {}
    BlockingClaim(const BlockingClaim&) = delete;
    BlockingClaim& operator=(const BlockingClaim&) = delete;
    BlockingClaim& operator=(BlockingClaim&&) = delete;

   private:
    bool m_held = true;
  };

  // Database leases wait on the pool, and each of the five connections,
  // child-process waits and file conversions may hold a thread for long.
  static constexpr unsigned kBlockingLimit = 32;
  // Threads the blocking pool starts with: one for its timers and short jobs.
  static constexpr unsigned kBlockingFirst = 1;

  // Threads the blocking pool has started so far.
  unsigned blocking_threads() const;

 private:
  Runtime();
  void claim_blocking();
  void release_blocking();

  asio::io_context m_io;
  asio::thread_pool m_blocking;
  std::mutex m_workers_mutex;
  unsigned m_workers = 0;
  mutable std::mutex m_blocking_mutex;
  unsigned m_blocking_threads = kBlockingFirst;
  unsigned m_blocking_claims = 0;
};

// Runs `f` on the blocking pool and resumes the caller on its own executor.
// Exceptions thrown by `f` are rethrown in the caller.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Named first: g++ 12 destroys a closure temporary inside co_await twice,
  // which releases the captures of `f` one time too many.
  auto job = [f = std::move(f), claim = Runtime::BlockingClaim()]() mutable -> Task<R> {
    Runtime::BlockingClaim held = std::move(claim);
    co_return f();
  };
  co_return co_await asio::co_spawn(Runtime::get().blocking_pool(), std::move(job),
                                    asio::use_awaitable);
}

// Runs `f` on the blocking pool; nobody waits for it.
template <class F>
void post_blocking(F f) {
  asio::post(Runtime::get().blocking_pool(), [f = std::move(f), claim = Runtime::BlockingClaim()]() mutable {
    Runtime::BlockingClaim held = std::move(claim);
    f();
  });
}

// Starts a task that nobody awaits ("started and never awaited"). An escaping
// exception is logged at error level with `what` as context.
void spawn_detached(Task<void> task, std::string what = "background task");

}  // namespace quenza

#pragma once
#include <exception>
#include <functional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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

  // Starts the worker threads (once). The io_context keeps running until
  // the process ends.
  void start_workers();

 private:
  Runtime();
  asio::io_context m_io;
  asio::thread_pool m_blocking;
  bool m_started = false;
};

// Runs `f` on the blocking pool and resumes the caller on its own executor.
// Exceptions thrown by `f` are rethrown in the caller.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Named first: g++ 12 destroys a closure temporary inside co_await twice,
  // which releases the captures of `f` one time too many.
  auto job = [f = std::move(f)]() mutable -> Task<R> { co_return f(); };
  co_return co_await asio::co_spawn(Runtime::get().blocking_pool(), std::move(job),
                                    asio::use_awaitable);
}

// Starts a task that nobody awaits ("started and never awaited"). An escaping
// exception is logged at error level with `what` as context.
void spawn_detached(Task<void> task, std::string what = "background task");

}  // namespace quenza

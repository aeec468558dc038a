#pragma once
#include <future>
#include <type_traits>

#include "util/runtime.hpp"

namespace quenza::testing {

// Runs a task on the runtime's workers and waits for its result in the test
// thread; exceptions are rethrown here.
template <class T>
T run_sync(Task<T> task) {
  Runtime::get().start_workers();
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(Runtime::get().io(), std::move(task),
                 [&promise](std::exception_ptr ep, auto... value) {
                   if (ep)
                     promise.set_exception(ep);
                   else if constexpr (sizeof...(value) == 0)
                     promise.set_value();
                   else
                     promise.set_value(std::move(value)...);
                 });
  return future.get();
}

}  // namespace quenza::testing

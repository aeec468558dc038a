#pragma once
#include <type_traits>
#include <utility>

#include "db/pool.hpp"

namespace quenza {

// Runs `job` on a connection of the app's pool, opening the pool first; its
// failures and the pool's go to the caller.
template <class Handle, class F>
auto with_pool(const Handle& app, F job) -> Task<std::invoke_result_t<F&, sql::Connection&>> {
  DbPool pool = co_await get_pool(app);
  co_return co_await pool.with(std::move(job));
}

}  // namespace quenza

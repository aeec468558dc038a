#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "shell/body_budget.hpp"
#include "support/async.hpp"

namespace quenza {
namespace {

using testing::run_sync;

// A reservation started on the runtime; its task ends once it got a lease
// (which goes with it) or none.
struct Pending {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  bool got = false;
};

void start(BodyBudget& budget, std::size_t bytes, Pending& p) {
  Runtime::get().start_workers();
  asio::co_spawn(
      Runtime::get().io(),
      [&budget, bytes, &p]() -> Task<void> {
        BodyBudget::Lease lease = co_await budget.reserve(bytes);
        p.got = static_cast<bool>(lease);
      },
      [&p](std::exception_ptr) { p.done.set_value(); });
}

// Waits without a clock for the budget to report `n` waiting reservations.
void await_waiting(const BodyBudget& budget, std::size_t n) {
  while (budget.waiting() != n) std::this_thread::yield();
}

TEST(BodyBudget, ALargeBodyWaitsUntilTheEarlierOnesLeaveRoom) {
  BodyBudget budget(3000);
  BodyBudget::Lease first = run_sync(budget.reserve(2000));
  BodyBudget::Lease small = run_sync(budget.reserve(1000));
  EXPECT_EQ(budget.held(), 3000u);

  Pending second;
  start(budget, 2000, second);
  await_waiting(budget, 1);
  EXPECT_EQ(budget.held(), 3000u);
  // Freeing too little leaves it waiting.
  small = BodyBudget::Lease();
  await_waiting(budget, 1);
  first = BodyBudget::Lease();
  second.finished.get();
  EXPECT_TRUE(second.got);
  // Its lease went with the task.
  EXPECT_EQ(budget.held(), 0u);

  // More than the whole budget waits for all of it, and then goes.
  BodyBudget::Lease huge = run_sync(budget.reserve(10'000));
  EXPECT_EQ(budget.held(), 3000u);
}

TEST(BodyBudget, ClosingWakesTheWaitingWithNothing) {
  BodyBudget budget(100);
  BodyBudget::Lease all = run_sync(budget.reserve(100));
  Pending waiting;
  start(budget, 50, waiting);
  await_waiting(budget, 1);
  budget.close();
  waiting.finished.get();
  EXPECT_FALSE(waiting.got);
  EXPECT_FALSE(run_sync(budget.reserve(1)));
}

}  // namespace
}  // namespace quenza

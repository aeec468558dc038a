#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "util/runtime.hpp"

namespace quenza {
namespace {

// Jobs that each hold a blocking thread until the gate opens.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned running = 0;
  bool open = false;

  // Waits (bounded, so a pool that does not grow fails instead of hanging)
  // until `pred` holds.
  template <class Pred>
  bool wait_until(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), pred);
  }
};

// A parameter, not a capture: the coroutine's frame keeps it.
Task<bool> held_job(Gate* gate) {
  co_return co_await run_blocking([gate] {
    {
      std::lock_guard lock(gate->mutex);
      ++gate->running;
    }
    gate->changed.notify_all();
    return gate->wait_until([gate] { return gate->open; });
  });
}

std::vector<std::future<bool>> start_held_jobs(Gate& gate, unsigned count) {
  Runtime::get().start_workers();
  std::vector<std::future<bool>> jobs;
  for (unsigned i = 0; i < count; ++i)
    jobs.push_back(asio::co_spawn(Runtime::get().io(), held_job(&gate), asio::use_future));
  return jobs;
}

void open_and_finish(Gate& gate, std::vector<std::future<bool>>& jobs) {
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  gate.changed.notify_all();
  for (auto& job : jobs) EXPECT_TRUE(job.get());
}

TEST(BlockingPool, GrowsUntilEveryClaimedJobRunsAtOnceThenStopsAtItsLimit) {
  // Twenty jobs that wait for each other finish only if all twenty threads
  // exist together.
  Gate some;
  auto twenty = start_held_jobs(some, 20);
  ASSERT_TRUE(some.wait_until([&] { return some.running == 20; })) << some.running << " of 20 running";
  EXPECT_GE(Runtime::get().blocking_threads(), 20u);
  open_and_finish(some, twenty);

  // Past the limit the rest wait their turn on the threads there are.
  const unsigned limit = Runtime::kBlockingLimit;
  Gate many;
  auto more = start_held_jobs(many, limit + 8);
  ASSERT_TRUE(many.wait_until([&] { return many.running == limit; })) << many.running << " running";
  EXPECT_EQ(Runtime::get().blocking_threads(), limit);
  {
    std::lock_guard lock(many.mutex);
    EXPECT_EQ(many.running, limit);
  }
  open_and_finish(many, more);
  EXPECT_EQ(many.running, limit + 8);
  EXPECT_EQ(Runtime::get().blocking_threads(), limit);
}

}  // namespace
}  // namespace quenza

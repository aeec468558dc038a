/*
 * Checks the two ways of turning a thrown exception into a value. best_effort logs the failure and
 * returns a bool or an optional value, while attempt hands the failure back inside an Expected.
 * Both are given plain callables here, and best_effort is also given coroutine tasks, which
 * run_sync drives to their end. Log text is gathered in memory by Captured and compared whole.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "support/async.hpp"
#include "util/expected.hpp"

namespace quenza {
namespace {

struct Captured {
  // The sink keeps a reference to this stream, so it is declared before the logger and outlives
  // it.
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger;
  Captured() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // Level and message only: a time stamp would make exact comparison impossible.
    sink->set_pattern("%l %v");
    logger = std::make_shared<spdlog::logger>("expected_test", sink);
    // spdlog loggers start at info, which would drop the debug lines the tests expect.
    logger->set_level(spdlog::level::trace);
  }
};

// Being a coroutine, it delivers the throw when the task is awaited, not at the call, so
// best_effort can still catch it.
Task<int> answer(bool fail) {
  if (fail) throw Error("no answer");
  co_return 42;
}

Task<void> chore(bool fail) {
  if (fail) throw std::runtime_error("chore failed");
  co_return;
}

TEST(BestEffort, GoesOnAfterAFailureAndSaysWhatFailed) {
  struct Case {
    bool fail;
    LogLevel level;
    std::string log;
  };
  for (const Case& c : std::vector<Case>{{false, spdlog::level::warn, ""},
                                         {true, spdlog::level::warn, "warning Saving the row: boom\n"},
                                         {true, spdlog::level::debug, "debug Saving the row: boom\n"}}) {
    SCOPED_TRACE(c.log);
    Captured captured;
    int runs = 0;
    bool ok = best_effort(captured.logger, "Saving the row", [&] {
      ++runs;
      if (c.fail) throw Error("boom");
    }, c.level);
    EXPECT_EQ(ok, !c.fail);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(captured.out.str(), c.log);

    Captured valued;
    // The same step with a return value: the result is then empty on failure, and value_or(0)
    // tells that from 7.
    auto count = best_effort(valued.logger, "Saving the row", [&] {
      if (c.fail) throw Error("boom");
      return 7;
    }, c.level);
    EXPECT_EQ(count.value_or(0), c.fail ? 0 : 7);
    EXPECT_EQ(valued.out.str(), c.log);
  }
}

TEST(BestEffort, StopsOnlyStandardExceptions) {
  // An int is not a std::exception, so it passes through to the caller.
  EXPECT_THROW(best_effort("Throwing a number", [] { throw 3; }), int);
}

TEST(BestEffort, TasksLikeSteps) {
  Captured captured;
  auto run = [&]() -> Task<std::vector<std::optional<int>>> {
    auto failing = answer(true);
    auto bad = co_await best_effort(captured.logger, "Asking", std::move(failing), spdlog::level::info);
    auto working = answer(false);
    auto good = co_await best_effort(captured.logger, "Asking", std::move(working));
    auto chore_fails = chore(true);
    bool done = co_await best_effort(captured.logger, "Doing the chore", std::move(chore_fails));
    auto chore_works = chore(false);
    bool done_too = co_await best_effort("Doing the chore", std::move(chore_works));
    co_return std::vector<std::optional<int>>{bad, good, done ? 1 : 0, done_too ? 1 : 0};
  };
  auto results = quenza::testing::run_sync(run());
  EXPECT_EQ(results, (std::vector<std::optional<int>>{std::nullopt, 42, 0, 1}));
  // The chore was given no level, so its line shows the default, debug. The two tasks that worked
  // logged nothing.
  EXPECT_EQ(captured.out.str(), "info Asking: no answer\ndebug Doing the chore: chore failed\n");
}

TEST(Attempt, StepsGiveTheirFailureAsAValue) {
  Expected<int> good = attempt([] { return 5; });
  Expected<int> bad = attempt([]() -> int { throw Error("bad input"); });
  // A step without a result gives Expected<void>, and an exception other than Error keeps its
  // text.
  Expected<void> plain = attempt([] { throw std::runtime_error("plain"); });
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(std::string(bad.error().what()), "bad input");
  EXPECT_EQ(bad.value_or(-1), -1);
  ASSERT_FALSE(plain);
  EXPECT_EQ(std::string(plain.error().what()), "plain");
}

}  // namespace
}  // namespace quenza

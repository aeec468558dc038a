/*
 * Runs small named tasks through run_child_task and checks what the ChildOutcome says about how
 * each ended. kTasks pairs a name with a function from an argument string to result bytes, and a
 * test picks a task by that name alone. The tests cover the kinds of ending, a result of several
 * megabytes, and starts made while other threads use the heap.
 */
#include "util/child_call.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.hpp"

namespace quenza {
namespace {

using namespace std::chrono_literals;

// Called by the task and again by the test, so both sides build the 8 MiB separately; the single
// odd byte also shows up data that arrives with the right length but shifted.
std::string big_result() {
  std::string big(8 * 1024 * 1024, 'x');
  big[12345] = 'y';
  return big;
}

// The tasks a fresh copy of this test program runs when asked.
const ChildTaskName kTasks[] = {
    {"test-value", [](const std::string& argument) { return argument + std::string("\0b", 2); }},
    {"test-empty", [](const std::string&) { return std::string(); }},
    {"test-error", [](const std::string&) -> std::string { throw Error("No readable rows in x.xls"); }},
    {"test-no-memory", [](const std::string&) -> std::string { throw std::bad_alloc(); }},
    {"test-crash",
     [](const std::string&) -> std::string {
       ::raise(SIGSEGV);
       return "unreached";
     }},
    {"test-exit", [](const std::string&) -> std::string { ::_exit(3); }},
    {"test-hang",
     [](const std::string&) -> std::string {
       // pause returns after a handled signal, so the loop is what keeps this task from finishing.
       for (;;) ::pause();
     }},
    {"test-big", [](const std::string&) { return big_result(); }},
    {"test-allocate",
     [](const std::string& argument) {
       // The vector reserves nothing and reallocates as it grows, so the child must use its heap.
       // For the argument "n" the last entry is "n999".
       std::vector<std::string> many;
       for (int i = 0; i < 1000; ++i) many.push_back(argument + std::to_string(i));
       return many.back();
     }},
};

TEST(RunInChild, GivesTheResultOrHowTheChildEnded) {
  struct Case {
    const char* task;
    // At most one flag is true in a row. A task that throws Error sets none of them and is known
    // by its error text.
    bool ok, out_of_memory, died, timed_out;
    std::string bytes, error;
  };
  const Case cases[] = {
      {"test-value", true, false, false, false, std::string("a\0b", 3), ""},
      {"test-empty", true, false, false, false, "", ""},
      {"test-error", false, false, false, false, "", "No readable rows in x.xls"},
      {"test-no-memory", false, true, false, false, "", ""},
      {"test-crash", false, false, true, false, "", ""},
      {"test-exit", false, false, true, false, "", ""},
      {"test-hang", false, false, false, true, "", ""},
      {"no-such-task", false, false, true, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    // Only the hanging child waits for its limit.
    ChildOutcome got = run_child_task(c.task, "a", std::string_view(c.task) == "test-hang" ? 200ms : 60s);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.out_of_memory, c.out_of_memory);
    EXPECT_EQ(got.died, c.died);
    EXPECT_EQ(got.timed_out, c.timed_out);
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(RunInChild, CarriesALargeResult) {
  ChildOutcome got = run_child_task("test-big", "", 60s);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.bytes, big_result());
}

// A child started while other threads allocate all the time still answers:
// it is a fresh program, not a fork holding their locks (a forked child of
// the sanitizer build waited for ever on the allocator's lock).
TEST(RunInChild, AnswersWhileOtherThreadsAllocate) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 4; ++t)
    busy.emplace_back([&stop] {
      while (!stop) {
        std::vector<std::string> churn(64, std::string(256, 'c'));
      }
    });
  for (int i = 0; i < 3; ++i) {
    ChildOutcome got = run_child_task("test-allocate", "n", 60s);
    // Not an ASSERT: returning here would destroy threads that are still joinable, which calls
    // std::terminate.
    EXPECT_TRUE(got.ok) << i;
    EXPECT_EQ(got.bytes, "n999");
  }
  // Must come before the joins, since the threads loop until they see it.
  stop = true;
  for (std::thread& t : busy) t.join();
}

}  // namespace
}  // namespace quenza

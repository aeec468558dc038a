#include "util/child_call.hpp"

#include <signal.h>
#include <unistd.h>

#include <new>
#include <string>

#include <gtest/gtest.h>

#include "util/error.hpp"

namespace quenza {
namespace {

using namespace std::chrono_literals;

TEST(RunInChild, GivesTheResultOrHowTheChildEnded) {
  struct Case {
    const char* name;
    std::function<std::string()> work;
    bool ok, out_of_memory, died, timed_out;
    std::string bytes, error;
  };
  const Case cases[] = {
      {"value", [] { return std::string("a\0b", 3); }, true, false, false, false, std::string("a\0b", 3), ""},
      {"empty value", [] { return std::string(); }, true, false, false, false, "", ""},
      {"error", []() -> std::string { throw Error("No readable rows in x.xls"); }, false, false, false, false,
       "", "No readable rows in x.xls"},
      {"no memory", []() -> std::string { throw std::bad_alloc(); }, false, true, false, false, "", ""},
      {"crash", []() -> std::string {
         ::raise(SIGSEGV);
         return "unreached";
       },
       false, false, true, false, "", ""},
      {"exit", []() -> std::string { ::_exit(3); }, false, false, true, false, "", ""},
      {"hang", []() -> std::string {
         for (;;) ::pause();
       },
       false, false, false, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the hanging child waits for its limit.
    ChildOutcome got = run_in_child(c.work, c.timed_out ? 200ms : 60s);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.out_of_memory, c.out_of_memory);
    EXPECT_EQ(got.died, c.died);
    EXPECT_EQ(got.timed_out, c.timed_out);
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(RunInChild, CarriesALargeResult) {
  std::string big(8 * 1024 * 1024, 'x');
  big[12345] = 'y';
  ChildOutcome got = run_in_child([&big] { return big; }, 60s);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.bytes, big);
}

}  // namespace
}  // namespace quenza

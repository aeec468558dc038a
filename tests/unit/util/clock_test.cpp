// The test-fixable clock, local dates and the fixed-decimals formatter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/temp_env.hpp"
#include "util/test_seams.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

using namespace quenza;

namespace {

SysTime at(std::int64_t unix_seconds) { return SysTime(std::chrono::seconds(unix_seconds)); }

TEST(Clock, FixedNowAndLocalDateEastOfUtc) {
  quenza::testing::ScopedEnv env;
  // POSIX offsets count westwards from UTC, which is why the sign is negative for a zone in the
  // east.
  env.set("TZ", "QZT-4");  // four hours east of UTC, no zone files needed
  tzset();
  // 2025-03-06T20:30:00Z is already 00:30 on the 7th locally.
  quenza::testing::set_now_override(at(1741293000));
  EXPECT_EQ(rfc3339_seconds_z(now()), "2025-03-06T20:30:00Z");
  EXPECT_EQ(local_date(now()), "2025-03-07");
  // Without an override now() follows the real clock again, so it must be later than the fixed
  // instant.
  quenza::testing::set_now_override(std::nullopt);
  EXPECT_GT(now().time_since_epoch().count(), at(1741293000).time_since_epoch().count());
  env.set("TZ", "UTC");
  tzset();
  EXPECT_EQ(local_date(at(1741293000)), "2025-03-06");
}

TEST(Text, FixedDecimalsRoundTiesToEven) {
  struct Case {
    double value;
    int decimals;
    const char* want;
  };
  // 62.5, 63.5, 3.25 and 4.75 are exact in binary, so they are real ties and go to the even digit:
  // 62, 64, 3.2 and 4.8. The very large values come out in exponent form with up to six
  // significant digits whatever decimals asks for, and a request for 400 decimals gives 20.
  for (const Case& c : {Case{62.5, 0, "62"}, Case{63.5, 0, "64"}, Case{3.25, 1, "3.2"},
                        Case{4.75, 1, "4.8"}, Case{66.66666666666666, 0, "67"},
                        Case{1.08345, 5, "1.08345"}, Case{0.0013499999999999623, 5, "0.00135"},
                        Case{-0.124757416135289, 2, "-0.12"}, Case{0.0, 0, "0"},
                        Case{999999999999999.9, 1, "999999999999999.9"}, Case{-1e308, 5, "-1e+308"},
                        Case{1.2345678e20, 2, "1.23457e+20"}, Case{1.5, 400, "1.50000000000000000000"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(text::fixed_decimals(c.value, c.decimals), c.want);
  }
}

TEST(Text, UpperCaseIsFullMapping) {
  // One character becomes two here, so a mapping from character to character would not do.
  EXPECT_EQ(text::to_upper("goldß"), "GOLDSS");
  EXPECT_EQ(text::to_upper("eur/usd"), "EUR/USD");
  EXPECT_EQ(text::to_upper("éclair"), "ÉCLAIR");
}

}  // namespace

/*
 * Parses timestamps and writes the accepted ones back in UTC, so one string comparison covers the
 * fields, offset and fraction.
 */
#include <gtest/gtest.h>

#include "util/time.hpp"

namespace quenza {
namespace {

TEST(ParseRfc3339, ReadsOffsetsAndFractionsAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // as written back in UTC
  };
  // 05:34:05.5+02:30 loses 2 h 30 min and becomes 03:04:05.500; 23:00-05:00 gains 5 h and passes
  // into the next day. Second 60 is read as 59. February 29 passes in 2024 but not in 2026.
  for (const Case& c : std::vector<Case>{
           {"2026-01-02T03:04:05.123+00:00", "2026-01-02T03:04:05.123+00:00"},
           {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05+00:00"},
           {"2026-01-02t05:34:05.5+02:30", "2026-01-02T03:04:05.500+00:00"},
           {"2026-01-01T23:00:00-05:00", "2026-01-02T04:00:00+00:00"},
           {"2024-02-29T00:00:00z", "2024-02-29T00:00:00+00:00"},
           {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59+00:00"},
           {"2026-02-29T00:00:00Z", std::nullopt},
           {"2026-01-02 03:04:05Z", std::nullopt},
           {"2026-01-02T03:04:05", std::nullopt},
           {"2026-01-02T03:04:05.Z", std::nullopt},
           {"2026-01-02T24:00:00Z", std::nullopt},
           {"2026-01-02T03:04:05+0000", std::nullopt},
           {"2026-01-02T03:04:05Z ", std::nullopt},
           {"", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc3339(c.text);
    ASSERT_EQ(t.has_value(), c.want.has_value());
    if (t) {
      EXPECT_EQ(rfc3339(*t), *c.want);
    }
  }
}

}  // namespace
}  // namespace quenza

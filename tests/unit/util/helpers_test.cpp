#include <gtest/gtest.h>

#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

using namespace quenza;

TEST(Rfc3339, FractionDigits) {
  struct Case {
    std::uint32_t nanos;
    const char* want;
  };
  for (const Case& c : {Case{0, "2026-03-01T09:05:07+00:00"},
                        Case{120000000, "2026-03-01T09:05:07.120+00:00"},
                        Case{123456000, "2026-03-01T09:05:07.123456+00:00"},
                        Case{1, "2026-03-01T09:05:07.000000001+00:00"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(rfc3339(1772355907, c.nanos), c.want);
  }
  EXPECT_EQ(rfc3339(951782400, 0), "2000-02-29T00:00:00+00:00");
  SysTime t{std::chrono::milliseconds(1772355907120)};
  EXPECT_EQ(rfc3339_seconds_z(t), "2026-03-01T09:05:07Z");
  EXPECT_EQ(rfc3339_millis_z(t), "2026-03-01T09:05:07.120Z");
}

TEST(Uuid, Version4Form) {
  std::array<std::uint8_t, 16> zero{};
  EXPECT_EQ(format_uuid_v4(zero), "00000000-0000-4000-8000-000000000000");
  EXPECT_NE(uuid_v4(), uuid_v4());
}

TEST(Text, TrimLowerAndCounts) {
  EXPECT_EQ(text::trim("\xE2\x80\x83 acme-1\t\xC2\xA0"), "acme-1");  // em space, no-break space
  // The end is read backwards: non-ASCII tails, broken sequences and all-space texts.
  const std::pair<std::string_view, std::string_view> ends[] = {
      {"a \xE3\x80\x80 \xC2\xA0", "a"},                   // ideographic and no-break spaces among ASCII ones
      {"\xC3\xA9\xE2\x80\x83", "\xC3\xA9"},                // a letter before an em space, no ASCII at all
      {"x\xE2\x80", "x\xE2\x80"},                          // a cut sequence is a character, not a space
      {"x\xE2\x80\xA8\xC2", "x\xE2\x80\xA8\xC2"},            // a lone lead byte after a line separator
      {"\xE2\x80\x83\t \xC2\xA0", ""},                     // nothing but spaces
      {"", ""},
  };
  for (auto [text, trimmed] : ends) EXPECT_EQ(text::trim_end(text), trimmed) << text;
  EXPECT_EQ(text::to_lower("\xC3\x84RGER \xCE\xA3\xCE\x91\xCE\xA3"), "\xC3\xA4rger \xCF\x83\xCE\xB1\xCF\x82");
  EXPECT_EQ(text::char_count("h\xC3\xA9\xE2\x80\xA6"), 3u);
  EXPECT_EQ(text::take_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(text::to_valid_utf8("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(text::split_whitespace(" a \xE2\x80\xA8 b "), (std::vector<std::string_view>{"a", "b"}));
}

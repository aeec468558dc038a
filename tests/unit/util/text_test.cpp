/*
 * Checks character classes, lower-casing and the cutting of UTF-8 into pieces of bounded size.
 * Lower-casing is compared with ICU called directly, which takes the text to UTF-16, lowers it
 * there and converts it back; the other tests carry their expected values themselves.
 */
#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "util/text.hpp"

using namespace quenza;

namespace {

// ICU's root-locale lower-casing, without any shortcut.
std::string icu_lower(std::string_view s) {
  // One status runs through all three calls: ICU functions return at once when it already holds a
  // failure, so the single check at the end covers them.
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 never needs more units than UTF-8 has bytes; the extra one leaves room for the
  // terminator.
  std::vector<UChar> utf16(s.size() + 1);
  int32_t len16 = 0;
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &len16, s.data(),
                static_cast<int32_t>(s.size()), &status);
  // Lower-casing can lengthen text: "İ" is one unit and becomes "i" plus a combining dot, two
  // units.
  std::vector<UChar> lowered(static_cast<std::size_t>(len16) * 3 + 1);
  int32_t len_lower = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                   utf16.data(), len16, "", &status);
  // One UTF-16 unit takes at most three bytes in UTF-8.
  std::string out(static_cast<std::size_t>(len_lower) * 3 + 1, '\0');
  int32_t len8 = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len8, lowered.data(), len_lower,
              &status);
  EXPECT_TRUE(U_SUCCESS(status));
  out.resize(static_cast<std::size_t>(len8));
  return out;
}

}  // namespace

TEST(Text, CharacterClasses) {
  struct Case {
    char32_t c;
    const char* what;
    bool alphabetic;
    bool numeric;
  };
  // Roman twelve is in both classes, so neither test may be written as the negation of the other.
  for (const Case& c : {Case{U'a', "a", true, false}, Case{U'Z', "Z", true, false},
                        Case{U'7', "7", false, true}, Case{U'_', "_", false, false},
                        Case{U' ', "space", false, false}, Case{U'\u00E9', "e acute", true, false},
                        Case{U'\u216B', "roman twelve (Nl)", true, true},
                        Case{U'\u00BD', "one half (No)", false, true},
                        Case{U'\u0663', "arabic-indic three (Nd)", false, true},
                        Case{U'\u4E2D', "ideograph", true, false},
                        Case{U'\U0001F600', "emoji", false, false},
                        Case{U'\u2014', "em dash", false, false}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text::is_alphabetic(c.c), c.alphabetic);
    EXPECT_EQ(text::is_numeric(c.c), c.numeric);
    EXPECT_EQ(text::is_alnum(c.c), c.alphabetic || c.numeric);
  }
}

TEST(Text, LowerCaseMatchesIcuOnAsciiAndMixedText) {
  std::string ascii;
  for (int b = 0; b < 0x80; ++b) ascii += static_cast<char>(b);
  EXPECT_EQ(text::to_lower(ascii), icu_lower(ascii));
  // The capital sigma that ends a word becomes "ς", not "σ", so mapping each character by itself
  // fails here.
  for (std::string_view s : {"HELLO World_2", "\xC3\x84RGER", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 X",
                             "\xC4\xB0ZM\xC4\xB0R", ""}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(text::to_lower(s), icu_lower(s));
  }
}

TEST(Text, BytePiecesEndOnCharacterBoundaries) {
  // "a" then é (2 bytes), € (3 bytes), 😀 (4 bytes), "z".
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  struct Case {
    std::size_t max;
    std::vector<std::string> want;
  };
  // With 5, "a" and é fill 3 bytes and € would make 6, so the piece ends early; € and 😀 would make
  // 7, while 😀 and "z" fit exactly.
  for (const Case& c : {Case{100, {s}}, Case{4, {"a\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "z"}},
                        Case{5, {"a\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80z"}},
                        Case{7, {"a\xC3\xA9\xE2\x82\xAC", "\xF0\x9F\x98\x80z"}}}) {
    SCOPED_TRACE(c.max);
    std::vector<std::string> got;
    for (std::string_view piece : text::byte_pieces(s, c.max)) {
      EXPECT_LE(piece.size(), c.max);
      EXPECT_TRUE(text::is_valid_utf8(piece));
      got.emplace_back(piece);
    }
    EXPECT_EQ(got, c.want);
  }
  EXPECT_TRUE(text::byte_pieces("", 4).empty());
  EXPECT_EQ(text::take_bytes("ab", 1), "a");
  // Continuation bytes only: cut at the bound, still moving on.
  EXPECT_EQ(text::take_bytes("\x80\x80\x80\x80\x80\x80", 2), "\x80\x80");
  // No whole é fits in 1 byte: take_bytes returns nothing, yet byte_pieces must still get through
  // the text.
  EXPECT_EQ(text::take_bytes("\xC3\xA9", 1), "");
  EXPECT_EQ(text::byte_pieces("\xC3\xA9", 1).size(), 2u);
}

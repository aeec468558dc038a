/*
 * Feeds the byte-string helpers small inputs with known results: splitting into lines and runs,
 * case-blind comparison, trimming, hex, replacement and phrase search. Where a table is used, the
 * row's text goes into SCOPED_TRACE, so a failure names its row, and the brackets make blank or
 * empty input visible. The tests share no state and need no order. Lines holds views, so whatever
 * text they point into has to outlive the comparison.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "util/phrase_match.hpp"
#include "util/text.hpp"

namespace quenza::text {
namespace {

using Lines = std::vector<std::string_view>;

// A line ends at "\n", and one "\r" directly before it goes too. A final "\n" opens no further
// empty line. The two modes differ only in a last line that has no "\n" but ends in "\r".
TEST(TextHelpers, SplitLines) {
  struct Case {
    std::string text;
    Lines keep;  // LastLineCr::keep
    Lines drop;  // LastLineCr::drop
  };
  // In "a\r\r\nb" just the "\r" next to "\n" is taken, which leaves "a\r". In "a\n\r" the last
  // line is a lone "\r": drop turns it into "", which still counts as a line.
  for (const Case& c : std::vector<Case>{
           {"", {}, {}},
           {"one", {"one"}, {"one"}},
           {"one\n", {"one"}, {"one"}},
           {"one\ntwo", {"one", "two"}, {"one", "two"}},
           {"one\r\ntwo\r\n", {"one", "two"}, {"one", "two"}},
           {"one\r\ntwo\r", {"one", "two\r"}, {"one", "two"}},
           {"\n\n", {"", ""}, {"", ""}},
           {"a\n\r", {"a", "\r"}, {"a", ""}},
           {"a\r\r\nb", {"a\r", "b"}, {"a\r", "b"}},
           {"a\rb\n", {"a\rb"}, {"a\rb"}},
       }) {
    SCOPED_TRACE("[" + c.text + "]");
    // Without a mode the result must equal that of keep, which pins the default argument.
    EXPECT_EQ(split_lines(c.text), c.keep);
    EXPECT_EQ(split_lines(c.text, LastLineCr::keep), c.keep);
    EXPECT_EQ(split_lines(c.text, LastLineCr::drop), c.drop);
  }
}

// The limit caps the number of lines, and the text after it is left out, not joined to the last
// line: "a\nb\nc" with 2 gives "a" and "b".
TEST(TextHelpers, SplitLinesLimit) {
  struct Case {
    std::string text;
    std::size_t limit;
    Lines want;
  };
  for (const Case& c : std::vector<Case>{{"a\nb\nc", 0, {}},
                                         {"a\nb\nc", 2, {"a", "b"}},
                                         {"a\r\nb\r\nc\r", 3, {"a", "b", "c\r"}},
                                         {"a\nb\n", 5, {"a", "b"}}}) {
    SCOPED_TRACE("[" + c.text + "] " + std::to_string(c.limit));
    EXPECT_EQ(split_lines(c.text, LastLineCr::keep, c.limit), c.want);
  }
}

TEST(TextHelpers, Iequals) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // "@" and "`" (0x40, 0x60), "[" and "{" (0x5B, 0x7B) and the second bytes of Ä and ä (0x84,
  // 0xA4) differ by 0x20, just as "A" and "a" do. A comparison that ignores this bit without
  // checking for a letter would call them equal.
  for (const Case& c : std::vector<Case>{{"", "", true},
                                         {"br", "BR", true},
                                         {"Localhost:8080", "localhost:8080", true},
                                         {"gzip", "gzip ", false},
                                         {"a", "b", false},
                                         {"@", "`", false},
                                         {"[", "{", false},
                                         {"\xc3\x84", "\xc3\xa4", false},  // Ä and ä: ASCII only
                                         {"\xc3\x84", "\xc3\x84", true}}) {
    SCOPED_TRACE("[" + c.a + "] [" + c.b + "]");
    EXPECT_EQ(iequals(c.a, c.b), c.want);
    // The swapped call catches a version that folds only one side.
    EXPECT_EQ(iequals(c.b, c.a), c.want);
  }
}

TEST(TextHelpers, TrimSpacesAndTabs) {
  struct Case {
    std::string in, want;
  };
  // Line ends are kept although they are white space. The no-break space is the two bytes C2 A0
  // and must stay whole.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {" \t ", ""},
                                         {"\tq=0.5 ", "q=0.5"},
                                         {"a b", "a b"},
                                         {"\r\nx\n", "\r\nx\n"},
                                         {"\xc2\xa0x", "\xc2\xa0x"}}) {
    SCOPED_TRACE("[" + c.in + "]");
    EXPECT_EQ(trim_spaces_and_tabs(c.in), c.want);
  }
}

// Runs of letters and "_", the characters decoded first ("é" is a letter,
// an ill-formed byte is none).
TEST(TextHelpers, SplitRuns) {
  // The predicate gets a whole decoded character, so the two bytes of "é" are judged once. Digits
  // pass as well, through is_alnum.
  auto word = [](char32_t c) { return is_alnum(c) || c == U'_'; };
  struct Case {
    std::string in;
    Lines want;
  };
  // 0xFF occurs nowhere in UTF-8, so it parts "x" from "y". A run that reaches the end of the
  // text, as in "  trailing", must be emitted without a separator after it.
  for (const Case& c : std::vector<Case>{{"", {}},
                                         {" - ", {}},
                                         {"a", {"a"}},
                                         {"snake_case, café!", {"snake_case", "café"}},
                                         {"x\xffy", {"x", "y"}},
                                         {"  trailing", {"trailing"}}}) {
    SCOPED_TRACE("[" + c.in + "]");
    EXPECT_EQ(split_runs(c.in, word), c.want);
  }
}

// Left to right, a replacement never searched again; an empty pattern, which
// would match between every two characters, changes nothing and ends.
TEST(TextHelpers, LowerHex) {
  EXPECT_EQ(lower_hex(""), "");
  // The length is given because the text starts with a zero byte; a view made from the bare
  // literal would be empty. 0x0f needs its leading zero, and 0xff must not be sign-extended into
  // more than two digits.
  EXPECT_EQ(lower_hex(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(lower_hex("abc"), "616263");
}

TEST(TextHelpers, ReplaceAll) {
  struct Case {
    std::string text, from, to, want;
  };
  // "aaa" with "a" to "aa" ends at six letters because the search resumes behind the inserted
  // text. "aaaa" with "aa" to "a" has two matches side by side and gives "aa", which is not
  // reduced again.
  for (const Case& c : std::vector<Case>{{"", "a", "b", ""},
                                         {"abc", "", "x", "abc"},
                                         {"", "", "x", ""},
                                         {"a.b.c", ".", "/", "a/b/c"},
                                         {"aaa", "a", "aa", "aaaaaa"},
                                         {"aaaa", "aa", "a", "aa"},
                                         {"use a::{b}", "::{", "::", "use a::b}"},
                                         {"rate-limit-x", "-", "", "ratelimitx"},
                                         {"no hit", "zz", "y", "no hit"},
                                         {"caf\u00e9 caf\u00e9", "\u00e9", "e", "cafe cafe"}}) {
    SCOPED_TRACE("[" + c.text + "] [" + c.from + "] [" + c.to + "]");
    // replace_all edits its argument in place and the row is const, hence the copy.
    std::string s = c.text;
    replace_all(s, c.from, c.to);
    EXPECT_EQ(s, c.want);
  }
}

// Byte-exact; an empty phrase is held nowhere, so an empty entry of a
// configured list matches nothing.
TEST(TextHelpers, ContainsAny) {
  struct Case {
    std::string text;
    std::vector<std::string> phrases;
    bool want;
  };
  // In {"", "c"} the empty entry is passed over without ending the search, so "c" is still found.
  for (const Case& c : std::vector<Case>{{"let me check that", {"one sec", "let me check"}, true},
                                         {"Let me check", {"let me check"}, false},
                                         {"abc", {}, false},
                                         {"abc", {""}, false},
                                         {"", {""}, false},
                                         {"abc", {"", "c"}, true},
                                         {"", {"a"}, false},
                                         {"caf\u00e9", {"\u00e9"}, true}}) {
    SCOPED_TRACE("[" + c.text + "]");
    EXPECT_EQ(phrase::contains_any(c.text, c.phrases), c.want);
  }
  // The same test over a fixed array, a braced list and a list of views.
  constexpr std::string_view kArray[] = {"vpn", "sso"};
  constexpr std::array<std::string_view, 2> kStd = {"vpn", "sso"};
  const std::vector<std::string_view> views = {"vpn", "sso"};
  EXPECT_TRUE(phrase::contains_any("our sso broke", kArray));
  EXPECT_TRUE(phrase::contains_any("our sso broke", kStd));
  EXPECT_TRUE(phrase::contains_any("our sso broke", views));
  // A bare braced list has no type that a template could deduce, so this call compiles only while
  // contains_any has a parameter such a list can initialise.
  EXPECT_TRUE(phrase::contains_any("our sso broke", {"vpn", "sso"}));
  EXPECT_FALSE(phrase::contains_any("our SSO broke", {"vpn", "sso"}));
}

}  // namespace
}  // namespace quenza::text

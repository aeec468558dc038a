#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/text.hpp"

namespace quenza::text {
namespace {

using Lines = std::vector<std::string_view>;

TEST(TextHelpers, SplitLines) {
  struct Case {
    std::string text;
    Lines keep;  // LastLineCr::keep
    Lines drop;  // LastLineCr::drop
  };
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
    EXPECT_EQ(split_lines(c.text), c.keep);
    EXPECT_EQ(split_lines(c.text, LastLineCr::keep), c.keep);
    EXPECT_EQ(split_lines(c.text, LastLineCr::drop), c.drop);
  }
}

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
    EXPECT_EQ(iequals(c.b, c.a), c.want);
  }
}

TEST(TextHelpers, TrimSpacesAndTabs) {
  struct Case {
    std::string in, want;
  };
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
  auto word = [](char32_t c) { return is_alnum(c) || c == U'_'; };
  struct Case {
    std::string in;
    Lines want;
  };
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

}  // namespace
}  // namespace quenza::text

#include <gtest/gtest.h>

#include "retrieval/text_fuzzy.hpp"
#include "util/text.hpp"

using namespace quenza;

TEST(TextFuzzy, ExpandAndTokens) {
  EXPECT_EQ(fuzzy::expand_abbr("U"), "U");
  EXPECT_EQ(fuzzy::expand_abbr("u"), "you");
  EXPECT_EQ(fuzzy::expand_abbr("sí"), "yes");
  EXPECT_EQ(fuzzy::expand_abbr("adiós"), "bye");
  EXPECT_EQ(fuzzy::expand_abbr("namaskaram"), "hello");
  EXPECT_EQ(fuzzy::expand_abbr("inshaallah"), "okay");
  EXPECT_EQ(fuzzy::expand_abbr("thxx"), "thxx");
  EXPECT_EQ(fuzzy::expand_abbr("Ty"), "Ty");
  EXPECT_EQ(fuzzy::tokens("Thanks!!! ;)"), (std::vector<std::string>{"Thanks"}));
  EXPECT_EQ(fuzzy::tokens("don't la2"), (std::vector<std::string>{"don", "t", "no"}));
  EXPECT_EQ(fuzzy::soft_phrase("U"), "you");
  EXPECT_EQ(fuzzy::soft_phrase("Thx!! U rock"), "thanks you rock");
  EXPECT_EQ(fuzzy::soft_phrase("?! ;)"), "");
}

TEST(TextFuzzy, EditDistanceAndFuzzyEquality) {
  EXPECT_EQ(fuzzy::edit_distance("ab", "abcdef"), 99u);
  EXPECT_EQ(fuzzy::edit_distance("", "abcdef"), 6u);
  EXPECT_EQ(fuzzy::edit_distance("abc", "abc"), 0u);
  EXPECT_EQ(fuzzy::edit_distance("héllo", "hello"), 1u);
  struct Case {
    std::string_view a, b;
    bool want;
  };
  for (const Case& c : {Case{"yes", "yea", false}, Case{"helo", "hello", true},
                        Case{"serach", "search", false},
                        Case{"recomendaton", "recommendation", true},
                        Case{"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvwxz", false},
                        Case{"adiós", "bye", true}, Case{"shukran", "ty", true},
                        Case{"thx", "thanks", true}}) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(fuzzy::tokens_fuzzy_equal(c.a, c.b), c.want);
    EXPECT_EQ(fuzzy::tokens_fuzzy_equal(c.b, c.a), c.want);
  }
}

TEST(TextFuzzy, UnicodeClasses) {
  EXPECT_TRUE(text::is_alphabetic(U'é'));
  EXPECT_TRUE(text::is_alphabetic(U'中'));
  EXPECT_FALSE(text::is_alphabetic(U'7'));
  EXPECT_TRUE(text::is_numeric(U'½'));
  EXPECT_TRUE(text::is_numeric(U'Ⅻ'));
  EXPECT_TRUE(text::is_numeric(U'٣'));
  EXPECT_FALSE(text::is_alnum(U'\''));
  EXPECT_FALSE(text::is_alnum(U'😀'));
  EXPECT_FALSE(text::is_alnum(U'\u094D'));  // the Devanagari virama is neither
}

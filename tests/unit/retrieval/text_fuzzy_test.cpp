/*
 * Checks word matching that forgives typos and chat shorthand. expand_abbr looks a word up in a
 * fixed table, tokens splits a text and expands each piece, and soft_phrase joins the pieces in
 * lower case. tokens_fuzzy_equal expands both words before it counts edits, so two different short
 * forms can be equal. The functions keep no state between calls, so the tests can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "retrieval/text_fuzzy.hpp"
#include "util/text.hpp"

using namespace quenza;
using Words = std::vector<std::string>;

TEST(TextFuzzy, ExpandAndTokens) {
  // Lookup is case-sensitive, so U stays as it is here. soft_phrase lowers the case before looking
  // up, which is why it turns the same U into you.
  EXPECT_EQ(fuzzy::expand_abbr("U"), "U");
  EXPECT_EQ(fuzzy::expand_abbr("u"), "you");
  EXPECT_EQ(fuzzy::expand_abbr("sí"), "yes");
  EXPECT_EQ(fuzzy::expand_abbr("adiós"), "bye");
  EXPECT_EQ(fuzzy::expand_abbr("namaskaram"), "hello");
  EXPECT_EQ(fuzzy::expand_abbr("inshaallah"), "okay");
  EXPECT_EQ(fuzzy::expand_abbr("thxx"), "thxx");
  EXPECT_EQ(fuzzy::expand_abbr("Ty"), "Ty");
  EXPECT_EQ(fuzzy::tokens("Thanks!!! ;)"), (std::vector<std::string>{"Thanks"}));
  // The apostrophe splits a word, while a digit does not: don't becomes two tokens, and la2 stays
  // whole and is found in the table.
  EXPECT_EQ(fuzzy::tokens("don't la2"), (std::vector<std::string>{"don", "t", "no"}));
  EXPECT_EQ(fuzzy::soft_phrase("U"), "you");
  EXPECT_EQ(fuzzy::soft_phrase("Thx!! U rock"), "thanks you rock");
  EXPECT_EQ(fuzzy::soft_phrase("?! ;)"), "");
}

TEST(TextFuzzy, EditDistanceAndFuzzyEquality) {
  // Lengths 2 and 6 lie too far apart to be worth counting, so the answer is the marker 99. An
  // empty side is answered with the other's length, whatever the gap.
  EXPECT_EQ(fuzzy::edit_distance("ab", "abcdef"), 99u);
  EXPECT_EQ(fuzzy::edit_distance("", "abcdef"), 6u);
  EXPECT_EQ(fuzzy::edit_distance("abc", "abc"), 0u);
  // Characters are counted, not bytes: the accented letter takes two bytes in UTF-8 but costs one
  // edit.
  EXPECT_EQ(fuzzy::edit_distance("héllo", "hello"), 1u);
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // The tolerance depends on word length. yes and yea differ by one edit and are too short for it,
  // helo gets one, and recomendaton gets the two it lacks. serach fails because a swap costs two
  // edits. The 25-letter pair differs only in its last letter and is still refused.
  for (const Case& c : {Case{"yes", "yea", false}, Case{"helo", "hello", true},
                        Case{"serach", "search", false},
                        Case{"recomendaton", "recommendation", true},
                        Case{"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvwxz", false},
                        Case{"adiós", "bye", true}, Case{"shukran", "ty", true},
                        Case{"thx", "thanks", true}}) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(fuzzy::tokens_fuzzy_equal(c.a, c.b), c.want);
    // Swapping the arguments must not change the answer.
    EXPECT_EQ(fuzzy::tokens_fuzzy_equal(c.b, c.a), c.want);
  }
}

TEST(TextFuzzy, UnicodeClasses) {
  EXPECT_TRUE(text::is_alphabetic(U'é'));
  EXPECT_TRUE(text::is_alphabetic(U'中'));
  EXPECT_FALSE(text::is_alphabetic(U'7'));
  // Numeric is wider than the digits 0 to 9: fractions, Roman numeral characters and digits of
  // other scripts count too.
  EXPECT_TRUE(text::is_numeric(U'½'));
  EXPECT_TRUE(text::is_numeric(U'Ⅻ'));
  EXPECT_TRUE(text::is_numeric(U'٣'));
  EXPECT_FALSE(text::is_alnum(U'\''));
  EXPECT_FALSE(text::is_alnum(U'😀'));
  EXPECT_FALSE(text::is_alnum(U'\u094D'));  // the Devanagari virama is neither
}

TEST(FuzzyAbbreviations, EveryEntryExpandsAsListed) {
  // The table as written: expansion, then its tokens separated by ", ".
  struct Row {
    std::string_view expansion;
    std::string_view tokens;
  };
  const Row rows[] = {
      {"you", "u"},
      {"your", "ur"},
      {"now", "rn"},
      {"please", "pls, plz"},
      {"nope", "np, nop"},
      {"nah", "na, naw"},
      {"hey", "hai, heyo, heya"},
      {"yeah", "ya, ye, yah"},
      {"nice", "mashallah, mashaallah"},
      {"no", "laa, la2, non, nao, nahi, não, nein, nahin, hindi"},
      {"bye", "gn, cu, brb, gtg, cya, ttyl, chao, adios, hasta, adiós"},
      {"thanks", "ty, yw, thx, tyvm, tysm, grax, shukr, afwan, merci, valeu, danke, shukran, shukria, sukriya, gracias, salamat, shukriya, obrigado, obrigada, dhanyavad, dhanyavaad"},
      {"yes", "fr, fs, ha, ji, si, ja, oo, yas, bet, han, sí, oui, sim, opo, yess, yass, frfr, copy, naam, aiwa, aywa, haan, sige, yesss, roger, na3am, ouais"},
      {"hello", "gm, sup, hru, wyd, ola, wsup, ahle, hola, olá, ahlan, salam, salut, hallo, guten, musta, wassup, salaam, asalam, habibi, coucou, marhaba, assalam, habibti, namaste, bonjour, kumusta, marhaban, namaskar, namaskaram"},
      {"okay", "kk, ig, okk, tbh, idc, omg, lol, imo, dac, gut, okie, kewl, lmao, haha, imho, tmam, thik, acha, sahi, vale, afaik, yalla, yalah, tamam, theek, accha, achha, claro, bueno, hahaha, tammam, khalas, bilkul, khallas, daccord, enshalla, inshallah, inshaallah"},
  };
  // Counts what the loop really checked, so a split that skips or merges tokens shows up in the
  // total.
  std::size_t entries = 0;
  for (const Row& row : rows) {
    std::string_view rest = row.tokens;
    while (!rest.empty()) {
      std::size_t comma = rest.find(", ");
      std::string_view token = rest.substr(0, comma);
      // At the last token find gives npos: substr then takes the whole rest, and the emptied rest
      // ends the loop. For "np, nop" the comma is at 2, so the rest starts at 4.
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
      SCOPED_TRACE(token);
      EXPECT_EQ(fuzzy::expand_abbr(token), row.expansion);
      ++entries;
    }
  }
  EXPECT_EQ(entries, 151u);
  // Near misses stay themselves: other case, one letter more or less, longer texts.
  for (std::string_view token : {"U", "Ty", "thxx", "th", "", "inshaallahh", "yesssss", "Hola",
                                 "si\xCC\x81", "NAO", "thanks", "hello"}) {
    SCOPED_TRACE(token);
    // An unlisted word comes back as a view of the argument, so the string has to outlive the
    // result.
    std::string owned(token);
    EXPECT_EQ(fuzzy::expand_abbr(owned), token);
    EXPECT_EQ(fuzzy::expand_abbr(owned).data(), owned.data());  // a view of the argument
  }
}

TEST(FuzzyTokens, SplitExpandAndJoin) {
  struct Case {
    std::string_view in;
    Words tokens;
    std::string_view soft;
  };
  for (const Case& c : {
           Case{"U", {"U"}, "you"},
           Case{"Thanks!!! ;)", {"Thanks"}, "thanks"},
           Case{"don't la2", {"don", "t", "no"}, "don t no"},
           Case{"Thx!! U rock", {"Thx", "U", "rock"}, "thanks you rock"},
           Case{"snake_case v1.2", {"snake", "case", "v1", "2"}, "snake case v1 2"},
           Case{"Adi\xC3\x93S \xF0\x9F\x91\x8B gracias", {"Adi\xC3\x93S", "thanks"}, "bye thanks"},
           Case{"\xE2\x85\xAB\xC2\xBD", {"\xE2\x85\xAB\xC2\xBD"}, "\xE2\x85\xBB\xC2\xBD"},
           Case{"?! \xE2\x80\x94 ...", {}, ""},
           Case{"", {}, ""},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fuzzy::tokens(c.in), c.tokens);
    EXPECT_EQ(fuzzy::soft_phrase(c.in), c.soft);
  }
}

TEST(FuzzyEquality, AnyTokenAgainstAnyWord) {
  static constexpr std::string_view kWords[] = {"search", "google"};
  // With no tokens or no words there is nothing to match, so both answer false.
  EXPECT_FALSE(fuzzy::has_fuzzy_token({}, kWords));
  EXPECT_FALSE(fuzzy::has_fuzzy_token({"search"}, {}));
  EXPECT_TRUE(fuzzy::has_fuzzy_token({"please", "gogle"}, kWords));
  EXPECT_FALSE(fuzzy::has_fuzzy_token({"please", "serach"}, kWords));
}

TEST(TextFuzzy, BoundedEditDistance) {
  struct Case {
    std::string_view a, b;
    std::size_t bound, want;
  };
  // Beyond the bound the result is bound + 1, not the true distance: ab and abcdef are 4 apart,
  // but bound 2 gives 3. kitten and sitting are exactly 3 apart, so bounds 5 and 2 give the same
  // number with different meanings.
  for (const Case& c : {Case{"kitten", "sitting", 5, 3}, Case{"kitten", "sitting", 2, 3},
                        Case{"", "abc", 5, 3}, Case{"abc", "abc", 0, 0}, Case{"ab", "ba", 2, 2},
                        Case{"ab", "abcdef", 2, 3}, Case{"caf\xC3\xA9", "cafe", 1, 1},
                        Case{"kubernetes", "kubernetse", 2, 2}}) {
    SCOPED_TRACE(std::string(c.a) + "/" + std::string(c.b));
    EXPECT_EQ(fuzzy::edit_distance_within(c.a, c.b, c.bound), c.want);
    EXPECT_EQ(fuzzy::edit_distance_within(c.b, c.a, c.bound), c.want);
  }
  std::string a25(25, 'a'), b25 = a25;
  // One edit in the middle of 25 letters is refused as well, so the length decides here and not
  // the place of the edit.
  b25[12] = 'b';
  EXPECT_FALSE(fuzzy::tokens_fuzzy_equal(a25, b25));
  EXPECT_TRUE(fuzzy::tokens_fuzzy_equal("ty", "gracias"));
  // u expands to you, one edit from yo, and words this short get no tolerance.
  EXPECT_FALSE(fuzzy::tokens_fuzzy_equal("u", "yo"));
}

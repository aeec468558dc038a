/*
 * Pins down the lexical ranking rules in two ways: tables of worked inputs and results, and
 * generated texts on which the library must agree with the plain rules. The tests go from tokens
 * through loose equality to term scores and path boosts. The later rules rest on the earlier ones,
 * so a failure near the top can explain those further down.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "retrieval/lexical.hpp"
#include "unit/retrieval/corpus.hpp"
#include "unit/retrieval/plain_scoring.hpp"

using namespace quenza;
using Tokens = std::vector<std::string>;

TEST(RagTokenize, LowerCasedRunsOfTwoBytesOrMore) {
  struct Case {
    std::string_view in;
    Tokens want;
  };
  // Length is measured in bytes after lowering: é alone has two and stays, while a and b are
  // dropped, as are the single i and r left over from İZMİR. Letters and numbers beyond ASCII are
  // token characters, so ⅻ½ is one token, but an emoji separates its neighbours.
  for (const Case& c : {
           Case{"Hello, World_2 a b \xC3\xA9", {"hello", "world_2", "\xC3\xA9"}},
           Case{"\xC3\x84RGER", {"\xC3\xA4rger"}},
           // Final sigma: the last capital sigma of a word lowers to ς.
           Case{"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91\xCE\xA3",
                {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "\xCF\x83\xCE\xB1\xCF\x82"}},
           // The root locale lowers İ to i and a combining dot, which is no
           // token character: the dot splits the word.
           Case{"\xC4\xB0ZM\xC4\xB0R", {"zmi"}},
           Case{"\xE2\x85\xAB\xC2\xBD \xE4\xB8\xAD\xF0\x9F\x98\x80\xE6\x96\x87", {"\xE2\x85\xBB\xC2\xBD", "\xE4\xB8\xAD", "\xE6\x96\x87"}},
           Case{"", {}},
           Case{"a b c 1 - _", {}},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(rag::tokenize(c.in), c.want);
  }
}

TEST(RagTokenize, AsciiShortcutMatchesTheUnicodePath) {
  quenza::testing::Corpus corpus(7);
  for (int i = 0; i < 300; ++i) {
    std::string t = corpus.text(1 + corpus.pick(30));
    SCOPED_TRACE(t);
    // plain::tokenize takes the Unicode route for ASCII input too, so a text that both routes read
    // differently stops the test here.
    ASSERT_EQ(rag::tokenize(t), plain::tokenize(t));
  }
}

TEST(RagStopwords, TheSixtySixWords) {
  int count = 0;
  for (std::string_view w :
       {"or", "the", "and", "for", "has", "had", "you", "any", "who", "how", "why", "can", "did",
        "are", "was", "get", "got", "with", "from", "this", "that", "have", "your", "some", "what",
        "when", "will", "just", "into", "onto", "over", "than", "then", "also", "very", "more",
        "most", "such", "only", "does", "were", "been", "food", "look", "tell", "like", "know",
        "want", "need", "make", "made", "these", "those", "where", "which", "could", "would",
        "about", "under", "other", "being", "thing", "should", "things", "please", "morning"}) {
    SCOPED_TRACE(w);
    EXPECT_TRUE(rag::is_rag_stopword(w));
    ++count;
  }
  // Guards the list above: a word dropped from it would otherwise go unnoticed.
  EXPECT_EQ(count, 66);
  // The lookup is exact: it neither lowers The nor strips the s of mornings, so words must arrive
  // lower-cased.
  for (std::string_view w : {"is", "to", "of", "in", "good", "The", "mornings", ""}) {
    SCOPED_TRACE(w);
    EXPECT_FALSE(rag::is_rag_stopword(w));
  }
}

TEST(RagLooseEquality, PluralsAndSmallTypos) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // Lengths are gated in bytes, edits counted in characters. kubernetse is two edits away and
  // passes because both words have more than 7 bytes; recieve is also two away but has 7, so one
  // edit is its limit. The alphabet pair differs in one letter but has 33 bytes, over the 32
  // allowed. The é of cafés is one edit although it is two bytes.
  for (const Case& c : {Case{"files", "file", true}, Case{"bus", "bu", false},
                        Case{"cats", "cat", true}, Case{"color", "colour", true},
                        Case{"kubernetes", "kubernetse", true}, Case{"recieve", "receive", false},
                        Case{"cat", "cut", false},
                        // class loses its s, clas loses its s: cla is under the gate of 5.
                        Case{"class", "clas", false}, Case{"same", "same", true},
                        Case{"abcdefghijklmnopqrstuvwxyzabcdefg", "abcdefghijklmnopqrstuvwxyzabcdefh", false},
                        Case{"caf\xC3\xA9s", "cafes", true}}) {
    SCOPED_TRACE(std::string(c.a) + "/" + std::string(c.b));
    EXPECT_EQ(rag::tokens_loosely_equal(c.a, c.b), c.want);
    EXPECT_EQ(rag::tokens_loosely_equal(c.b, c.a), c.want);
  }
}

TEST(RagLexicalScore, TermScoreRules) {
  EXPECT_EQ(rag::lexical_score({}, "alpha beta"), 0.0);
  EXPECT_EQ(rag::lexical_score({"alpha"}, "!!! a b -"), 0.0);
  EXPECT_EQ(rag::lexical_score({"alpha"}, "beta gamma"), 0.0);
  // One token matching, the text ranked alone: norm 0.30225, rarity
  // ln(1 + 0.5 / 1.5).
  EXPECT_NEAR(rag::lexical_score({"alpha"}, "Alpha"), 0.48601, 1e-5);
  // The count f, levelled off and adjusted for the text's length in tokens: at 400 tokens one
  // occurrence gives 1, and a shorter text gives more.
  auto saturated = [](double f, double length) { return f * 2.2 / (f + 1.2 * (0.25 + 0.75 * length / 400.0)); };
  // The rarity is how many of the ranked texts hold the token: one of
  // three, or all three.
  const std::vector<double> rare = rag::lexical_scores({"alpha"}, {"alpha beta", "gamma delta", "gamma"});
  EXPECT_NEAR(rare[0], saturated(1, 2) * std::log(1 + 2.5 / 1.5), 1e-12);
  EXPECT_EQ(rare[1], 0.0);
  const std::vector<double> common = rag::lexical_scores({"the"}, {"the beta", "the delta", "the"});
  EXPECT_NEAR(common[0], saturated(1, 2) * std::log(1 + 0.5 / 3.5), 1e-12);
  // Both first texts have two tokens, so the gap is rarity alone: about 0.98 for one text of three
  // against 0.13 for all three.
  EXPECT_LT(common[0], rare[0] / 5);
  // A typo counts at half weight, with the rarity of the texts holding the
  // word loosely; a plural counts as the word itself.
  const std::vector<double> typo = rag::lexical_scores({"kubernetes"}, {"kubernetse deploy kubernetse", "kubernetes deploy kubernetes"});
  // Both texts hold the word loosely, so n is 2 here; one holds it exactly, so n is 1 for the
  // full-weight score below.
  EXPECT_NEAR(typo[0], 0.5 * saturated(2, 3) * std::log(1 + 0.5 / 2.5), 1e-12);
  EXPECT_NEAR(typo[1], saturated(2, 3) * std::log(1 + 1.5 / 1.5), 1e-12);
  const std::vector<double> plural = rag::lexical_scores({"file"}, {"files here", "file here"});
  EXPECT_EQ(plural[0], plural[1]);
  // The fuzzy fallback takes the largest count of a loosely equal token.
  EXPECT_EQ(rag::lexical_score({"deployment"}, "deploymnet deploymant deploymant x1"),
            rag::lexical_score({"deployment"}, "deploymant deploymant deploymnet x1"));
  // A repeated question token counts once.
  EXPECT_EQ(rag::lexical_score({"alpha", "alpha"}, "alpha beta"), rag::lexical_score({"alpha"}, "alpha beta"));
}

TEST(RagPathBoost, PathWordsAndProjectSlug) {
  struct Case {
    Tokens query;
    std::string_view path;
    double path_boost, slug;
  };
  // The path boost is 3, 12 or 20 for one, two, or at least three matching question tokens, plus
  // the slug boost. For billing in projects/billing-service one token matches (3) and one of two
  // slug words (2.5), giving 5.5. A repeated billing counts twice and reaches 12 + 2.5, while x
  // and y are too short to be path words.
  for (const Case& c : {
           Case{{"report", "summary", "final"}, "reports/final-summary.md", 20, 0},
           Case{{"billing"}, "projects/billing-service/notes.md", 5.5, 2.5},
           Case{{"billing", "service"}, "projects/billing-service/notes.md", 28, 16},
           Case{{"billing", "billing"}, "projects/billing-service/notes.md", 14.5, 2.5},
           Case{{"x", "y", "xy"}, "projects/x-y/a.md", 0, 0},
           Case{{"projects"}, "projects/x-y/a.md", 3, 0},
           Case{{"billing"}, "Projects\\Billing\\a.md", 19, 16},
           Case{{"alpha", "beta", "gamma"}, "projects/alpha-beta-gamma", 36, 16},
           Case{{"alpha", "beta"}, "projects/alpha-beta-gamma/x.md", 21, 9},
           Case{{"billing"}, "- . /", 0, 0},
           Case{{"billing"}, "projects//billing.md", 3, 0},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(rag::path_name_boost(c.query, c.path), c.path_boost);
    EXPECT_EQ(rag::project_slug_boost(c.query, c.path), c.slug);
  }
}

TEST(RagLexicalScorer, EqualsThePlainRulesOnGeneratedTexts) {
  quenza::testing::Corpus corpus(11);
  for (int round = 0; round < 20; ++round) {
    Tokens query = plain::tokenize(corpus.text(1 + corpus.pick(8)));
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i) texts.push_back(corpus.text(corpus.pick(120)));
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    SCOPED_TRACE(fmt::format("round {}", round));
    // Compared for exact equality, without a tolerance, so even a different order of adding the
    // terms could show.
    ASSERT_EQ(rag::lexical_scores(query, views), plain::lexical_scores(query, texts).scores);
    // One scorer serves the 40 paths of a round, so anything carried over from one path to the
    // next would show up.
    rag::LexicalScorer scorer(query);
    for (int i = 0; i < 40; ++i) {
      std::string p = corpus.path();
      SCOPED_TRACE(p);
      ASSERT_EQ(scorer.path_name_boost(p), plain::path_name_boost(query, p));
      ASSERT_EQ(scorer.project_slug_boost(p), plain::project_slug_boost(query, p));
    }
  }
}

// What the team-knowledge extractor reads out of a message's text.
#include <gtest/gtest.h>

#include "controlplane/extract.hpp"

namespace quenza::cp {
namespace {

// Phrases match in any case but only as whole words, so "disagreed" and "decisions" find nothing.
// A line break or closing mark ends a sentence, while the dot in "1.5" does not. A sentence
// holding both kinds of phrase gives one finding, the decision.
TEST(TeamExtract, SentencesWithADecisionOrLessonPhraseAreFindings) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // kind, sentence
  };
  for (const Case& c : std::vector<Case>{
           {"We decided to ship on Friday #release", {{"decision", "We decided to ship on Friday #release"}}},
           {"Hi all. DECISION: move the stand-up! Thanks", {{"decision", "DECISION: move the stand-up!"}}},
           {"Agreed, two reviewers.\nLet\u2019s go with Postgres?", {{"decision", "Agreed, two reviewers."},
                                                                     {"decision", "Let\u2019s go with Postgres?"}}},
           {"lesson: back up first. We learned that demos need a dry run.",
            {{"lesson", "lesson: back up first."}, {"lesson", "We learned that demos need a dry run."}}},
           {"We agreed and we learned.", {{"decision", "We agreed and we learned."}}},
           {"I disagreed. Version 1.5 is out; no decisions yet", {}},
           {"", {}}}) {
    SCOPED_TRACE(c.text);
    std::vector<std::pair<std::string, std::string>> got;
    for (const Finding& f : findings_in(c.text)) got.emplace_back(f.kind, f.sentence);
    EXPECT_EQ(got, c.want);
  }
}

TEST(TeamExtract, TagsAndNormalisedText) {
  // A tag starts only where no word character precedes the #, which rules out "C#" and "a.b#c",
  // and a bare # is no tag. "q3" repeats "Q3" in another case, so the first spelling stays.
  EXPECT_EQ(tags_in("#release plan (#Q3) for #q3, C# and a.b#c #"),
            (std::vector<std::string>{"release", "Q3"}));
  EXPECT_EQ(tags_in("fix #bug-12_a now"), (std::vector<std::string>{"bug-12_a"}));
  // Lowercases, trims the ends and turns each run of white space into one space.
  EXPECT_EQ(normalised_text("  We  DECIDED\n\tto Ship  "), "we decided to ship");
  EXPECT_EQ(normalised_text(" \n "), "");
}

}  // namespace
}  // namespace quenza::cp

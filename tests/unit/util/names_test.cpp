/*
 * Checks how normalize_tags cleans a list of tags, drops repeats and limits length and count.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/names.hpp"

namespace quenza::text {
namespace {

using Tags = std::vector<std::string>;

TEST(Names, NormalizeTags) {
  struct Case {
    std::optional<Tags> in;
    std::size_t max_tags;
    Tags want;
  };
  Tags thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back("t" + std::to_string(i));
  // "#Breakout" and "breakout" become one tag, "##" leaves nothing and is dropped, and "ß" is
  // removed, not spelled out. Sixty letters are cut to 40. In the last row the repeats of "a" do
  // not use up the limit of 2, so "b" still gets in.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, 24, {}},
           {Tags{"#Breakout", "breakout", "London Open", "##", "A+"}, 24, {"breakout", "londonopen", "a"}},
           {Tags{"# spaced", "Stra\xc3\x9f" "e_x", "k8s-ops"}, 24, {"spaced", "strae_x", "k8s-ops"}},
           {Tags{std::string(60, 'q')}, 24, {std::string(40, 'q')}},
           {thirty, 24, Tags(thirty.begin(), thirty.begin() + 24)},
           {thirty, 16, Tags(thirty.begin(), thirty.begin() + 16)},
           {Tags{"a", "A", "#a", "b"}, 2, {"a", "b"}},
       }) {
    SCOPED_TRACE(c.in ? std::to_string(c.in->size()) + " tags, at most " + std::to_string(c.max_tags) : "none");
    EXPECT_EQ(normalize_tags(c.in, c.max_tags), c.want);
  }
}

}  // namespace
}  // namespace quenza::text

// Statistics, patterns and similar entries through the dispatcher, entries
// seeded by direct inserts into a real database file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "journal/stats.hpp"
#include "seed.hpp"
#include "support/command_env.hpp"

using namespace quenza;
using quenza::testing::SeedEntry;

namespace {

// Fixture for statistics, patterns and similar entries. Tests seed rows into project p1, call the
// dispatcher, and use keys() and scores() to reduce the JSON answers to short lists in which order
// matters.
class JournalStatsTest : public ::testing::Test, protected quenza::testing::CommandEnv {
 protected:
  JournalStatsTest() { add_project("p1"); }
  int n = 0;
  void seed(SeedEntry e) {
    // The counter moves only for rows without an id of their own, so the first unnamed row is e001
    // whatever named rows came before.
    if (e.id.empty()) e.id = fmt::format("e{:03}", ++n);
    quenza::testing::seed_entry(db(), e);
  }
  static std::string tags(std::initializer_list<std::string> list) { return Json(std::vector<std::string>(list)).dump(); }
  std::vector<std::string> keys(const Json& patterns) {
    std::vector<std::string> out;
    for (const Json& p : patterns) out.push_back(p["kind"].get<std::string>() + ":" + p["key"].get<std::string>());
    return out;
  }
  // Scores are compared as exact doubles. That holds because the expected values are multiples of
  // 0.25, which binary floating point stores exactly.
  std::vector<std::pair<std::string, double>> scores(const Json& matches) {
    std::vector<std::pair<std::string, double>> out;
    for (const Json& m : matches) out.emplace_back(m["entry"]["id"], m["score"]);
    return out;
  }
};

TEST_F(JournalStatsTest, EmptyProject) {
  EXPECT_EQ(dump_json(ok("get_journal_stats", {{"projectId", "p1"}})),
            R"({"total":0,"success":0,"fail":0,"mixed":0,"skip":0,"unrated":0,"byDomain":[],"recentTags":[]})");
  EXPECT_EQ(ok("get_journal_patterns", {{"projectId", "p1"}}), Json::array());
  EXPECT_EQ(ok("find_similar_journal_entries", {{"projectId", "p1"}}), Json::array());
}

TEST_F(JournalStatsTest, OutcomesOutsideTheVocabulary) {
  seed({.outcome = "win-ish", .tags_json = tags({"x"})});
  seed({.outcome = "", .tags_json = tags({"x"})});
  seed({.domain = "forex", .outcome = "success"});
  Json stats = ok("get_journal_stats", {{"projectId", "p1"}});
  EXPECT_EQ(stats["total"], 3);
  EXPECT_EQ(stats["success"], 1);
  // Two rows carry outcomes outside the vocabulary, but the statistics count just one of them as
  // unrated. The patterns below count both, so the two results differ for the same rows.
  EXPECT_EQ(stats["unrated"], 1);
  EXPECT_EQ(dump_json(stats["byDomain"]), R"([{"domain":"general","count":2},{"domain":"forex","count":1}])");
  Json patterns = ok("get_journal_patterns", {{"projectId", "p1"}});
  EXPECT_EQ(dump_json(patterns[0]),
            R"({"key":"x","kind":"tag","total":2,"success":0,"fail":0,"mixed":0,"skip":0,"unrated":2,"hitRate":null})");
}

TEST_F(JournalStatsTest, PatternCountersAndOrder) {
  for (const char* o : {"success", "success", "fail"}) seed({.outcome = o, .tags_json = tags({"breakout"})});
  seed({.tags_json = R"(["breakout","pair"])"});
  seed({.tags_json = R"(["pair","zeta"])"});
  // The number 5 spoils the whole list, so this row does not count for `zeta` either, which stays
  // at one sample.
  seed({.outcome = "mixed", .tags_json = R"(["zeta", 5])"});  // malformed: no tags
  Json patterns = ok("get_journal_patterns", {{"projectId", "p1"}});
  EXPECT_EQ(dump_json(patterns[0]),
            R"({"key":"breakout","kind":"tag","total":4,"success":2,"fail":1,"mixed":0,"skip":0,"unrated":1,"hitRate":66.66666666666666})");
  // Totals are 4 for `breakout` and 2 for `pair`; `zeta` with 1 misses the default minimum of two.
  // The domain has more rows than either tag but still comes after them.
  EXPECT_EQ(keys(patterns), (std::vector<std::string>{"tag:breakout", "tag:pair", "domain:general"}));
  EXPECT_EQ(keys(ok("get_journal_patterns", {{"projectId", "p1"}, {"minSamples", 3}})),
            (std::vector<std::string>{"tag:breakout", "domain:general"}));
  // Zero and negative minimums let in tags with a single sample, which brings `zeta` back.
  for (int m : {0, -5}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(keys(ok("get_journal_patterns", {{"projectId", "p1"}, {"minSamples", m}})),
              (std::vector<std::string>{"tag:breakout", "tag:pair", "tag:zeta", "domain:general"}));
  }
  // The domain has far fewer than 100 rows and is still listed, so this minimum does not remove
  // it.
  EXPECT_EQ(keys(ok("get_journal_patterns", {{"projectId", "p1"}, {"minSamples", 100}})),
            std::vector<std::string>{"domain:general"});
}

TEST_F(JournalStatsTest, PatternTiesAndTheCut) {
  // Equal totals: a rate before a null, equal rates by key.
  seed({.outcome = "success", .tags_json = tags({"b", "a", "c"})});
  seed({.outcome = "fail", .tags_json = tags({"b", "a", "c"})});
  seed({.tags_json = tags({"n1"})});
  seed({.tags_json = tags({"n1"})});
  // The four tags have two samples each. `a`, `b` and `c` stand at 50% and sort by key, although
  // the rows list `b` first; `n1` has no decided outcome and follows them.
  EXPECT_EQ(keys(ok("get_journal_patterns", {{"projectId", "p1"}})),
            (std::vector<std::string>{"tag:a", "tag:b", "tag:c", "tag:n1", "domain:general"}));
  std::vector<std::string> many;
  for (int i = 0; i < 45; ++i) many.push_back(fmt::format("t{:02}", i));
  seed({.tags_json = Json(many).dump()});
  seed({.tags_json = Json(many).dump()});
  Json cut = ok("get_journal_patterns", {{"projectId", "p1"}});
  // There are 49 tags with two samples, 45 new and 4 from before, plus the domain. Tags come
  // first, so the cut at 40 drops the domain along with nine tags.
  EXPECT_EQ(cut.size(), 40u);
  EXPECT_EQ(cut.back()["kind"], "tag");
}

TEST_F(JournalStatsTest, RecentTagsFirstSeenNewestFirst) {
  for (int i = 0; i < 40; ++i)
    seed({.tags_json = tags({fmt::format("t{}", i), "common"}),
          .created_at = fmt::format("2025-03-07T08:00:{:02}Z", i)});
  Json recent = ok("get_journal_stats", {{"projectId", "p1"}})["recentTags"];
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent[0], "t39");
  EXPECT_EQ(recent[1], "common");
  EXPECT_EQ(recent[2], "t38");
  // `common` is listed once, where it is first seen, and takes the second place. From the third
  // place on, index i holds t(40 - i), so the twentieth and last is t21.
  EXPECT_EQ(recent[19], "t21");
}

TEST_F(JournalStatsTest, SimilarScoring) {
  // Text is lowercased and split at the slash, comma and spaces, and the single letter is dropped.
  // In the next line é ends a word, underscore and hyphen do not, and repeats are kept.
  EXPECT_EQ(journal::tokenize_query("GBP/USD breakout, a"), (std::vector<std::string>{"gbp", "usd", "breakout"}));
  EXPECT_EQ(journal::tokenize_query("café x_y-z x_y-z"), (std::vector<std::string>{"caf", "x_y-z", "x_y-z"}));
  seed({.id = "old-win", .outcome = "success", .entry_date = "2025-03-01"});
  seed({.id = "scalp-win", .outcome = "success", .tags_json = tags({"scalp", "london"}), .entry_date = "2025-03-05"});
  seed({.id = "scalp", .tags_json = tags({"scalp"}), .entry_date = "2025-03-06"});
  seed({.id = "fx", .domain = "forex", .title = "GBP breakout", .entry_date = "2025-03-07"});
  using Scores = std::vector<std::pair<std::string, double>>;
  // The tag matches without its # and in any case, for 3 points, and a success adds 0.25. With
  // tags and no query words, an entry sharing no tag is skipped, so old-win is absent despite its
  // 0.25.
  EXPECT_EQ(scores(ok("find_similar_journal_entries", {{"projectId", "p1"}, {"tags", {"#Scalp"}}})),
            (Scores{{"scalp-win", 3.25}, {"scalp", 3}}));
  EXPECT_EQ(dump_json(ok("find_similar_journal_entries", {{"projectId", "p1"}, {"tags", {"scalp"}}})[0]["sharedTags"]),
            R"(["scalp"])");
  EXPECT_EQ(scores(ok("find_similar_journal_entries",
                      {{"projectId", "p1"}, {"tags", {"scalp"}}, {"excludeId", "scalp-win"}})),
            (Scores{{"scalp", 3}}));
  // With nothing to match, only the success bonus is left; entries scoring zero are dropped, and
  // the tie goes to the later entry date.
  EXPECT_EQ(scores(ok("find_similar_journal_entries", {{"projectId", "p1"}})),
            (Scores{{"scalp-win", 0.25}, {"old-win", 0.25}}));
  // The domain is trimmed and lowercased before comparing, and a match adds 0.5.
  EXPECT_EQ(scores(ok("find_similar_journal_entries", {{"projectId", "p1"}, {"domain", " General "}})),
            (Scores{{"scalp-win", 0.75}, {"old-win", 0.75}, {"scalp", 0.5}}));
  // Query words count once per occurrence in the query; tags with words do not skip.
  EXPECT_EQ(scores(ok("find_similar_journal_entries", {{"projectId", "p1"}, {"tags", {"scalp"}}, {"query", "gbp gbp"}})),
            (Scores{{"scalp-win", 3.25}, {"scalp", 3}, {"fx", 2}, {"old-win", 0.25}}));
}

TEST_F(JournalStatsTest, SimilarLimits) {
  // Forty rows exceed the largest limit, so the sizes below come from the limit and not from
  // running out of entries.
  for (int i = 0; i < 40; ++i) seed({.outcome = "success", .created_at = fmt::format("2025-03-07T08:00:{:02}Z", i)});
  struct Case {
    Json limit;
    std::size_t want;
  };
  // A limit is held between 1 and 30. The null case stands for leaving the argument out, which
  // gives 8.
  for (const Case& c : {Case{0, 1}, Case{50, 30}, Case{nullptr, 8}}) {
    SCOPED_TRACE(c.limit.dump());
    Json args{{"projectId", "p1"}};
    if (!c.limit.is_null()) args["limit"] = c.limit;
    Json got = ok("find_similar_journal_entries", args);
    EXPECT_EQ(got.size(), c.want);
    EXPECT_EQ(got[0]["entry"]["id"], "e040");  // equal scores: newest first
  }
}

}  // namespace

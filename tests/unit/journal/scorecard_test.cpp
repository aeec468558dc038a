// The weekly scorecard through the dispatcher and the journal's prompt blocks
// by direct calls, with the clock fixed, on a real database file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "journal/prompts.hpp"
#include "journal/scorecard.hpp"
#include "seed.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/test_paths.hpp"
#include "util/test_seams.hpp"
#include "util/time.hpp"

using namespace quenza;
using namespace quenza::journal;
using quenza::testing::run_sync;
using quenza::testing::SeedEntry;

namespace {

// 2025-03-07T10:00:00Z; local dates in UTC unless a test moves the zone.
constexpr std::int64_t kNow = 1741341600;

// Fixture for the scorecard tests. The constructor pins the clock and the zone, so "today" is
// 2025-03-07, this week runs from 03-01 and last week from 02-22. Tests seed rows with entry() and
// assist(), then read them back with card(), which goes through the dispatcher, or with the
// prompt-block helpers, which call the journal functions directly.
class Scorecard : public ::testing::Test, protected quenza::testing::CommandEnv {
 protected:
  Scorecard() {
    add_project("p1");
    env.set("TZ", "UTC");
    // The C library reads TZ again only on tzset(), so a change to the variable needs this call
    // before local dates follow it.
    tzset();
    quenza::testing::set_now_override(SysTime(std::chrono::seconds(kNow)));
  }
  // Lifts the clock override and puts the zone back, because both are process-wide and one test
  // moves the zone. The body runs while env is still alive, as members are destroyed after it.
  ~Scorecard() override {
    quenza::testing::set_now_override(std::nullopt);
    env.set("TZ", "UTC");
    tzset();
  }
  // Shared by entry() and assist(). It is not reset when a test deletes rows, so later ids cannot
  // clash with earlier ones.
  int n = 0;
  void entry(const std::string& date, std::optional<std::string> outcome = std::nullopt, std::string tags = "[]") {
    // Braced initialisers run left to right, so created_at sees the n that id has just raised: the
    // first row is e001 at 08:00:01. Later rows of one date are therefore newer, until n % 60
    // wraps at 60.
    quenza::testing::seed_entry(db(), SeedEntry{.id = fmt::format("e{:03}", ++n), .outcome = outcome,
                                                .tags_json = tags, .entry_date = date,
                                                .created_at = fmt::format("{}T08:00:{:02}Z", date, n % 60)});
  }
  void assist(const std::string& created_at, std::optional<std::string> outcome = std::nullopt) {
    // ?3 is used twice, so created_at and updated_at are equal.
    db().prepare("INSERT INTO playbook_assists (id, project_id, outcome, created_at, updated_at) VALUES (?1, 'p1', ?2, ?3, ?3)")
        .bind_all(fmt::format("a{}", ++n), outcome, created_at)
        .run();
  }
  Json card() { return ok("get_journal_scorecard", {{"projectId", "p1"}}); }
  std::optional<std::string> digest() { return run_sync(journal_prompt_digest(app(), "p1")); }
  std::optional<std::string> score_block() { return run_sync(scorecard_prompt_block(app(), "p1")); }
  std::optional<std::string> similar(const std::string& q) { return run_sync(similar_journal_prompt_block(app(), "p1", q)); }
  // Reads in binary mode so that line endings reach the comparison unchanged. If the fixture file
  // cannot be opened the result is an empty string, which then shows up as a mismatch.
  std::string golden(const std::string& name) {
    std::ifstream in(std::string(QUENZA_SOURCE_DIR) + "/tests/fixtures/journal/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  quenza::testing::ScopedEnv env;
};

TEST_F(Scorecard, EmptyJournal) {
  Json c = card();
  // Comparing the dumped text pins the order of the keys as well as the values. hitRate is null
  // rather than 0 because nothing was decided, and both end dates are inclusive: 03-01 to 03-07 is
  // seven days.
  EXPECT_EQ(dump_json(c["thisWeek"]),
            R"({"label":"This week","startDate":"2025-03-01","endDate":"2025-03-07","entries":0,"success":0,"fail":0,"mixed":0,"skip":0,"unrated":0,"hitRate":null,"activeDays":0,"playbookAssists":0,"playbookMarked":0})");
  EXPECT_EQ(c["lastWeek"]["startDate"], "2025-02-22");
  EXPECT_EQ(c["lastWeek"]["endDate"], "2025-02-28");
  EXPECT_EQ(c["streakDays"], 0);
  EXPECT_EQ(c["bestTag"], nullptr);
  EXPECT_EQ(c["worstTag"], nullptr);
  EXPECT_EQ(c["habitTips"], Json::parse(R"(["No journal entries in the last 7 days — log one screenshot when you next practice."])"));
  EXPECT_EQ(c["reviewPrompt"],
            "Weekly review (2025-03-01 → 2025-03-07): 0 entries, 0W/0L, streak 0d. Ask me to walk through misses and "
            "whether I followed my rules.");
  EXPECT_EQ(digest(), std::nullopt);
  EXPECT_EQ(score_block(), std::nullopt);
  // "journal" alone is enough to build this block once a row exists, so here it is the empty
  // journal that suppresses it.
  EXPECT_EQ(similar("journal review"), std::nullopt);
}

TEST_F(Scorecard, Streaks) {
  struct Case {
    std::vector<std::string> dates;
    std::int64_t want;
  };
  // Dates come newest first. A streak may start today or yesterday, so 03-06 and 03-05 give 2, but
  // 03-05 alone is too old and gives 0. A future date is passed over without breaking the run:
  // 03-08 and 03-07 give 1.
  for (const Case& c : {Case{{"2025-03-07", "2025-03-06"}, 2}, Case{{"2025-03-06", "2025-03-05"}, 2},
                        Case{{"2025-03-05"}, 0}, Case{{"2025-03-08"}, 0}, Case{{"2025-03-08", "2025-03-07"}, 1}}) {
    SCOPED_TRACE(c.dates[0]);
    EXPECT_EQ(compute_streak(c.dates, "2025-03-07"), c.want);
  }
  std::vector<std::string> long_run;
  for (int i = 0; i < 500; ++i) long_run.push_back(date_add_days("2025-03-07", -i));
  // The count is capped: 500 unbroken days still give 401.
  EXPECT_EQ(compute_streak(long_run, "2025-03-07"), 401);
  EXPECT_EQ(date_add_days("2024-02-28", 1), "2024-02-29");
  // An unreadable date falls back to the fixed today, and the offset is still applied: 03-07 minus
  // one day.
  EXPECT_EQ(date_add_days("garbage", -1), "2025-03-06");
  entry("2025-03-08");  // tomorrow counts nowhere
  Json c = card();
  EXPECT_EQ(c["thisWeek"]["entries"], 0);
  EXPECT_EQ(c["streakDays"], 0);
}

TEST_F(Scorecard, WeeksTipsAndTags) {
  // Tag `a` ends with three successes and one fail, 75%. Tag `b` has one success here and two
  // fails, 33%. One of those fails is from last week, so the tag rates reach beyond this week,
  // where `b` alone would stand at 50%.
  entry("2025-03-01", "success", R"(["a","b"])");  // D6
  for (int i = 0; i < 2; ++i) entry("2025-03-07", "success", R"(["a"])");
  entry("2025-03-07", "fail", R"(["a","b"])");
  entry("2025-02-28", "fail", R"(["b"])");  // D7
  entry("2025-02-27", "success");
  entry("2025-02-26", "fail");
  for (int i = 0; i < 4; ++i) assist("2025-03-06T10:00:00Z", i == 0 ? std::optional<std::string>("success") : std::nullopt);
  // An empty outcome counts as unmarked, like a null one, which makes four of the five assists
  // unmarked.
  assist("2025-03-06T11:00:00Z", "");
  Json c = card();
  EXPECT_EQ(c["thisWeek"]["entries"], 4);
  EXPECT_EQ(c["thisWeek"]["activeDays"], 2);
  // Three successes and one fail this week: 3 / 4.
  EXPECT_EQ(c["thisWeek"]["hitRate"], 75.0);
  EXPECT_EQ(c["lastWeek"]["entries"], 3);
  EXPECT_EQ(c["thisWeek"]["playbookAssists"], 5);
  EXPECT_EQ(c["thisWeek"]["playbookMarked"], 1);
  EXPECT_EQ(c["bestTag"]["key"], "a");
  EXPECT_EQ(c["worstTag"]["key"], "b");
  EXPECT_EQ(c["habitTips"], Json::parse(R"([
    "You journaled on 2 day(s) this week — aim for 3+ active days to train your pattern brain.",
    "4/5 playbook assists unmarked — mark outcomes to close the feedback loop.",
    "Strongest tag `#a` (~75% hit). Weakest `#b` (~33%) — review those misses in free time."])"));
  // 03-07 has entries but 03-06 has none, so the run ends after one day.
  EXPECT_EQ(c["streakDays"], 1);
}

TEST_F(Scorecard, TipRowsEdges) {
  for (int i = 0; i < 3; ++i) entry("2025-03-07");
  Json c = card();
  EXPECT_EQ(c["habitTips"][0], "You journaled on 1 day(s) this week — aim for 3+ active days to train your pattern brain.");
  EXPECT_EQ(c["habitTips"][1], "3 entries still unrated — mark Success/Miss so hit rates stay honest.");
  // Dates run from 02-28 back to 02-23, all inside last week, giving 3 entries against 6.
  for (int i = 0; i < 6; ++i) entry(date_add_days("2025-02-28", -i));
  EXPECT_EQ(card()["habitTips"].back(), "Fewer entries than last week — a short daily capture beats a big weekend dump.");
  // 4 against 2 and 2 against 0 do not count as fewer.
  struct Case {
    int this_week, last_week;
    bool tip;
  };
  // With 3 against 6 above, gaps of three give the tip and gaps of two do not. The ratio alone
  // cannot decide it, since 3 against 6 and 2 against 4 are both one half.
  for (const Case& k : {Case{2, 5, true}, Case{2, 4, false}, Case{0, 2, false}}) {
    SCOPED_TRACE(fmt::format("{} vs {}", k.this_week, k.last_week));
    // Clears the rows of the round before, so the two counts are exactly those of the case.
    exec("DELETE FROM journal_entries");
    for (int i = 0; i < k.this_week; ++i) entry("2025-03-07", "success");
    for (int i = 0; i < k.last_week; ++i) entry("2025-02-28", "success");
    EXPECT_EQ(card()["habitTips"].back() == "Fewer entries than last week — a short daily capture beats a big weekend dump.", k.tip);
  }
}

TEST_F(Scorecard, OneCandidateTagAndTwoDecided) {
  // `solo` has two successes and a fail, three decided outcomes at 67%. `two` has two successes
  // and a mixed: 100%, but only two decided, which is too few to compete for best or worst tag.
  entry("2025-03-07", "success", R"(["solo","two"])");
  entry("2025-03-07", "success", R"(["solo","two"])");
  entry("2025-03-07", "fail", R"(["solo"])");
  entry("2025-03-07", "mixed", R"(["two"])");
  Json c = card();
  EXPECT_EQ(c["bestTag"]["key"], "solo");
  EXPECT_EQ(c["worstTag"]["key"], "solo");
  // With one candidate the same tag is best and worst, so the tip comparing them is left out,
  // while the prompt block below still prints both lines.
  for (const Json& tip : c["habitTips"]) EXPECT_EQ(tip.get<std::string>().find("Strongest"), std::string::npos);
  auto block = score_block();
  ASSERT_TRUE(block);
  EXPECT_NE(block->find("- Best tag: `#solo` (~67%)\n- Weakest tag: `#solo` (~67%)\n"), std::string::npos);
}

TEST_F(Scorecard, AssistsCountByTheirUtcDate) {
  // POSIX zone strings count hours west of Greenwich, so -4 means four hours ahead of UTC.
  env.set("TZ", "QZT-4");
  tzset();
  // Locally 2025-03-07 14:00; D6 = 2025-03-01, D7 = 2025-02-28.
  assist("2025-02-28T23:30:00Z");  // locally already 03-01, but dated by UTC
  Json c = card();
  // 23:30Z on 02-28 is 03:30 on 03-01 locally. Dating the assist by local time would move it into
  // this week.
  EXPECT_EQ(c["thisWeek"]["playbookAssists"], 0);
  EXPECT_EQ(c["lastWeek"]["playbookAssists"], 1);
}

TEST_F(Scorecard, DigestLines) {
  // Five successes and three fails make 62.5%, which the digest prints as 62, not 63.
  for (int i = 0; i < 5; ++i) entry("2025-03-01", "success");
  for (int i = 0; i < 3; ++i) entry("2025-03-01", "fail");
  // Leaves outcome unset for the unrated label, gives only one slot a capturedAt so the other
  // prints without an @ part, and has notes longer than the 120 characters the digest keeps.
  quenza::testing::seed_entry(db(), SeedEntry{.id = "plain", .title = "Plain", .notes = std::string(300, 'n'),
                                              .media_slots_json = R"([{"path":"/a","role":"entry","label":"Entry","capturedAt":"09:31"},{"path":"/b","role":"exit","label":"Exit"}])",
                                              .entry_date = "2025-03-07"});
  auto d = digest();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->starts_with("\n\n# Personal Journal (practice memory)\n"));
  EXPECT_NE(d->find("- Overall hit rate (success/(success+fail)): 62%\n"), std::string::npos);
  EXPECT_NE(d->find("- [2025-03-07] (general) **Plain** — unrated\n  Screenshots saved (2): Entry @09:31, Exit\n  Notes: " +
                    std::string(120, 'n') + "\n"),
            std::string::npos);
  // Only the unrated row stays, so there is no decided outcome to divide by.
  exec("DELETE FROM journal_entries WHERE outcome IS NOT NULL");
  EXPECT_NE(digest()->find("- Overall hit rate (success/(success+fail)): n/a\n"), std::string::npos);
  // Twelve tag patterns: ten lines, no domain line.
  std::vector<std::string> tags;
  for (int i = 0; i < 12; ++i) tags.push_back(fmt::format("t{:02}", i));
  // Seeded twice because a tag needs two samples by default before it becomes a pattern.
  entry("2025-03-06", std::nullopt, Json(tags).dump());
  entry("2025-03-06", std::nullopt, Json(tags).dump());
  std::string text = *digest();
  std::size_t start = text.find("## Pattern brain (by tag)\n");
  ASSERT_NE(start, std::string::npos);
  // The cut stops before the blank line, so the last pattern line has no newline of its own. The
  // heading's newline plus nine between ten lines makes the 10 counted below.
  std::string section = text.substr(start, text.find("\n\n", start) - start);
  EXPECT_EQ(std::count(section.begin(), section.end(), '\n'), 10);
  EXPECT_EQ(section.find("general"), std::string::npos);
}

TEST_F(Scorecard, SimilarBlockAndReviewIntent) {
  // Matching ignores case and accepts a longer word such as "habitual", yet "showed my mentor"
  // below must not pass for "show me".
  for (const char* q : {"How consistent AM I?", "Show me yesterday", "habitual"}) EXPECT_TRUE(is_journal_review_prompt(q)) << q;
  EXPECT_FALSE(is_journal_review_prompt("I showed my mentor"));
  entry("2025-03-07", "success");
  // One review word: built even though the best score is 0.25.
  auto one = similar("journal");
  ASSERT_TRUE(one);
  // The score is 0.25, earned by the success alone; with one decimal it prints as 0.2.
  EXPECT_NE(one->find(" · score 0.2\n"), std::string::npos);
  // The same entry would score 0.25 here too, but without a review word that is not enough to
  // build the block.
  EXPECT_EQ(similar("random words"), std::nullopt);
  exec("DELETE FROM journal_entries");
  // Expected score: 3 for the shared tag, 1 each for "gbp" and "move" in the title, and 0.25 for
  // the success, 5.25 in all and printed as 5.2. "breakout" matches nothing.
  quenza::testing::seed_entry(db(), SeedEntry{.id = "x", .title = "gbp move", .outcome = "success", .tags_json = R"(["gbp"])"});
  auto block = similar("gbp breakout move");
  ASSERT_TRUE(block);
  EXPECT_NE(block->find("**gbp move** (general) — success · score 5.2 · shared: gbp\n"), std::string::npos) << *block;
}

TEST_F(Scorecard, GoldenBlocks) {
  // `breakout` gets three successes and a fail over both weeks, while `london` has only two
  // decided outcomes, so just one tag can be best or worst.
  entry("2025-03-01", "success", R"(["breakout","london"])");
  entry("2025-03-05", "fail", R"(["breakout"])");
  entry("2025-03-06", "success", R"(["breakout","london"])");
  entry("2025-03-07", std::nullopt, R"(["london"])");
  entry("2025-02-27", "success", R"(["breakout"])");
  assist("2025-03-06T10:00:00Z", "success");
  assist("2025-03-06T10:00:00Z");
  // These comparisons are exact, so a change to wording, spacing or the rows above needs the
  // fixture files updated with it.
  EXPECT_EQ(*digest(), golden("digest.md"));
  EXPECT_EQ(*score_block(), golden("scorecard.md"));
  EXPECT_EQ(*similar("review my breakout london setups"), golden("similar.md"));
}

}  // namespace

// The playbook assist through the dispatcher, journal rows seeded directly,
// quotes from a loopback fake of the chart endpoint.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../journal/seed.hpp"
#include "db/pool.hpp"
#include "market_fake.hpp"
#include "net/endpoints.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "trading/playbook.hpp"
#include "util/test_seams.hpp"
#include "util/time.hpp"

using namespace quenza;
using namespace quenza::trading;
using quenza::testing::FakeHttpServer;
using quenza::testing::SeedEntry;

namespace {

class Playbook : public quenza::testing::MarketFakeTest {
 protected:
  // Live quotes are on when the setting has no row, so they are switched off here; a test that
  // wants quotes has to turn them on itself.
  Playbook() {
    add_project("p1");
    set_setting("live_market_enabled", "false");
  }
  int n = 0;
  // Adds one journal row. The braces are evaluated in order, so ++n in the id runs before the
  // timestamp reads n: the first row is e001 at 08:01, and each later one is a minute newer. The
  // minute field limits a test to 59 rows.
  void entry(std::optional<std::string> outcome, std::string tags = "[]", std::string notes = "") {
    quenza::testing::seed_entry(db(), SeedEntry{.id = fmt::format("e{:03}", ++n), .notes = notes, .outcome = outcome,
                                                .tags_json = tags, .created_at = fmt::format("2025-03-07T08:{:02}:00Z", n)});
  }
  // Expects success; the cases that should fail use call() directly to get at the error.
  Json evaluate(Json input) { return ok("evaluate_playbook_assist", {{"input", std::move(input)}}); }
};

TEST_F(Playbook, EmptyJournal) {
  // The project id is trimmed, and tags are drawn from the question when none are given: "review"
  // and "setup" stay, "my" is dropped.
  Json a = evaluate({{"projectId", " p1 "}, {"query", "review my setup"}});
  EXPECT_EQ(a["projectId"], "p1");
  EXPECT_EQ(a["tags"], Json::parse(R"(["review","setup"])"));
  EXPECT_EQ(a["matchingPatterns"], Json::array());
  EXPECT_EQ(a["similar"], Json::array());
  EXPECT_EQ(a["sampleTotal"], 0);
  EXPECT_EQ(a["confidence"], "insufficient");
  EXPECT_EQ(a["stance"], "journal_first");
  EXPECT_EQ(a["lean"], "wait");
  EXPECT_EQ(a["suggestedExpiration"], nullptr);
  EXPECT_EQ(a["topHitRate"], nullptr);
  EXPECT_EQ(a["summary"],
            "No close journal pattern yet — keep logging outcomes. Not enough of YOUR history to lean on. Capture this "
            "in Journal first. Coach lean: **wait** (from your playbook stance + stated direction in the ask — not a "
            "broker order). Insufficient expiration samples — stick to your default **1m** until you journal more "
            "outcomes.");
  // Collects the keys in iteration order, because the order of the reply is checked as well as its
  // content.
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectId", "query", "tags", "confidence", "stance", "lean",
                                            "suggestedExpiration", "summary", "sampleTotal", "topHitRate",
                                            "matchingPatterns", "similar", "liveQuotes", "disclaimer", "createdAt"}));
  // Logging is the default when "log" is absent, and the stored payload must be the returned
  // answer, byte for byte.
  EXPECT_EQ(column("SELECT payload_json FROM playbook_assists"), std::vector<std::string>{dump_json(a)});
  EXPECT_EQ(count("SELECT COUNT(*) FROM playbook_assists WHERE outcome IS NULL AND project_id = 'p1'"), 1);
  // With log set to false the answer is still computed but no row is added, so the count stays at
  // 1.
  evaluate({{"projectId", "p1"}, {"query", "x"}, {"log", false}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM playbook_assists"), 1);
  // A project id of blanks is empty after trimming and is refused. A "log" of the wrong type fails
  // earlier, while the arguments are decoded, and so has a different kind of message.
  EXPECT_EQ(call("evaluate_playbook_assist", {{"input", {{"projectId", "  "}}}}).error, "projectId is required");
  EXPECT_EQ(call("evaluate_playbook_assist", {{"input", {{"projectId", "p"}, {"log", "no"}}}}).error,
            "invalid args `input` for command `evaluate_playbook_assist`: invalid type: string \"no\", expected a boolean");
}

TEST_F(Playbook, TagsFromInputAndQuestion) {
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(fmt::format("t{}", i));
  struct Case {
    Json tags;
    const char* query;
    std::vector<std::string> want;
  };
  std::vector<std::string> sixteen(twenty.begin(), twenty.begin() + 16);
  std::vector<std::string> sixteen_scalp = sixteen;
  sixteen_scalp.push_back("scalp");
  // Given tags lose "#" and separators, are lower-cased and merged, and "###" vanishes because
  // nothing is left. They are cut to 16 before the question adds its own, so twenty tags plus
  // "scalp now" make 17. "EUR/USD" as a given tag is joined to eurusd, but in the question it
  // splits into eur and usd.
  const Case cases[] = {
      {{"#Breakout", "breakout", "EUR/USD", "###"}, "", {"breakout", "eurusd"}},
      {twenty, "", sixteen},
      {twenty, "scalp now", sixteen_scalp},
      {Json::array(), "Is EUR/USD a buy?", {"eur", "usd", "buy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(evaluate({{"projectId", "p1"}, {"tags", c.tags}, {"query", c.query}, {"log", false}})["tags"], Json(c.want));
  }
}

TEST_F(Playbook, MatchingPatternsAndBands) {
  // Three wins and one loss give #breakout a hit rate of 75%; #zeta has a single loss.
  for (int i = 0; i < 3; ++i) entry("success", R"(["breakout"])");
  entry("fail", R"(["breakout"])");
  entry("fail", R"(["zeta"])");
  auto keys = [](const Json& a) {
    std::vector<std::string> out;
    for (const Json& p : a["matchingPatterns"]) out.push_back(p["key"]);
    return out;
  };
  // Matching works in both directions: "break" is contained in the key "breakout", and "breakouts"
  // contains it.
  for (const char* tag : {"break", "breakouts"}) {
    SCOPED_TRACE(tag);
    Json a = evaluate({{"projectId", "p1"}, {"tags", {tag}}, {"log", false}});
    EXPECT_EQ(keys(a), std::vector<std::string>{"breakout"});
    EXPECT_EQ(a["topHitRate"], 75.0);
  }
  // Domain patterns never match; no match falls back to the tag patterns.
  Json a = evaluate({{"projectId", "p1"}, {"tags", {"general"}}, {"log", false}});
  EXPECT_EQ(keys(a), (std::vector<std::string>{"breakout", "zeta"}));
  // The total is that of the leading pattern, #breakout, not of all five entries.
  EXPECT_EQ(a["sampleTotal"], 4);
  EXPECT_EQ(a["confidence"], "low");
  EXPECT_EQ(a["stance"], "aligns_with_history");
  EXPECT_TRUE(a["summary"].get<std::string>().starts_with("Closest pattern `#breakout`: 4 entries, 3W/1L, hit rate 75%."));
}

TEST_F(Playbook, PureRules) {
  struct Lean {
    const char* q;
    const char* want;
  };
  // Naming both directions cancels out to "wait". The "up" inside "setup" does not count, while
  // "belong" leans up through the "long" inside it.
  for (const Lean& l : {Lean{"buy the dip", "up"}, Lean{"buy or sell?", "wait"}, Lean{"up move", "up"},
                        Lean{"setup", "wait"}, Lean{"belong", "up"}, Lean{"go short", "down"}}) {
    SCOPED_TRACE(l.q);
    EXPECT_EQ(lean_for("low", "aligns_with_history", l.q), l.want);
    // Under the stance "observe" the wording of the question has no effect.
    EXPECT_EQ(lean_for("low", "observe", l.q), "wait");
  }
  auto match = [](const char* outcome, std::optional<std::string> expiration) {
    journal::SimilarJournalMatch m;
    m.entry.outcome = outcome;
    m.entry.expiration = std::move(expiration);
    return m;
  };
  // Expirations are trimmed, and missing or empty ones count as "1m". So 5m has one win and one
  // loss, while 1m has two wins, one loss and one mixed, and 1m is chosen.
  EXPECT_EQ(suggested_expiration_from_similar({match("success", "5m"), match("fail", " 5m "), match("success", std::nullopt),
                                               match("success", ""), match("fail", std::nullopt), match("mixed", std::nullopt)}),
            "1m");
  // One case per expiration is too little to suggest anything, even though 5m won its only one.
  EXPECT_EQ(suggested_expiration_from_similar({match("success", "5m"), match("fail", "1m")}), std::nullopt);
}

TEST_F(Playbook, ConfidenceAndStanceFromSimilarCases) {
  // No tags anywhere: the stance comes from the similar cases (2 W, 1 L).
  for (const char* o : {"success", "success", "fail", "mixed", "skip"}) entry(o, "[]", "setup");
  entry(std::nullopt, "[]", "setup");
  Json a = evaluate({{"projectId", "p1"}, {"query", "setup"}, {"log", false}});
  EXPECT_EQ(a["similar"].size(), 6u);
  // All six cases count toward the total, including the mixed, skipped and unrated ones, but only
  // wins and losses decide the stance: 2 of 3. The hit rate stays null because it belongs to a
  // pattern and there is none.
  EXPECT_EQ(a["sampleTotal"], 6);
  EXPECT_EQ(a["confidence"], "low");
  EXPECT_EQ(a["stance"], "aligns_with_history");
  EXPECT_EQ(a["topHitRate"], nullptr);
}

TEST_F(Playbook, LiveQuotes) {
  const char* body = R"({"chart":{"result":[{"meta":{"currency":"USD","regularMarketPrice":1.08345,"chartPreviousClose":1.0821}}]}})";
  for (const char* p : {"EURUSD%3DX", "GBPUSD%3DX", "XAUUSD%3DX", "BTC-USD", "ETH-USD", "XAGUSD%3DX"})
    s_server->on("GET", std::string("/v8/finance/chart/") + p, {.body = body});
  Json off = evaluate({{"projectId", "p1"}, {"query", "EUR/USD and GBP/USD"}, {"log", false}});
  EXPECT_EQ(off["liveQuotes"], Json::array());
  EXPECT_EQ(s_server->request_count(), 0u);
  set_setting("live_market_enabled", "true");
  // The question names three instruments and the tags three more, so both sources feed the lookup.
  // Six paths are scripted, yet only four quotes are requested, and EURUSD comes first in the
  // summary.
  Json on = evaluate({{"projectId", "p1"}, {"query", "EUR/USD and GBP/USD gold"}, {"tags", {"btc", "eth", "silver"}},
                      {"log", false}});
  EXPECT_EQ(s_server->request_count(), 4u);
  EXPECT_EQ(on["liveQuotes"].size(), 4u);
  EXPECT_TRUE(on["summary"].get<std::string>().starts_with("Live EURUSD ≈ 1.08345 (delayed public quote). "));
}

TEST_F(Playbook, MarkingAndListing) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // Creates the assists one second apart, so that newest-first order is certain: ids[2] is
    // listed first and ids[0] last.
    quenza::testing::set_now_override(SysTime(std::chrono::seconds(1741341600 + i)));
    ids.push_back(evaluate({{"projectId", "p1"}, {"query", "q"}})["id"]);
  }
  // Must be undone here, as this fixture does not reset the clock itself.
  quenza::testing::set_now_override(std::nullopt);
  struct Mark {
    const char* given;
    std::string want;  // stored outcome, or the error
  };
  // Outcomes are trimmed and case-folded, then short forms are translated: WIN to success, Loss to
  // fail, BE to mixed. "won" is not a known form. The valid "skip" comes last on purpose of the
  // listing below, which expects it on ids[0].
  for (const Mark& m : {Mark{" WIN ", "success"}, Mark{"Loss", "fail"}, Mark{"BE", "mixed"}, Mark{"won", "Invalid outcome: won"},
                        Mark{"", "Invalid outcome: "}, Mark{"skip", "skip"}}) {
    SCOPED_TRACE(m.given);
    CallOutcome out = call("update_playbook_assist_outcome", {{"assistId", ids[0]}, {"outcome", m.given}});
    if (out.ok) {
      EXPECT_EQ(out.value, nullptr);
      EXPECT_EQ(column("SELECT outcome FROM playbook_assists WHERE id = '" + ids[0] + "'"), std::vector<std::string>{m.want});
    } else {
      EXPECT_EQ(out.error, m.want);
    }
  }
  EXPECT_EQ(call("update_playbook_assist_outcome", {{"assistId", "nope"}, {"outcome", "win"}}).error, "Assist not found");
  // Stores an object where an array of tags belongs; the listing must show that row with empty
  // tags instead of failing.
  exec("UPDATE playbook_assists SET tags_json = '{\"a\":1}' WHERE id = '" + ids[1] + "'");
  Json list = ok("list_playbook_assists", {{"projectId", "p1"}});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], ids[2]);
  EXPECT_EQ(list[1]["tags"], Json::array());
  EXPECT_EQ(list[2]["outcome"], "skip");
  std::vector<std::string> keys;
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  // The listing is a shorter form than the full answer: it leaves out lean, quotes, patterns and
  // similar cases, and adds the outcome.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectId", "query", "tags", "confidence", "stance", "summary",
                                            "sampleTotal", "outcome", "createdAt"}));
  // A limit of 0 is raised to 1, so a listing with rows never comes back empty because of it; 500
  // simply returns the three there are.
  EXPECT_EQ(ok("list_playbook_assists", {{"projectId", "p1"}, {"limit", 0}}).size(), 1u);
  EXPECT_EQ(ok("list_playbook_assists", {{"projectId", "p1"}, {"limit", 500}}).size(), 3u);
}

}  // namespace

// The trading blocks of a chat turn and the intent tests, by direct calls on
// a real database file, quotes from a loopback fake of the chart endpoint.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "../journal/seed.hpp"
#include "market_fake.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/test_paths.hpp"
#include "trading/market_data.hpp"
#include "trading/playbook.hpp"
#include "trading/strategy.hpp"
#include "util/test_seams.hpp"
#include "util/time.hpp"

using namespace quenza;
using namespace quenza::trading;
using quenza::testing::FakeHttpServer;
using quenza::testing::run_sync;

namespace {

// Reads in binary mode so that line endings arrive unchanged. A file that cannot be opened gives
// an empty string, and every text starts with an empty string, so the size checks in the first
// test are what expose a missing fixture.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(QUENZA_SOURCE_DIR) + "/tests/fixtures/trading/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TradingBlocks : public quenza::testing::MarketFakeTest {
 protected:
  // Live quotes default to on without a stored setting; switching them off keeps the strategy and
  // playbook texts independent of the server.
  TradingBlocks() {
    add_project("p1");
    set_setting("live_market_enabled", "false");
  }
  // Undoes a pinned clock even when a test ends early at a failed assertion.
  ~TradingBlocks() override { quenza::testing::set_now_override(std::nullopt); }

  // Stores the active strategy of p1. The id is fixed and the insert replaces, so a second call in
  // one test overwrites the first. Sessions, ways and samples are passed as raw JSON, which lets a
  // test store empty lists. The blanks around the rules text are there to show that it is trimmed.
  void strategy(const std::string& sessions = R"([{"label":"Primary","start":"18:00","end":"18:30","priority":1},{"label":"If missed","start":"19:00","end":"19:30","priority":2}])",
                const std::string& ways = "[]", const std::string& samples = "[]") {
    db().prepare(
            "INSERT OR REPLACE INTO practice_strategies (id, project_id, name, domain, rules, slots_json, active, "
            "created_at, updated_at, timezone, sessions_json, trade_ways_json, samples_json) VALUES ('s1', 'p1', 'S', "
            "'trading', ' Buy the dip. ', ?1, 1, 't', 't', 'Asia/Dubai', ?2, ?3, ?4)")
        .bind_all(dump_json(to_json(default_trading_slots())), sessions, ways, samples)
        .run();
  }
  std::string block() { return run_sync(active_strategy_prompt_block(app(), "p1")).value_or("(absent)"); }
};

TEST_F(TradingBlocks, FixedTextsMatchTheirGoldenBytes) {
  // These sizes pin the fixtures themselves, so a changed file shows up here and not as a puzzling
  // mismatch further down.
  EXPECT_EQ(golden("strategy_opening.md").size(), 450u);
  EXPECT_EQ(golden("playbook_opening.md").size(), 452u);
  EXPECT_EQ(golden("live_opening.md").size(), 450u);
  EXPECT_EQ(golden("live_fallback.md").size(), 102u);
  // Without quotes the block is the fallback text alone, with no opening before it.
  EXPECT_EQ(render_live_market_block({}), golden("live_fallback.md"));
  EXPECT_TRUE(render_live_market_block({MarketQuote{"A", "A", 1}}).starts_with(golden("live_opening.md")));
  strategy();
  EXPECT_TRUE(block().starts_with(golden("strategy_opening.md")));
  std::string playbook = run_sync(playbook_prompt_block(app(), "p1", "setup looks clean")).value_or("");
  // With an active strategy its block follows the playbook opening directly, with nothing in
  // between.
  EXPECT_TRUE(playbook.starts_with(golden("playbook_opening.md") + golden("strategy_opening.md")));
}

TEST_F(TradingBlocks, StrategyBlock) {
  EXPECT_EQ(block(), "(absent)");
  strategy();
  // Checks the whole text, so the order of sections, the dashes and the blank lines are all fixed.
  // The rules appear trimmed.
  EXPECT_EQ(block(), golden("strategy_opening.md") +
                         "**Name:** S\n**Domain:** trading\n**Timezone:** Asia/Dubai\n\n**Timeframe stack:**\n- Direction "
                         "(`5m`) — direction\n- Analysis (`1m`) — analysis\n- Entry (`5s`) — entry\n\n**Session "
                         "windows:**\n- Primary (priority 1): 18:00–18:30\n- If missed (priority 2): 19:00–19:30\n\n**Rules:**\nBuy "
                         "the dip.\n\n");
  // Stored sessions of [] read as the defaults; without sessions there is no heading.
  PracticeStrategy bare;
  // Rendering a bare struct skips the stored row and with it the default sessions, so this is the
  // way to see a strategy that has none.
  bare.name = "S";
  EXPECT_EQ(render_strategy_block(bare).find("Session windows"), std::string::npos);

  std::string samples = "[";
  // Builds 19 samples. The first refers to a way that does not exist, has a note, and carries a
  // summary of 1000 characters; the others belong to w1, have empty notes and are numbered so that
  // the cut-off can be seen.
  for (int i = 0; i < 19; ++i) {
    samples += fmt::format(R"({}{{"id":"x{}","wayId":"{}","role":"entry","label":"1m","path":"/p","note":{},"visionSummary":"{}"}})",
                           i ? "," : "", i, i == 0 ? "nope" : "w1", i == 0 ? "\"look\"" : "\"\"",
                           i == 0 ? std::string(1000, 'v') : "sample" + std::to_string(i));
  }
  samples += "]";
  strategy("[]", R"([{"id":"w1","name":"Trend","rules":"   "},{"id":"w2","name":"Bounce","rules":" fade it "}])", samples);
  std::string text = block();
  // Rules made only of blanks count as none, so Trend gets no dash, while Bounce shows its trimmed
  // "fade it".
  EXPECT_NE(text.find("**Trading types (same strategy):**\n- **Trend** (`w1`)\n- **Bounce** (`w2`) — fade it\n\n"), std::string::npos);
  // An unknown way is headed with the plain word "way", and the summary is cut from 1000 to 900
  // characters. An empty note adds no "Note:" line, as the second sample shows.
  EXPECT_NE(text.find("### way · 1m (entry)\nNote: look\n" + std::string(900, 'v') + "\n\n### Trend · 1m (entry)\nsample1\n\n"),
            std::string::npos);
  EXPECT_NE(text.find("sample17\n\n"), std::string::npos);
  // Only 18 samples are rendered, x0 to x17; the nineteenth is dropped and nothing is written in
  // its place.
  EXPECT_EQ(text.find("sample18"), std::string::npos);
  EXPECT_TRUE(text.ends_with("sample17\n\n"));
}

TEST_F(TradingBlocks, PlaybookBlock) {
  // A question outside trading gives no block at all, even though the project exists.
  EXPECT_EQ(run_sync(playbook_prompt_block(app(), "p1", "hello")), std::nullopt);
  std::string plain = run_sync(playbook_prompt_block(app(), "p1", "setup looks clean")).value_or("");
  EXPECT_TRUE(plain.starts_with(golden("playbook_opening.md") +
                                "- Confidence: **insufficient** (sample≈0)\n- Stance: **journal_first**\n- Lean: **wait**\n"
                                "- Suggested expiration: insufficient samples — default **1m**\n- Summary: "));
  EXPECT_TRUE(plain.ends_with(
      "\n\n_Practice coaching from YOUR playbook/history only — not guaranteed financial advice. Binary options are "
      "high risk. Quenza never places broker orders._\n"));
  // Seven entries with a tag each, one second apart: one pattern per tag, all of equal size, and
  // setup 6 the newest case.
  for (int i = 0; i < 7; ++i)
    quenza::testing::seed_entry(db(), {.id = fmt::format("e{}", i), .title = fmt::format("setup {}", i),
                                       .tags_json = fmt::format(R"(["setup{}"])", i),
                                       .created_at = fmt::format("2025-03-07T08:00:0{}Z", i)});
  std::string text = run_sync(playbook_prompt_block(app(), "p1", "setup again")).value_or("");
  // Entries without an outcome have neither wins nor losses, so the hit rate reads n/a and not 0%.
  // Among equal patterns the list begins with setup0 and ends before setup5.
  EXPECT_NE(text.find("## Matching patterns\n- `#setup0` · 1 · 0W/0L · hit n/a\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("`#setup5`"), std::string::npos);
  // Similar cases run newest first and stop at five: setup 6 down to setup 2.
  EXPECT_NE(text.find("## Similar past cases\n- [2025-03-07] setup 6 — unrated\n"), std::string::npos);
  EXPECT_EQ(text.find("setup 1 — "), std::string::npos);  // the sixth similar case
  // Building the prompt block evaluates the playbook without logging an assist.
  EXPECT_EQ(count("SELECT COUNT(*) FROM playbook_assists"), 0);
}

TEST_F(TradingBlocks, LiveBlock) {
  quenza::testing::set_now_override(SysTime(std::chrono::seconds(1772460309)));
  s_server->on("GET", "/v8/finance/chart/EURUSD%3DX",
               {.body = R"({"chart":{"result":[{"meta":{"currency":"USD","regularMarketPrice":1.08345,"chartPreviousClose":1.0821}}]}})"});
  s_server->on("GET", "/v8/finance/chart/GBPUSD%3DX",
               {.body = R"({"chart":{"result":[{"meta":{"regularMarketPrice":1.25,"chartPreviousClose":1.3}}]}})"});
  s_server->on("GET", "/v8/finance/chart/XAUUSD%3DX", {.body = R"({"chart":{"result":[{"meta":{"regularMarketPrice":2650.1}}]}})"});
  // The setting is checked before any fetching, so the question gets no block although it names a
  // pair.
  EXPECT_EQ(run_sync(live_market_prompt_block(app(), "EUR/USD now")), std::nullopt);
  EXPECT_EQ(s_server->request_count(), 0u);
  set_setting("live_market_enabled", "true");
  EXPECT_EQ(run_sync(live_market_prompt_block(app(), "hello")), std::nullopt);
  // The quotes do not follow the order of the question: gold is printed before cable.
  std::string text = run_sync(live_market_prompt_block(app(), "EUR/USD, cable and gold")).value_or("");
  // Prices have five decimals. Gold has no previous close and so no day part, and a missing
  // currency leaves its space behind. For GBPUSD the change is 1.25 - 1.3 = -0.05, which is -3.85%
  // of 1.3.
  EXPECT_EQ(text, golden("live_opening.md") +
                      "- **EURUSD** (`EURUSD=X`): 1.08345 USD · day Δ 0.00135 (+0.12%)\n"
                      "  _as of 2026-03-02T14:05:09Z · source yahoo-finance-chart_\n"
                      "- **XAUUSD** (`XAUUSD=X`): 2650.10000 \n"
                      "  _as of 2026-03-02T14:05:09Z · source yahoo-finance-chart_\n"
                      "- **GBPUSD** (`GBPUSD=X`): 1.25000  · day Δ -0.05000 (-3.85%)\n"
                      "  _as of 2026-03-02T14:05:09Z · source yahoo-finance-chart_\n\n");
  // Clears the scripted answers, so the next fetch fails and the fallback text takes the place of
  // the quotes.
  s_server->reset();
  EXPECT_EQ(run_sync(live_market_prompt_block(app(), "EUR/USD now")), golden("live_fallback.md"));
}

TEST_F(TradingBlocks, QuotesOfOneTurnAreFetchedSideBySideAndOnce) {
  set_setting("live_market_enabled", "true");
  const char* body = R"({"chart":{"result":[{"meta":{"regularMarketPrice":1.5}}]}})";
  // Each answer waits until all three requests arrived: fetched one after
  // another, the first would wait for the others until its time-out.
  for (const char* p : {"EURUSD%3DX", "GBPJPY%3DX", "XAUUSD%3DX"})
    s_server->on("GET", std::string("/v8/finance/chart/") + p, {.body = body, .hold_until_requests = 3});
  // Holds the quotes of one chat turn; passing the same object to both block builders is what lets
  // the second one do without requests.
  auto turn = std::make_shared<TurnQuotes>();
  std::string question = "Should I take EUR/USD, GBP/JPY or gold now?";
  std::string live = run_sync(live_market_prompt_block(app(), question, turn)).value_or("");
  EXPECT_NE(live.find("(`EURUSD=X`): 1.50000"), std::string::npos) << live;
  EXPECT_NE(live.find("(`GBPJPY=X`): 1.50000"), std::string::npos);
  EXPECT_NE(live.find("(`XAUUSD=X`): 1.50000"), std::string::npos);
  EXPECT_EQ(s_server->request_count(), 3u);
  // The playbook of the same turn reuses the quotes.
  std::string playbook = run_sync(playbook_prompt_block(app(), "p1", question, turn)).value_or("");
  EXPECT_NE(playbook.find("- Live EURUSD: 1.50000\n- Live GBPJPY: 1.50000\n- Live XAUUSD: 1.50000\n"),
            std::string::npos)
      << playbook;
  // Still three: the playbook block printed its prices without asking the server again.
  EXPECT_EQ(s_server->request_count(), 3u);
  // A failed quote is not asked again within the turn either.
  s_server->reset();
  s_server->on("GET", "/v8/finance/chart/EURUSD%3DX", {.status = 500, .body = "{}"});
  // A new object is needed, because the first already holds a good EURUSD quote and would hide the
  // failure.
  auto failing = std::make_shared<TurnQuotes>();
  EXPECT_EQ(run_sync(live_market_prompt_block(app(), "EUR/USD now", failing)), golden("live_fallback.md"));
  // The returned text does not matter here, only that the call adds no second request.
  run_sync(playbook_prompt_block(app(), "p1", "Should I take EUR/USD now?", failing));
  EXPECT_EQ(s_server->request_count(), 1u);
}

TEST_F(TradingBlocks, AnEndpointThatNeverAnswersCostsOneTimeOut) {
  set_setting("live_market_enabled", "true");
  for (const char* p : {"EURUSD%3DX", "GBPJPY%3DX", "XAUUSD%3DX"})
    s_server->on("GET", std::string("/v8/finance/chart/") + p, {.never_answer = true});
  // Applies to each request and keeps the test short. It is cleared right after the call, ahead of
  // the checks, so that it does not carry over into later tests.
  net::testing::set_timeout_override(std::chrono::milliseconds(300));
  std::string live = run_sync(live_market_prompt_block(app(), "EUR/USD, GBP/JPY and gold right now?")).value_or("");
  net::testing::set_timeout_override(std::nullopt);
  EXPECT_EQ(live, golden("live_fallback.md"));
  // All three were under way at once, each with its own time-out.
  EXPECT_EQ(s_server->request_count(), 3u);
}

TEST_F(TradingBlocks, OrdinaryProseMakesNoFinanceRequest) {
  // Turned on so that the absence of requests is due to the wording of the questions and not to
  // the setting.
  set_setting("live_market_enabled", "true");
  for (const char* q : {"Please summarize the budget policy in the meeting notes",
                        "Should people in France report this in the follow-up e-mail?"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(run_sync(live_market_prompt_block(app(), q)), std::nullopt);
    EXPECT_EQ(run_sync(playbook_prompt_block(app(), "p1", q)), std::nullopt);
  }
  EXPECT_EQ(s_server->request_count(), 0u);
}

TEST(TradingIntents, Phrases) {
  EXPECT_TRUE(is_trading_coach_prompt("Should I take EUR/USD?"));
  EXPECT_TRUE(is_playbook_assist_prompt("Should I take EUR/USD?"));
  EXPECT_TRUE(is_trading_coach_prompt("any news on gold?"));
  EXPECT_TRUE(wants_fundamentals_or_news("any news on gold?"));
  EXPECT_FALSE(wants_fundamentals_or_news("discuss the CPI"));
  EXPECT_TRUE(wants_fundamentals_or_news("CPI data"));
  EXPECT_TRUE(is_trading_coach_prompt("binary search tree"));
  EXPECT_FALSE(is_playbook_assist_prompt("hello there"));
  EXPECT_TRUE(is_playbook_assist_prompt("Same Pattern as before"));
}

}  // namespace

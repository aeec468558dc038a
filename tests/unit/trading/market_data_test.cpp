// Symbol mapping and detection, the live-market setting, and the chart fetch
// against a loopback fake of the endpoint.
#include <gtest/gtest.h>

#include <cstdlib>

#include "market_fake.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "trading/market_data.hpp"
#include "util/test_seams.hpp"
#include "util/time.hpp"

using namespace quenza;
using namespace quenza::trading;
using quenza::testing::FakeAnswer;
using quenza::testing::FakeHttpServer;

namespace {

using List = std::vector<std::string>;

// Table test of both directions of the symbol mapping. Input is trimmed, upper-cased and stripped
// of separators before it is judged, so " eur/usd " and "xau usd" end as EURUSD=X and XAUUSD=X.
// What remains must be a known name, an accepted chart code or six letters: "EUR" is too short,
// "USDJPY1" too long, and "EURUS1" has a digit. Refusal is nullopt, not an empty string.
TEST(MarketSymbols, Mapping) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {" eur/usd ", "EURUSD=X"}, {"gold", "XAUUSD=X"},  {"Xau", "XAUUSD=X"},   {"xau usd", "XAUUSD=X"},
      {"silver", "XAGUSD=X"},    {"btc", "BTC-USD"},    {"Bitcoin", "BTC-USD"}, {"ethereum", "ETH-USD"},
      {"EURUSD=X", "EURUSD=X"},  {"BTC-USD", "BTC-USD"}, {"es=f", "ES=F"},      {"EUR", std::nullopt},
      {"USDJPY1", std::nullopt}, {"EURUS1", std::nullopt}, {"^GSPC", std::nullopt}, {"", std::nullopt},
      {"///", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(to_yahoo_symbol(in), want);
  }
  // The way back to display text drops every trailing "=X", so "EURUSD=X=X" also gives EURUSD. A
  // dash becomes a slash, and "ES=F" stays as it is. Only the first row spells out std::pair,
  // because the element type of the list is deduced from it.
  for (const auto& [in, want] : {std::pair{"EURUSD=X", "EURUSD"}, {"EURUSD=X=X", "EURUSD"},
                                 {"BTC-USD", "BTC/USD"}, {"ES=F", "ES=F"}, {"XAUUSD=X", "XAUUSD"}}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(display_from_yahoo(in), want);
  }
}

// Detection in free text is stricter than the mapping: six letters count only if both halves are
// currency codes, while to_yahoo_symbol takes any six letters. The lists are compared in order.
// "eur-usd" yields two symbols, once as a pair and once as a dashed chart code, and the row with
// five instruments keeps four, dropping eurusd.
TEST(MarketSymbols, Detection) {
  const std::pair<const char*, List> cases[] = {
      {"Should I buy EUR/USD now?", {"EURUSD=X"}},
      {"gold price today", {"XAUUSD=X"}},
      {"cable looks weak", {"GBPUSD=X"}},
      {"guinea", {"GBPJPY=X"}},
      {"eur-usd", {"EURUSD=X", "EUR-USD"}},
      {"btc, eth, gold, silver, eurusd", {"BTC-USD", "ETH-USD", "XAUUSD=X", "XAGUSD=X"}},
      {"EU/USD", {}},
      {"ABCEUR/USDXYZ", {"EURUSD=X"}},
      {"goldß", {}},
      // Six letters are a pair only when both halves are currency codes.
      {"EURUSD, gbpjpy and XAUUSD", {"EURUSD=X", "GBPJPY=X", "XAUUSD=X"}},
      {"xagusd or usdchf", {"XAGUSD=X", "USDCHF=X"}},
      {"Please summarize the budget policy in the meeting notes", {}},
      {"should people in france report this?", {}},
      {"input/output and/or ask/say", {}},
      // Chart codes with "-" or "=" keep working; prose with them does not.
      {"es=f and btc-usd, sol-usd", {"ES=F", "BTC-USD", "SOL-USD"}},
      {"a follow-up on the e-mail, timeout=30, x=y=z", {}},
      {"what is the live price of EUR/USD right now?", {"EURUSD=X"}},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(detect_market_symbols(in), want);
  }
  // "How does EURUSD look?" passes without asking for a price, so a detected pair is enough by
  // itself. The budget sentence must stay false, since a wrong yes would send ordinary prose to
  // the quote endpoint.
  EXPECT_TRUE(wants_live_market_context("what is the price of oil"));
  EXPECT_FALSE(wants_live_market_context("hello"));
  EXPECT_FALSE(wants_live_market_context("strong"));
  EXPECT_FALSE(wants_live_market_context("Please summarize the budget policy in the meeting notes"));
  EXPECT_TRUE(wants_live_market_context("How does EURUSD look?"));
  // The check is case-sensitive: "eur" fails where "EUR" passes, so lower-case text has to be
  // folded before the call. XXX and XTS are reserved in ISO 4217 for no currency and for testing,
  // and are refused although the metals XAU and XAG are accepted.
  for (const char* code : {"EUR", "USD", "JPY", "XAU", "XAG", "CHF"}) EXPECT_TRUE(is_currency_code(code)) << code;
  for (const char* code : {"SHO", "ULD", "XXX", "XTS", "eur", "EU"}) EXPECT_FALSE(is_currency_code(code)) << code;
}

class MarketQuotes : public quenza::testing::MarketFakeTest {
 protected:
  // This override hides the inherited TearDown, so that one has to be called by name or its
  // clean-up would be skipped. Clearing the clock keeps a time pinned by one test from reaching
  // the next.
  void TearDown() override {
    FakeProviderSuite::TearDown();
    quenza::testing::set_now_override(std::nullopt);
  }
  // The symbol must be given as it appears on the wire, percent-encoded: EURUSD=X is "EURUSD%3DX".
  // Scripting the same path again replaces the earlier answer, which ScriptedReplies and
  // ManyQuotes depend on.
  static void chart(const std::string& symbol_path, FakeAnswer answer) {
    s_server->on("GET", "/v8/finance/chart/" + symbol_path, std::move(answer));
  }
};

const char* kEurUsd =
    R"({"chart":{"result":[{"meta":{"currency":"USD","regularMarketPrice":1.08345,"chartPreviousClose":1.0821}}],"error":null}})";

TEST_F(MarketQuotes, OneQuoteRequestAndRecord) {
  // Pins the clock because asOf comes from it and not from the reply; 1772460309 is
  // 2026-03-02T14:05:09Z.
  quenza::testing::set_now_override(SysTime(std::chrono::seconds(1772460309)));
  chart("EURUSD%3DX", {.body = kEurUsd});
  Json q = ok("fetch_market_quote", {{"symbol", "eurusd"}});
  // The comparison is on exact text, so key order and number formatting are part of the contract.
  // The change is the unrounded difference 1.08345 - 1.0821, hence 0.0013499999999999623, and the
  // percentage is that divided by 1.0821, times 100.
  EXPECT_EQ(dump_json(q),
            R"({"symbol":"EURUSD=X","display":"EURUSD","price":1.08345,"change":0.0013499999999999623,"changePct":0.124757416135289,"currency":"USD","asOf":"2026-03-02T14:05:09Z","source":"yahoo-finance-chart"})");
  auto requests = s_server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v8/finance/chart/EURUSD%3DX?range=1d&interval=5m");
  EXPECT_EQ(requests[0].header("User-Agent"), "Quenza/1.0 (personal knowledge; read-only market context)");
  EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(requests[0].body, "");
  // An unknown symbol is turned down before any network use, which is why the request count below
  // is still 1.
  EXPECT_EQ(call("fetch_market_quote", {{"symbol", "^GSPC"}}).error,
            "Unrecognized market symbol: ^GSPC. Try EURUSD, GBPUSD, XAUUSD, BTC…");
  EXPECT_EQ(s_server->request_count(), 1u);
}

TEST_F(MarketQuotes, ScriptedReplies) {
  struct Case {
    const char* what;
    FakeAnswer answer;
    std::string want;  // a JSON fragment of the quote, or "error: ..."
  };
  // The price falls back from the regular to the post-market price and then to the previous close.
  // With price 2 and previous close 1 the change is 1 and the percentage 100; with only a previous
  // close of 1.5 both are 0. A previous close of 0 gives null for both instead of a division by
  // zero. Wrong types are not converted: a string price counts as missing, a numeric currency
  // becomes null.
  const Case cases[] = {
      {"post-market price", {.body = R"({"chart":{"result":[{"meta":{"postMarketPrice":2,"previousClose":1}}]}})"},
       R"("price":2.0,"change":1.0,"changePct":100.0,"currency":null)"},
      {"only previous close", {.body = R"({"chart":{"result":[{"meta":{"previousClose":1.5}}]}})"},
       R"("price":1.5,"change":0.0,"changePct":0.0)"},
      {"previous close 0", {.body = R"({"chart":{"result":[{"meta":{"regularMarketPrice":3,"chartPreviousClose":0}}]}})"},
       R"("price":3.0,"change":null,"changePct":null)"},
      {"price as a string", {.body = R"({"chart":{"result":[{"meta":{"regularMarketPrice":"3","currency":7}}]}})"},
       "error: Quote missing price"},
      {"no meta", {.body = R"({"chart":{"result":[{}]}})"}, "error: Quote missing price"},
      {"currency null", {.body = R"({"chart":{"result":[{"meta":{"regularMarketPrice":1,"currency":null}}]}})"},
       R"("currency":null)"},
      {"currency a number", {.body = R"({"chart":{"result":[{"meta":{"regularMarketPrice":1,"currency":5}}]}})"},
       R"("currency":null)"},
      {"empty result", {.body = R"({"chart":{"result":[]}})"}, "error: No chart data for this symbol"},
      {"null result", {.body = R"({"chart":{"result":null}})"}, "error: No chart data for this symbol"},
      {"404", {.status = 404, .body = R"({"chart":{"result":null,"error":{"code":"Not Found","description":"D"}}})"},
       "error: Market data HTTP 404 Not Found: D"},
      {"500 error text", {.status = 500, .body = R"({"error":"boom"})"}, "error: Market data HTTP 500 Internal Server Error: boom"},
      {"500 empty", {.status = 500, .body = "{}"}, "error: Market data HTTP 500 Internal Server Error: unknown error"},
      {"503 html", {.status = 503, .headers = {{"Content-Type", "text/html"}}, .body = "<html>"},
       "error: Invalid market data response: "},
      {"200 not JSON", {.body = "nope"}, "error: Invalid market data response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    chart("EURUSD%3DX", c.answer);
    CallOutcome out = call("fetch_market_quote", {{"symbol", "EURUSD"}});
    if (c.want.starts_with("error: ")) {
      // "error: " is 7 characters long, so dropping 7 leaves the expected message, and the actual
      // error is cut to that length before comparing.
      EXPECT_FALSE(out.ok);
      // The JSON reader's own description follows the prefix.
      EXPECT_EQ(out.error.substr(0, c.want.size() - 7), c.want.substr(7));
      // Expectations ending in ": " are prefixes, so something must follow them; a bare prefix
      // would mean the reader's description got lost.
      if (c.want.ends_with(": ")) {
        EXPECT_GT(out.error.size(), c.want.size() - 7);
      }
    } else {
      ASSERT_TRUE(out.ok) << out.error;
      EXPECT_NE(dump_json(out.value).find(c.want), std::string::npos) << dump_json(out.value);
    }
  }
}

TEST_F(MarketQuotes, TransportFailures) {
  chart("EURUSD%3DX", {.never_answer = true});
  // Shortens the time-out so that the endpoint that never answers fails after 50 ms instead of the
  // normal wait.
  net::testing::set_timeout_override(std::chrono::milliseconds(50));
  EXPECT_TRUE(call("fetch_market_quote", {{"symbol", "EURUSD"}}).error.starts_with("Market data request failed: "));
  std::string closed;
  {
    // The inner scope destroys this server, leaving an address on which nothing listens. The URL
    // has to be copied out before that happens.
    FakeHttpServer gone;
    closed = gone.base_url();
  }
  quenza::testing::ScopedEnv env;
  env.set("QUENZA_MARKET_BASE_URL", closed);
  net::reload_endpoints_for_tests();
  EXPECT_TRUE(call("fetch_market_quote", {{"symbol", "EURUSD"}}).error.starts_with("Market data request failed: "));
  // Plain http to a host that is not loopback gives "builder error" without the request-failed
  // prefix, unlike the two failures above.
  env.set("QUENZA_MARKET_BASE_URL", "http://example.com");
  net::reload_endpoints_for_tests();
  EXPECT_EQ(call("fetch_market_quote", {{"symbol", "EURUSD"}}).error, "builder error");
  // The loaded endpoints outlive this test and the server is shared by the suite, so the address
  // is put back and loaded again for the tests that follow.
  env.set("QUENZA_MARKET_BASE_URL", s_server->base_url());
  net::reload_endpoints_for_tests();
}

TEST_F(MarketQuotes, ManyQuotes) {
  chart("EURUSD%3DX", {.body = kEurUsd});
  // Three spellings map to one symbol and are merged before fetching: one request, one quote.
  EXPECT_EQ(ok("fetch_market_quotes", {{"symbols", {"eurusd", "EUR/USD", "EURUSD=X"}}}).size(), 1u);
  EXPECT_EQ(s_server->request_count(), 1u);

  s_server->reset();
  for (const char* p : {"AAAAAA%3DX", "BBBBBB%3DX", "CCCCCC%3DX", "DDDDDD%3DX", "EEEEEE%3DX", "FFFFFF%3DX", "GGGGGG%3DX"})
    chart(p, {.body = kEurUsd});
  chart("BBBBBB%3DX", {.status = 500, .body = "{}"});
  // Seven symbols are asked for but only the first six are fetched. BBBBBB answers 500 and is left
  // out without failing the call, so five quotes remain and CCCCCC moves up to index 1.
  Json quotes = ok("fetch_market_quotes",
                   {{"symbols", {"aaaaaa", "bbbbbb", "cccccc", "dddddd", "eeeeee", "ffffff", "gggggg"}}});
  EXPECT_EQ(s_server->request_count(), 6u);
  EXPECT_EQ(quotes.size(), 5u);
  EXPECT_EQ(quotes[1]["symbol"], "CCCCCC=X");

  s_server->reset();
  // Braces around a single string build a one-element JSON array. No symbols and no recognizable
  // symbols end in the same error, both without a request.
  for (const Json& symbols : {Json::array(), Json{"^GSPC"}}) {
    SCOPED_TRACE(symbols.dump());
    EXPECT_EQ(call("fetch_market_quotes", {{"symbols", symbols}}).error,
              "Could not fetch any live quotes. Check network or try again.");
  }
  EXPECT_EQ(s_server->request_count(), 0u);
}

TEST_F(MarketQuotes, LiveMarketSetting) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"true", true}, Case{"1", true}, Case{"false", false},
                        Case{"0", false}, Case{"TRUE", false}, Case{" true", false}}) {
    SCOPED_TRACE(c.value.value_or("(no row)"));
    // Removes the row of the previous round, so that the nullopt case really runs without one.
    exec("DELETE FROM settings WHERE key = 'live_market_enabled'");
    if (c.value) set_setting("live_market_enabled", c.value);
    // A missing row means on. A stored value must be exactly "true" or "1"; "TRUE" and " true" are
    // off because nothing is trimmed or folded.
    EXPECT_EQ(quenza::testing::run_sync(live_market_enabled(app())), c.on);
  }
  // With the table gone the read itself fails, and that too must give the default of on.
  exec("DROP TABLE settings");
  EXPECT_TRUE(quenza::testing::run_sync(live_market_enabled(app())));
}

}  // namespace

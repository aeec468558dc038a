#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace quenza {

// The module's commands, for the dispatcher.
CommandList market_data_commands();

}  // namespace quenza

namespace quenza::trading {

// One delayed public quote.
struct MarketQuote {
  std::string symbol;
  std::string display;
  double price = 0;
  std::optional<double> change;
  std::optional<double> change_pct;
  std::optional<std::string> currency;
  std::string as_of;
  std::string source = "yahoo-finance-chart";
};

// Eight keys in order, nulls written.
Json to_json(const MarketQuote& quote);
Json to_json(const std::vector<MarketQuote>& quotes);

// What a user types to the chart symbol: "eur/usd" → EURUSD=X, "gold" →
// XAUUSD=X, "btc" → BTC-USD, a text holding "=" or "-" as it is; none for
// anything else.
std::optional<std::string> to_yahoo_symbol(std::string_view text);
// EURUSD=X → EURUSD, BTC-USD → BTC/USD.
std::string display_from_yahoo(std::string_view symbol);
// Chart symbols named in free text: pairs written with "/" or "-", then
// tokens, then alias phrases; no duplicates, at most 4.
std::vector<std::string> detect_market_symbols(std::string_view text);
bool wants_live_market_context(std::string_view text);

// The setting `live_market_enabled`: on when absent, "1" or "true", or when
// the settings cannot be read.
Task<bool> live_market_enabled(App& app);

// One GET of the chart endpoint. Throws Error with the texts "Market data
// request failed: …", "Invalid market data response: …", "Market data HTTP
// …: …", "No chart data for this symbol", "Quote missing price", or the
// client's own text when the request cannot be built.
Task<MarketQuote> fetch_yahoo_quote(std::string symbol);
// Maps the typed text first ("Unrecognized market symbol: …").
Task<MarketQuote> fetch_market_quote(std::string text);

// Delayed quotes of the symbols a chat message names, as a prompt block:
// absent with the setting off or no symbol (no request made), the fallback
// text when every fetch failed.
Task<std::optional<std::string>> live_market_prompt_block(App& app, std::string message);
std::string render_live_market_block(const std::vector<MarketQuote>& quotes);

// Whether a message asks about fundamentals or news.
bool wants_fundamentals_or_news(std::string_view message);

}  // namespace quenza::trading

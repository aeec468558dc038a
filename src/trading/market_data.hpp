#pragma once
#include <map>
#include <memory>
#include <mutex>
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

namespace quenza {
class TurnQuotes;
}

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
// tokens, then alias phrases; no duplicates, at most 4. Six letters count as
// a pair only when both halves are currency codes (ISO 4217, or the metals
// XAU and XAG), a token with "-" only when a currency code follows it, and
// one with "=" only in the chart's suffix form (ES=F), so ordinary words
// ("should", "budget", "follow-up") name nothing.
std::vector<std::string> detect_market_symbols(std::string_view text);
// The chart symbol one word of free text names under the rules above (the
// symbol table's names, a real pair, a chart code), or none.
std::optional<std::string> symbol_named_by(std::string_view word);
// Whether the three letters at `code` are a currency code of the pair rule.
bool is_currency_code(std::string_view code);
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

// Quotes of chart symbols fetched side by side, each with its own time-out,
// in the order of `symbols`; a failed fetch is logged at warn level as
// "{what} {symbol}: {error}" and left out. With `turn`, symbols the turn
// already asked for are not asked again.
Task<std::vector<MarketQuote>> fetch_quotes_side_by_side(std::vector<std::string> symbols, std::string what,
                                                         std::shared_ptr<TurnQuotes> turn = nullptr);

// Delayed quotes of the symbols a chat message names, as a prompt block:
// absent with the setting off or no symbol (no request made), the fallback
// text when every fetch failed. The block waits for its slowest quote.
Task<std::optional<std::string>> live_market_prompt_block(App& app, std::string message,
                                                          std::shared_ptr<TurnQuotes> turn = nullptr);
std::string render_live_market_block(const std::vector<MarketQuote>& quotes);

// Whether a message asks about fundamentals or news.
bool wants_fundamentals_or_news(std::string_view message);

}  // namespace quenza::trading

namespace quenza {

// The quotes one chat turn asked for, by chart symbol, failures included:
// the live market block and the playbook of a turn share them, so the turn
// asks the endpoint once per symbol. The turn asks its blocks one after
// another; the lock only guards the map across worker threads.
class TurnQuotes {
 public:
  // The held answer of a symbol: a quote, none for a failed fetch, or
  // nothing when the symbol was not asked yet.
  std::optional<std::optional<trading::MarketQuote>> held(const std::string& symbol);
  void keep(const std::string& symbol, std::optional<trading::MarketQuote> quote);

 private:
  std::mutex m_lock;
  std::map<std::string, std::optional<trading::MarketQuote>> m_quotes;
};

}  // namespace quenza

/*
 * Finds market symbols in text, fetches their quotes over HTTP and renders them as JSON for
 * commands or as a text block for a chat prompt. For a chat turn, live_market_prompt_block checks
 * the setting, detects symbols, requests the quotes concurrently and renders what arrived. The
 * commands map typed names directly and await their requests one by one. Detection in prose goes
 * through symbol_named_by, which is stricter than to_yahoo_symbol because many ordinary words have
 * six letters. TurnQuotes holds outcomes under a lock, failures included, so later fetches given
 * the same turn can reuse them.
 */
#include "trading/market_data.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "workspace/settings.hpp"

namespace quenza::trading {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// The slash is left out, so "EUR/USD" falls into two tokens; detect_market_symbols has a separate
// scan for such pairs.
bool is_symbol_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '=';
}

// Active ISO 4217 currency codes (fund and testing codes left out), sorted,
// and the two metals of the symbol table.
constexpr std::array<std::string_view, 158> kCurrencyCodes = {
    "AED", "AFN", "ALL", "AMD", "ANG", "AOA", "ARS", "AUD", "AWG", "AZN", "BAM", "BBD", "BDT", "BGN", "BHD",
    "BIF", "BMD", "BND", "BOB", "BRL", "BSD", "BTN", "BWP", "BYN", "BZD", "CAD", "CDF", "CHF", "CLP", "CNY",
    "COP", "CRC", "CUP", "CVE", "CZK", "DJF", "DKK", "DOP", "DZD", "EGP", "ERN", "ETB", "EUR", "FJD", "FKP",
    "GBP", "GEL", "GHS", "GIP", "GMD", "GNF", "GTQ", "GYD", "HKD", "HNL", "HTG", "HUF", "IDR", "ILS", "INR",
    "IQD", "IRR", "ISK", "JMD", "JOD", "JPY", "KES", "KGS", "KHR", "KMF", "KPW", "KRW", "KWD", "KYD", "KZT",
    "LAK", "LBP", "LKR", "LRD", "LSL", "LYD", "MAD", "MDL", "MGA", "MKD", "MMK", "MNT", "MOP", "MRU", "MUR",
    "MVR", "MWK", "MXN", "MYR", "MZN", "NAD", "NGN", "NIO", "NOK", "NPR", "NZD", "OMR", "PAB", "PEN", "PGK",
    "PHP", "PKR", "PLN", "PYG", "QAR", "RON", "RSD", "RUB", "RWF", "SAR", "SBD", "SCR", "SDG", "SEK", "SGD",
    "SHP", "SLE", "SOS", "SRD", "SSP", "STN", "SVC", "SYP", "SZL", "THB", "TJS", "TMT", "TND", "TOP", "TRY",
    "TTD", "TWD", "TZS", "UAH", "UGX", "USD", "UYU", "UZS", "VES", "VND", "VUV", "WST", "XAF", "XAG", "XAU",
    "XCD", "XCG", "XOF", "XPF", "YER", "ZAR", "ZMW", "ZWG",
};

// The length is tested first because taking a substring beyond the end would throw. "EURUSD"
// passes, "FOLLOW" fails since "FOL" is no currency code.
bool is_six_letter_pair(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), is_ascii_letter) && is_currency_code(s.substr(0, 3)) &&
         is_currency_code(s.substr(3, 3));
}

// A token holding "-" or "=" that reads as a chart code: a currency after
// the hyphen (BTC-USD, EUR-USD), or one letter after a single "=" (ES=F,
// EURUSD=X). "follow-up", "e-mail" or "timeout=30" are prose.
bool is_chart_code_token(std::string_view t) {
  std::size_t eq = t.find('=');
  // For "ES=F" the mark is at 2 and the size is 4, so it passes. "TIMEOUT=30" has two characters
  // after the mark and fails.
  if (eq != std::string_view::npos)
    return eq >= 2 && eq + 2 == t.size() && is_ascii_letter(t.back()) && t.find('-') == std::string_view::npos;
  // Expects a hyphen to be present, which symbol_named_by has checked by this point. For "BTC-USD"
  // the hyphen is at 3 and 3 + 4 equals the size, leaving "USD" for the currency test.
  std::size_t dash = t.rfind('-');
  return dash > 0 && dash + 4 == t.size() && is_currency_code(t.substr(dash + 1));
}

// Takes an optional so that a lookup result can be passed straight in; none is ignored.
// First-found order is kept, which decides what survives the cap in detect_market_symbols.
void add_unique(std::vector<std::string>& list, std::optional<std::string> symbol) {
  if (symbol && std::find(list.begin(), list.end(), *symbol) == list.end())
    list.push_back(std::move(*symbol));
}

// A member with its expected JSON type, else none (null included).
std::optional<double> number_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Gives a null value in place of a missing member, so lookups can be chained through absent
// levels. The result refers into the given object, which must outlive it.
const Json& member(const Json& object, const char* key) {
  // Static because a reference to it is returned and has to stay valid after the call.
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}


}  // namespace

// Optional fields are written as null rather than left out, so readers find the same keys in each
// quote.
Json to_json(const MarketQuote& q) {
  Json j = Json::object();
  j["symbol"] = q.symbol;
  j["display"] = q.display;
  j["price"] = q.price;
  j["change"] = json_or_null(q.change);
  j["changePct"] = json_or_null(q.change_pct);
  j["currency"] = json_or_null(q.currency);
  j["asOf"] = q.as_of;
  j["source"] = q.source;
  return j;
}

Json to_json(const std::vector<MarketQuote>& quotes) {
  Json out = Json::array();
  for (const MarketQuote& q : quotes) out.push_back(to_json(q));
  return out;
}

// Maps a typed name to a chart symbol, dropping spaces, slashes and other marks first: "eur/usd"
// becomes "EURUSD" and then "EURUSD=X". It does not check that six letters form a real pair;
// callers that read prose use symbol_named_by.
std::optional<std::string> to_yahoo_symbol(std::string_view text) {
  std::string upper = text::to_upper(text::trim(text));
  std::string cleaned;
  for (char c : upper)
    if (is_symbol_char(c)) cleaned += c;
  if (cleaned.empty()) return std::nullopt;
  // A text with either mark is taken as a finished chart code and returned without further checks.
  if (cleaned.find_first_of("=-") != std::string::npos) return cleaned;
  if (cleaned == "XAU" || cleaned == "GOLD") return "XAUUSD=X";
  if (cleaned == "XAG" || cleaned == "SILVER") return "XAGUSD=X";
  if (cleaned == "BTC" || cleaned == "BITCOIN") return "BTC-USD";
  if (cleaned == "ETH" || cleaned == "ETHEREUM") return "ETH-USD";
  if (cleaned.size() == 6 && std::all_of(cleaned.begin(), cleaned.end(), is_ascii_letter))
    return cleaned + "=X";
  return std::nullopt;
}

// Turns a chart symbol into a readable name: "EURUSD=X" becomes "EURUSD" and "BTC-USD" becomes
// "BTC/USD".
std::string display_from_yahoo(std::string_view symbol) {
  std::string s(symbol);
  while (s.size() >= 2 && s.ends_with("=X")) s.resize(s.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // The comparison is clipped at the end of the string, so fewer than four remaining characters
    // simply do not match.
    if (s.compare(i, 4, "-USD") == 0) {
      out += "/USD";
      i += 4;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Collects symbols in three passes: pairs joined by a slash or hyphen, single tokens, then spoken
// names. The order matters because the cap at the end keeps the earliest finds.
std::vector<std::string> detect_market_symbols(std::string_view text) {
  std::string upper = text::to_upper(text);
  std::vector<std::string> out;
  if (upper.size() >= 7) {
    std::vector<std::string> candidates;
    for (std::size_t i = 0; i + 7 <= upper.size();) {
      const char* p = upper.data() + i;
      // Reads seven characters from p, which the loop condition keeps within the text. "BTC-USD"
      // matches here too, but its candidate "BTCUSD" is turned down since BTC is not in the
      // currency table; the token pass then finds the code itself.
      bool pair = is_ascii_letter(p[0]) && is_ascii_letter(p[1]) && is_ascii_letter(p[2]) &&
                  (p[3] == '/' || p[3] == '-') && is_ascii_letter(p[4]) && is_ascii_letter(p[5]) &&
                  is_ascii_letter(p[6]);
      if (pair) {
        candidates.push_back(std::string(p, 3) + std::string(p + 4, 3));
        // Skips the whole match so that its second half cannot begin another pair.
        i += 7;
      } else {
        ++i;
      }
    }
    for (const std::string& c : candidates) add_unique(out, symbol_named_by(c));
  }
  std::string token;
  auto flush = [&] {
    // The shortest names in the table, such as BTC, have three letters, so shorter tokens are
    // dropped unseen. The token is cleared in either case.
    if (token.size() >= 3) add_unique(out, symbol_named_by(token));
    token.clear();
  };
  for (char c : upper) {
    if (is_symbol_char(c)) token += c;
    else flush();
  }
  // A token that runs to the end of the text has no separator after it, so it needs this last
  // flush.
  flush();
  // Names that the token pass cannot resolve: "EUR USD" splits into two tokens that map to
  // nothing. They are matched as substrings of the upper-cased text and so must be in capitals.
  static const std::pair<std::string_view, std::string_view> aliases[] = {
      {"EURO DOLLAR", "EURUSD=X"}, {"EUR USD", "EURUSD=X"},   {"CABLE", "GBPUSD=X"},
      {"GUINEA", "GBPJPY=X"},      {"SPOT GOLD", "XAUUSD=X"}, {"GOLD PRICE", "XAUUSD=X"},
  };
  for (const auto& [phrase, symbol] : aliases)
    if (upper.find(phrase) != std::string::npos) add_unique(out, std::string(symbol));
  if (out.size() > 4) out.resize(4);
  return out;
}

// The filter for words taken from prose. "GOLD" becomes "XAUUSD=X" and passes, since XAU and USD
// are both in the currency table; "FOLLOW" becomes "FOLLOW=X" and is rejected.
std::optional<std::string> symbol_named_by(std::string_view word) {
  std::optional<std::string> symbol = to_yahoo_symbol(word);
  if (!symbol) return std::nullopt;
  std::string cleaned = text::to_upper(text::trim(word));
  // A mark in the word itself means it was passed through unchecked, so its shape is tested here.
  // A mark added by the mapping, as in "BTC" to "BTC-USD", does not take this branch.
  if (symbol->find_first_of("=-") != std::string::npos && cleaned.find_first_of("=-") != std::string::npos)
    return is_chart_code_token(*symbol) ? symbol : std::nullopt;
  // The table's names map as they are; any other six letters only as a pair.
  if (symbol->ends_with("=X") && symbol->size() == 8 && !is_six_letter_pair(std::string_view(*symbol).substr(0, 6)))
    return std::nullopt;
  return symbol;
}

// Binary search relies on the table staying sorted and in capitals, so a lower-case code is not
// found. A new code must go in its sorted place, with the array size raised to match.
bool is_currency_code(std::string_view code) {
  return std::binary_search(kCurrencyCodes.begin(), kCurrencyCodes.end(), code);
}

bool wants_live_market_context(std::string_view text) {
  if (!detect_market_symbols(text).empty()) return true;
  std::string lower = text::to_lower(text);
  static const std::string_view phrases[] = {
      "live price",  "live quote",    "current price", "what's the price", "what is the price",
      "spot price",  "how is eurusd", "how is gold",   "market now",       "right now",
      "live forex",  "live market",
  };
  return std::any_of(std::begin(phrases), std::end(phrases),
                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

// Defaults to enabled: both unreadable settings and a missing entry give true, so it takes a
// stored value to switch the feature off.
Task<bool> live_market_enabled(App& app) {
  auto loading = load_settings_map(app);
  std::optional<SettingsMap> settings = co_await best_effort("Reading the live market setting", std::move(loading));
  if (!settings) co_return true;
  auto it = settings->find(setting_key::live_market_enabled);
  co_return it == settings->end() || setting_is_true(it->second);
}

// Fetches one quote or throws an Error. The symbol is taken by value because the coroutine still
// needs it after the request has suspended.
Task<MarketQuote> fetch_yahoo_quote(std::string symbol) {
  std::string path = symbol;
  // Escapes each equals sign for the URL path, "EURUSD=X" becoming "EURUSD%3DX". Moving on by 3
  // steps over the inserted text.
  for (std::size_t pos = 0; (pos = path.find('=', pos)) != std::string::npos; pos += 3)
    path.replace(pos, 1, "%3D");
  net::HttpRequest request;
  request.method = "GET";
  request.url = net::endpoints().market + "/v8/finance/chart/" + path + "?range=1d&interval=5m";
  request.headers.push_back({"User-Agent", "Quenza/1.0 (personal knowledge; read-only market context)"});
  request.timeout = std::chrono::seconds(12);
  net::HttpResponse response;
  try {
    response = co_await net::send(std::move(request));
  } catch (const net::HttpError& e) {
    // A failure of this kind is passed on unchanged; other HTTP failures are reworded as a market
    // data error.
    if (e.kind() == net::HttpError::Kind::Builder) throw;
    throw Error(fmt::format("Market data request failed: {}", e.what()));
  }
  // The body is read before the status, so a non-JSON error page is reported
  // as an invalid response.
  Expected<Json> parsed = attempt([&] { return Json::parse(response.body); });
  if (!parsed) throw Error(fmt::format("Invalid market data response: {}", parsed.error().what()));
  const Json& body = *parsed;
  if (!response.is_success()) {
    // Prefers the description nested under the chart, then a plain text "error" at the top level.
    // The chained lookups cope with either being absent.
    std::string message = text_member(member(member(body, "chart"), "error"), "description")
                              .value_or(text_member(body, "error").value_or("unknown error"));
    throw Error(fmt::format("Market data HTTP {}: {}", net::status_text(response.status), message));
  }
  const Json& result = member(member(body, "chart"), "result");
  // A successful status can still come without data. A missing or null result ends here too, and
  // the check keeps result[0] within bounds.
  if (!result.is_array() || result.empty()) throw Error("No chart data for this symbol");
  const Json& meta = member(result[0], "meta");
  // Falls back from the regular price to the post-market price and then to the previous close; a
  // quote with none of them is an error.
  std::optional<double> price = number_member(meta, "regularMarketPrice");
  if (!price) price = number_member(meta, "postMarketPrice");
  if (!price) price = number_member(meta, "previousClose");
  if (!price) throw Error("Quote missing price");
  // The base for the day's change. If previousClose had to serve as the price and is used here as
  // well, the change comes out as zero.
  std::optional<double> previous = number_member(meta, "chartPreviousClose");
  if (!previous) previous = number_member(meta, "previousClose");
  MarketQuote q;
  q.symbol = symbol;
  q.display = display_from_yahoo(symbol);
  q.price = *price;
  // A zero base would divide by zero, so both change fields then stay unset. A price of 1.1
  // against 1.0 gives a change of 0.1 and 10 percent.
  if (previous && *previous != 0.0) {
    q.change = *price - *previous;
    q.change_pct = *q.change / *previous * 100.0;
  }
  q.currency = text_member(meta, "currency");
  // The time of this fetch, not the time of the last trade.
  q.as_of = rfc3339_seconds_z(now());
  co_return q;
}

// Uses the loose mapping, so an arbitrary six-letter text is sent as a pair and a wrong one
// surfaces as a fetch error.
Task<MarketQuote> fetch_market_quote(std::string text) {
  std::optional<std::string> symbol = to_yahoo_symbol(text);
  if (!symbol) throw Error(fmt::format("Unrecognized market symbol: {}. Try EURUSD, GBPUSD, XAUUSD, BTC…", text));
  co_return co_await fetch_yahoo_quote(std::move(*symbol));
}

// An empty list still yields a block, which tells the model that quotes were unavailable instead
// of leaving it without notice.
std::string render_live_market_block(const std::vector<MarketQuote>& quotes) {
  if (quotes.empty())
    return "\n\n# Live market context\nCould not reach live quotes right now. Continue from the user's journal only.\n";
  std::string out =
      "\n\n# Live market context (read-only, delayed public data)\n"
      "Use these quotes only as situational context alongside the user's Personal Journal.\n"
      "Rules:\n"
      "- This is NOT a trade signal and NOT financial advice.\n"
      "- Do not invent candles, levels, or news not present here or in journal.\n"
      "- Prefer comparing live price to the user's own tagged patterns/hit rates.\n"
      "- If they ask \"should I buy/sell\", refuse to instruct — coach from their journal rules instead.\n"
      "\n";
  for (const MarketQuote& q : quotes) {
    std::string change;
    // The change is shown just when both figures exist; otherwise the line ends after the
    // currency.
    if (q.change && q.change_pct) {
      std::string pct = text::fixed_decimals(*q.change_pct, 2);
      // Adds the plus sign that the formatting of positive numbers lacks, so 0.5 is shown as
      // "+0.50".
      if (!pct.starts_with("-")) pct = "+" + pct;
      change = fmt::format(" · day Δ {} ({}%)", text::fixed_decimals(*q.change, 5), pct);
    }
    out += fmt::format("- **{}** (`{}`): {} {}{}\n", q.display, q.symbol, text::fixed_decimals(q.price, 5),
                       q.currency.value_or(""), change);
    out += fmt::format("  _as of {} · source {}_\n", q.as_of, q.source);
  }
  out += "\n";
  return out;
}

namespace {

// Turns a failed fetch into none with a warning in the log, so that one bad symbol does not spoil
// the others requested beside it.
Task<std::optional<MarketQuote>> fetch_or_none(std::string symbol, std::string what) {
  auto fetching = fetch_yahoo_quote(symbol);
  auto commands_log = log::get("quenza_lib::commands");
  std::string step = fmt::format("{} {}", what, symbol);
  co_return co_await best_effort(std::move(commands_log), std::move(step), std::move(fetching), spdlog::level::warn);
}

// The quotes of symbols[from…], all requests under way at once: the first
// beside the fetch of the rest.
Task<std::vector<std::optional<MarketQuote>>> fetch_from(const std::vector<std::string>& symbols, std::size_t from,
                                                         const std::string& what) {
  std::vector<std::optional<MarketQuote>> out;
  if (from >= symbols.size()) co_return out;
  std::string symbol = symbols[from];
  std::string tag = what;
  // The last symbol is awaited alone, which ends the recursion without pairing it with an empty
  // fetch.
  if (from + 1 == symbols.size()) {
    out.push_back(co_await fetch_or_none(std::move(symbol), std::move(tag)));
    co_return out;
  }
  using namespace asio::experimental::awaitable_operators;
  // The operator waits for both sides and would cancel one if the other threw, which is why single
  // failures become none beforehand. The references passed on stay valid because this frame is
  // suspended until both finish.
  auto [first, rest] = co_await (fetch_or_none(std::move(symbol), std::move(tag)) && fetch_from(symbols, from + 1, what));
  // First, then the rest, keeps results in the order of the symbols; the caller matches them by
  // index.
  out.push_back(std::move(first));
  for (auto& q : rest) out.push_back(std::move(q));
  co_return out;
}

}  // namespace

// Returns quotes in the order of symbols, leaving out failures and repeating a quote for a
// repeated symbol. The turn may be null, in which case nothing is reused or remembered.
Task<std::vector<MarketQuote>> fetch_quotes_side_by_side(std::vector<std::string> symbols, std::string what,
                                                         std::shared_ptr<TurnQuotes> turn) {
  std::vector<std::string> asked;
  // Requests a symbol once, however often it is listed, and skips one whose outcome the turn
  // already holds, even if that outcome was a failure.
  for (const std::string& s : symbols)
    if ((!turn || !turn->held(s)) && std::find(asked.begin(), asked.end(), s) == asked.end()) asked.push_back(s);
  std::map<std::string, std::optional<MarketQuote>> fetched;
  std::vector<std::optional<MarketQuote>> results = co_await fetch_from(asked, 0, what);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    // Must precede the move on the next line, which empties the result. Failures are kept as well,
    // so the turn does not try them again.
    if (turn) turn->keep(asked[i], results[i]);
    fetched.emplace(asked[i], std::move(results[i]));
  }
  std::vector<MarketQuote> out;
  for (const std::string& s : symbols) {
    auto it = fetched.find(s);
    std::optional<MarketQuote> quote;
    if (it != fetched.end()) quote = it->second;
    else if (turn) quote = turn->held(s).value_or(std::nullopt);
    if (quote) out.push_back(std::move(*quote));
  }
  co_return out;
}

// Gives none if the feature is off or the message names no symbol. If symbols were found but all
// fetches failed, the block with the failure notice is returned instead.
Task<std::optional<std::string>> live_market_prompt_block(App& app, std::string message,
                                                          std::shared_ptr<TurnQuotes> turn) {
  if (!co_await live_market_enabled(app)) co_return std::nullopt;
  std::vector<std::string> symbols = detect_market_symbols(message);
  if (symbols.empty()) co_return std::nullopt;
  std::vector<MarketQuote> quotes = co_await fetch_quotes_side_by_side(std::move(symbols), "live market", turn);
  co_return render_live_market_block(quotes);
}

// Plain substring tests on the lower-cased message, so entries must be lower case; "cpi " matches
// just when a space follows.
bool wants_fundamentals_or_news(std::string_view message) {
  static const std::string_view phrases[] = {
      "fundamentals", "fundamental",  "any news",      "news for",     "news on",      "economic calendar",
      "nfp",          "fomc",         "cpi ",          "interest rate", "central bank", "headline risk",
  };
  std::string lower = text::to_lower(message);
  return std::any_of(std::begin(phrases), std::end(phrases),
                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

}  // namespace quenza::trading

namespace quenza {

// The outer optional tells whether the symbol was asked for, the inner one whether a quote came
// back. Callers must keep the two apart to avoid repeating failed requests.
std::optional<std::optional<trading::MarketQuote>> TurnQuotes::held(const std::string& symbol) {
  std::lock_guard lock(m_lock);
  auto it = m_quotes.find(symbol);
  if (it == m_quotes.end()) return std::nullopt;
  // Copied while the lock is held, so the caller's quote is unaffected by a later keep. A stored
  // none comes back as a filled outer optional.
  return it->second;
}

void TurnQuotes::keep(const std::string& symbol, std::optional<trading::MarketQuote> quote) {
  std::lock_guard lock(m_lock);
  // Replaces an earlier outcome for the same symbol, so the latest one counts.
  m_quotes.insert_or_assign(symbol, std::move(quote));
}

CommandList market_data_commands() {
  return {
      {"fetch_market_quotes", {arg::text_list("symbols")},
       [](App&, const Args& args) -> Task<Json> {
         std::vector<std::string> symbols = args.text_list("symbols");
         // Cut before mapping, so unrecognised names and duplicates use up places among the six.
         if (symbols.size() > 6) symbols.resize(6);
         std::vector<std::string> handled;
         std::vector<trading::MarketQuote> quotes;
         for (const std::string& typed : symbols) {
           std::optional<std::string> symbol = trading::to_yahoo_symbol(typed);
           // Compares mapped symbols rather than typed names, so "gold" and "xau" lead to one
           // request. Names that map to nothing are skipped without an error.
           if (!symbol || std::find(handled.begin(), handled.end(), *symbol) != handled.end()) continue;
           handled.push_back(*symbol);
           auto fetching = trading::fetch_yahoo_quote(*symbol);
           auto commands_log = log::get("quenza_lib::commands");
           std::string step = "market quote " + *symbol;
           std::optional<trading::MarketQuote> quote =
               co_await best_effort(std::move(commands_log), std::move(step), std::move(fetching), spdlog::level::warn);
           if (quote) quotes.push_back(std::move(*quote));
         }
         // Partial success is returned as it is; an error is raised just when no quote arrived,
         // which includes an empty list of symbols.
         if (quotes.empty()) throw Error("Could not fetch any live quotes. Check network or try again.");
         co_return trading::to_json(quotes);
       }},
      {"fetch_market_quote", {arg::text("symbol")},
       [](App&, const Args& args) -> Task<Json> {
         auto symbol = args.text("symbol");
         // Unlike the list command, this one lets the specific failure reach the caller, such as
         // an unrecognised symbol or a missing price.
         trading::MarketQuote q = co_await trading::fetch_market_quote(std::move(symbol));
         co_return trading::to_json(q);
       }},
  };
}

}  // namespace quenza

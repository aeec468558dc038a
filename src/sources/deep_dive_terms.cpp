// The trigger and the search terms of the live source dive: fixed word lists
// and byte lengths, no model.
#include <algorithm>
#include <cmath>

#include <unicode/uchar.h>

#include "sources/deep_dive.hpp"
#include "util/phrase_match.hpp"
#include "util/text.hpp"

namespace quenza::sources {

namespace {

// Decides whether a question calls for a source dive and turns its text into search words.
// should_deep_dive tries strong phrases, citation scores, weak words and code-like tokens in that
// order and stops at the first that decides. query_terms and extract_symbols cut the question into
// tokens, drop stop words and return lower-cased lists without duplicates, longest first. The word
// lists are compared with lower-cased text, so their entries must be lower-case; lengths are
// counted in bytes.
constexpr std::string_view kStrongPhrases[] = {
    "deep dive",       "how does",          "how do we",        "how is",          "where is",
    "where does",      "where's",           "which file",       "which class",     "which method",
    "show the code",   "show me the",       "source code",      "implementation of", "implementations of",
    "call flow",       "call stack",        "call map",         "call-map",        "call graph",
    "call-graph",      "who calls",         "who call",         "stack trace",     "root cause",
    "nullpointer",     "null pointer",      "exception in",     "debug why",       "read the",
    "open the",        "grep",              "find in code",     "look in the code", "in the codebase",
    "walk through",    "step through",      "trace through",    "retry logic",     "retry policy",
    "error handling"};

// Compared with whole words or pieces of compounds, whereas the strong phrases match anywhere in
// the text.
constexpr std::string_view kWeakWords[] = {
    "class", "method", "function", "controller", "service", "repository", "endpoint", "api",
    "handler", "exception", "error", "bug", "null", "thread", "async", "bean", "inject", "dto",
    "entity", "sql", "query", "kafka", "queue", "retry", "timeout", "auth", "token", "payment", "order"};

// "service", "class" and "method" are weak words too: they can start a dive but are never searched
// for by themselves.
constexpr std::string_view kStopWords[] = {
    "the",     "and",      "for",       "that",    "this",    "with",    "from",    "what",   "when",
    "where",   "which",    "how",       "why",     "who",     "are",     "is",      "was",    "were",
    "does",    "did",      "can",       "could",   "should",  "would",   "into",    "about",  "please",
    "tell",    "me",       "you",       "your",    "our",     "any",     "all",     "code",   "file",
    "files",   "project",  "service",   "show",    "explain", "describe", "need",   "want",   "like",
    "just",    "also",     "using",     "use",     "used",    "have",    "has",     "been",   "will",
    "list",    "note",     "other",     "real",    "invented", "names",  "name",    "full",   "map",
    "below",   "details",  "include",   "including", "defined", "definition", "methods", "method",
    "class",   "deep",     "dive",      "callers", "caller",  "callees", "callee",  "calls",  "called"};

constexpr double kGoodEnoughScore = 0.14;

bool is_lower(char32_t c) {
  // ASCII is answered directly; other characters need the Unicode property lookup.
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_identifier_char(char32_t c) { return text::is_alnum(c) || c == '_'; }

void push_unique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

void longest_first(std::vector<std::string>& list, std::size_t keep) {
  // The stable sort keeps earlier words ahead among equal lengths, so the cut drops the shortest
  // words and, among equals, the latest.
  std::stable_sort(list.begin(), list.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  if (list.size() > keep) list.resize(keep);
}

}  // namespace

bool is_uppercase_char(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

// A run of capitals falls apart: "parseHTTPUrl" gives "parse", "H", "T", "T", "P" and "Url", and
// query_terms then drops the single letters by length. An empty word gives one empty piece. The
// views point into the word, which must outlive them.
std::vector<std::string_view> camel_pieces(std::string_view word) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  std::size_t start = 0;
  bool first = true;
  while (pos < word.size()) {
    std::size_t at = pos;
    char32_t c = text::next_char(word, pos);
    if (!first && is_uppercase_char(c)) {
      pieces.push_back(word.substr(start, at - start));
      start = at;
    }
    first = false;
  }
  pieces.push_back(word.substr(start));
  return pieces;
}

std::vector<std::string_view> identifier_tokens(std::string_view s) { return text::split_runs(s, is_identifier_char); }

bool is_dive_stop_word(std::string_view word) { return phrase::equals_any(word, kStopWords); }

namespace {

// A weak word counts as a whole word of the question, or as a piece of a
// code-style compound ("OrderService", "order_id"); inside an everyday word
// ("border", "rapid", "errors") it says nothing about code.
bool names_weak_word(std::string_view token) {
  if (phrase::equals_any(text::to_lower(token), kWeakWords)) return true;
  std::vector<std::string_view> pieces;
  // A name with "_" is split there and not at its capitals, so "myOrder_id" gives "myOrder" and
  // "id", neither of them a weak word.
  if (token.find('_') != std::string_view::npos) {
    pieces = text::split_runs(token, [](char32_t c) { return text::is_alnum(c); });
  } else {
    pieces = camel_pieces(token);
  }
  // A single piece means the token is no compound.
  if (pieces.size() < 2) return false;
  for (std::string_view piece : pieces)
    if (phrase::equals_any(text::to_lower(piece), kWeakWords)) return true;
  return false;
}

bool all_digits(std::string_view s) {
  // The emptiness test matters because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A token that reads as code: `parse_config`, `Foo.bar`, `file.py`,
// `main()`. A full stop, a decimal number, an abbreviation ("e.g.") or a
// parenthesised remark is prose.
bool looks_like_code_token(std::string_view question) {
  for (std::string_view token : text::split_whitespace(question)) {
    for (std::string_view run :
         text::split_runs(token, [](char32_t c) { return is_identifier_char(c) || c == '.'; })) {
      // A call: a name right before "(".
      std::size_t end = static_cast<std::size_t>(run.data() - token.data()) + run.size();
      // In "main()" the run "main" ends at index 4, where "(" stands, so it is a call. In "(see"
      // the bracket comes before the run, so it is not.
      if (end < token.size() && token[end] == '(' && run.back() != '.') return true;
      // "Foo.bar" gives two names and counts as code. "e.g." gives parts of one character, "10.25"
      // only digits, and "done." a single part with nothing to join.
      std::vector<std::string_view> parts = text::split_runs(run, [](char32_t c) { return c != '.'; });
      for (std::size_t i = 0; i < parts.size(); ++i) {
        // "_" inside a name; a lone "_" is none.
        if (parts[i].find('_') != std::string_view::npos && parts[i].find_first_not_of('_') != std::string_view::npos)
          return true;
        // A dot joining two names of two or more characters, not numbers.
        if (i > 0 && parts[i - 1].size() >= 2 && parts[i].size() >= 2 && !all_digits(parts[i - 1]) &&
            !all_digits(parts[i]))
          return true;
      }
    }
  }
  return false;
}

}  // namespace

bool should_deep_dive(std::string_view question, const std::vector<RagCitation>& citations) {
  std::string lower = text::to_lower(question);
  if (phrase::contains_any(lower, kStrongPhrases)) return true;
  // A single citation never stops the dive, however high its score. Two with 0.05 and 0.2 do,
  // since the best reaches 0.14; NaN scores are passed over.
  if (citations.size() >= 2) {
    double best = 0.0;
    for (const RagCitation& c : citations)
      if (!std::isnan(c.score)) best = std::max(best, c.score);
    if (best >= kGoodEnoughScore) return false;
  }
  // Uses the question as typed, because names_weak_word splits compounds at their capitals.
  for (std::string_view token : identifier_tokens(question))
    if (names_weak_word(token)) return true;
  return looks_like_code_token(question);
}

std::vector<std::string> query_terms(std::string_view question) {
  std::vector<std::string> terms;
  // A hyphenated word ("rate-limit") is one term.
  auto hyphenated = [](char32_t c) { return is_identifier_char(c) || c == '-'; };
  for (std::string_view token : text::split_runs(question, hyphenated)) {
    std::string lower = text::to_lower(token);
    // A stop word drops the token together with its pieces.
    if (lower.size() < 3 || is_dive_stop_word(lower)) continue;
    push_unique(terms, lower);
    // "OrderService rate-limit" gives "orderservice" and its piece "order", while "service" is a
    // stop word. "rate-limit" has no capitals, so its only piece is itself and push_unique ignores
    // it. Sorted, the list is "orderservice", "rate-limit", "order".
    for (std::string_view piece : camel_pieces(token)) {
      std::string lowered = text::to_lower(piece);
      if (lowered.size() >= 3 && !is_dive_stop_word(lowered)) push_unique(terms, std::move(lowered));
    }
  }
  longest_first(terms, 12);
  return terms;
}

std::vector<std::string> extract_symbols(std::string_view question) {
  std::vector<std::string> symbols;
  for (std::string_view token : identifier_tokens(question)) {
    if (token.size() < 4) continue;
    bool upper = false;
    bool lower_seen = false;
    std::size_t pos = 0;
    while (pos < token.size()) {
      char32_t c = text::next_char(token, pos);
      upper = upper || is_uppercase_char(c);
      lower_seen = lower_seen || is_lower(c);
    }
    // Both cases must occur: "HTTP" and "config" are no symbols, "OrderService" and "Kafka" are.
    if (!upper || !lower_seen) continue;
    std::string lower = text::to_lower(token);
    // Keeps out capitalised sentence openers such as "Where", which have mixed case as well.
    if (is_dive_stop_word(lower)) continue;
    push_unique(symbols, std::move(lower));
  }
  longest_first(symbols, 8);
  return symbols;
}

}  // namespace quenza::sources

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

constexpr std::string_view kWeakWords[] = {
    "class", "method", "function", "controller", "service", "repository", "endpoint", "api",
    "handler", "exception", "error", "bug", "null", "thread", "async", "bean", "inject", "dto",
    "entity", "sql", "query", "kafka", "queue", "retry", "timeout", "auth", "token", "payment", "order"};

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
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

// Maximal runs of letters, digits, "_" and, when `with_hyphen`, "-".
std::vector<std::string_view> word_runs(std::string_view s, bool with_hyphen) {
  return text::split_runs(s, [with_hyphen](char32_t c) {
    return text::is_alnum(c) || c == '_' || (with_hyphen && c == '-');
  });
}

void push_unique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

void longest_first(std::vector<std::string>& list, std::size_t keep) {
  std::stable_sort(list.begin(), list.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  if (list.size() > keep) list.resize(keep);
}

}  // namespace

bool is_uppercase_char(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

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

bool is_dive_stop_word(std::string_view word) { return phrase::equals_any(word, kStopWords); }

bool should_deep_dive(std::string_view question, const std::vector<RagCitation>& citations) {
  std::string lower = text::to_lower(question);
  if (phrase::contains_any(lower, kStrongPhrases)) return true;
  if (citations.size() >= 2) {
    double best = 0.0;
    for (const RagCitation& c : citations)
      if (!std::isnan(c.score)) best = std::max(best, c.score);
    if (best >= kGoodEnoughScore) return false;
  }
  for (std::string_view word : text::split_whitespace(lower))
    if (phrase::contains_any(word, kWeakWords)) return true;
  return question.find_first_of("(._") != std::string_view::npos;
}

std::vector<std::string> query_terms(std::string_view question) {
  std::vector<std::string> terms;
  for (std::string_view token : word_runs(question, true)) {
    std::string lower = text::to_lower(token);
    if (lower.size() < 3 || is_dive_stop_word(lower)) continue;
    push_unique(terms, lower);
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
  for (std::string_view token : word_runs(question, false)) {
    if (token.size() < 4) continue;
    bool upper = false;
    bool lower_seen = false;
    std::size_t pos = 0;
    while (pos < token.size()) {
      char32_t c = text::next_char(token, pos);
      upper = upper || is_uppercase_char(c);
      lower_seen = lower_seen || is_lower(c);
    }
    if (!upper || !lower_seen) continue;
    std::string lower = text::to_lower(token);
    if (is_dive_stop_word(lower)) continue;
    push_unique(symbols, std::move(lower));
  }
  longest_first(symbols, 8);
  return symbols;
}

}  // namespace quenza::sources

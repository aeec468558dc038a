/*
 * Scores texts and paths against a question's tokens, using one matching rule throughout.
 * LexicalScorer indexes the distinct question tokens, then resolves each word it meets to the
 * slots it matches and caches the answer, so later texts and paths reuse it. The term scores take
 * two passes over the texts: the first collects matches and how many texts hold each token, the
 * second turns these into rarities and weighted sums. Path and project folder boosts go through
 * the same word cache but are separate additive scores. The free functions build a scorer for a
 * single call, so they share no cache between calls.
 */
#include "retrieval/lexical.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "retrieval/text_fuzzy.hpp"
#include "util/text.hpp"

namespace quenza::rag {

namespace {

// The declared size must equal the number of entries: a missing one would leave an empty view at
// the end, and the empty string would then count as a stop word. Order is free, since the lookup
// is linear.
constexpr std::array<std::string_view, 66> kStopwords = {
    "or",
    "the", "and", "for", "has", "had", "you", "any", "who", "how", "why", "can", "did", "are",
    "was", "get", "got",
    "with", "from", "this", "that", "have", "your", "some", "what", "when", "will", "just",
    "into", "onto", "over", "than", "then", "also", "very", "more", "most", "such", "only",
    "does", "were", "been", "food", "look", "tell", "like", "know", "want", "need", "make",
    "made",
    "these", "those", "where", "which", "could", "would", "about", "under", "other", "being",
    "thing",
    "should", "things", "please",
    "morning",
};

// BM25 constants: k1, b and the assumed average chunk length in tokens.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
// Being fixed, not measured from the ranked texts, it lets a text's length norm depend on that
// text alone.
constexpr double kAverageLength = 400.0;

// Lower-cased, backslashes turned into slashes.
std::string normalized_path(std::string_view path) {
  // Later steps compare with a lower-case "projects/" prefix and split at '/', so "Projects\App"
  // has to become "projects/app" first.
  std::string p = text::to_lower(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

}  // namespace

double path_words_boost(std::size_t named) {
  switch (named) {
    case 0: return 0.0;
    case 1: return 3.0;
    case 2: return 12.0;
    default: return 20.0;
  }
}

// The test for all words comes before the test for one, so a one-word slug that is named gets 16,
// not 2.5. Two of three words give 9.
double slug_words_boost(std::size_t named, std::size_t all) {
  if (named == 0) return 0.0;
  if (named == all) return 16.0;
  if (named == 1) return 2.5;
  return 9.0;
}

// Gives 0.3 for an empty text, 1.2 at 400 tokens and 2.1 at 800; a larger value lowers the score
// in `term_score`.
double length_norm(std::size_t length) {
  return kK1 * (1.0 - kB + kB * static_cast<double>(length) / kAverageLength);
}

// Needs holding <= rows to stay above 0. With 10 rows, a token held by one gets ln(1 + 9.5/1.5),
// about 1.99, and one held by all ten about 0.05.
double rarity(std::size_t rows, std::size_t holding) {
  const double n = static_cast<double>(rows);
  const double h = static_cast<double>(holding);
  return std::log(1.0 + (n - h + 0.5) / (h + 0.5));
}

// Repeats saturate: at 400 tokens the norm is 1.2, so one occurrence gives 2.2/2.2 = 1, three give
// 6.6/4.2, about 1.57, and the factor stays below 2.2 for higher counts.
double term_score(std::uint32_t count, std::size_t length, TermMatch match, double exact_rarity,
                  double loose_rarity) {
  if (match == TermMatch::None || count == 0) return 0.0;
  const double f = count;
  // k1 + 1, written out: 1.2 + 1.0 is not the double nearest 2.2.
  const double saturated = (f * 2.2) / (f + length_norm(length));
  return match == TermMatch::Exact ? saturated * exact_rarity : kFuzzyWeight * saturated * loose_rarity;
}

TermScores term_scores(const std::vector<std::string>& query_tokens, std::size_t count,
                       const std::function<void(std::size_t, std::string&)>& text_of) {
  TermScores out;
  // Filled before the early return, so a question without tokens still yields one zero per text,
  // with `exact_rarity` left empty.
  out.scores.assign(count, 0.0);
  LexicalScorer scorer(query_tokens);
  const std::size_t slots = scorer.distinct().size();
  if (slots == 0) return out;
  // Two passes: the rarities need every text's matches first.
  std::vector<TermMatch> matches(count * slots);
  // Both tables are flat, one row per text: text i and slot s are at i * slots + s.
  std::vector<std::uint32_t> counts(count * slots);
  std::vector<std::size_t> lengths(count);
  std::vector<std::size_t> exact_holding(slots, 0), loose_holding(slots, 0);
  std::vector<TermMatch> m;
  std::vector<std::uint32_t> c;
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    // The buffer is reused for every text, so a callback that appends must find it empty.
    text.clear();
    text_of(i, text);
    lengths[i] = scorer.match(text, m, c);
    for (std::size_t s = 0; s < slots; ++s) {
      matches[i * slots + s] = m[s];
      counts[i * slots + s] = c[s];
      exact_holding[s] += m[s] == TermMatch::Exact ? 1 : 0;
      // Exact holders count here too, so the loose rarity never exceeds the exact one. With 10
      // texts, 2 exact and 3 fuzzy holders give ln(4.4), about 1.48, against ln(2), about 0.69.
      loose_holding[s] += m[s] != TermMatch::None ? 1 : 0;
    }
  }
  out.exact_rarity.resize(slots);
  std::vector<double> loose_rarity(slots);
  for (std::size_t s = 0; s < slots; ++s) {
    out.exact_rarity[s] = rarity(count, exact_holding[s]);
    loose_rarity[s] = rarity(count, loose_holding[s]);
  }
  for (std::size_t i = 0; i < count; ++i) {
    // Summed in question order: the order fixes the floating-point result.
    double total = 0.0;
    // Runs over distinct slots, so a token repeated in the question adds to the term score once.
    for (std::size_t s = 0; s < slots; ++s)
      total += term_score(counts[i * slots + s], lengths[i], matches[i * slots + s], out.exact_rarity[s],
                          loose_rarity[s]);
    out.scores[i] = total;
  }
  return out;
}

std::vector<double> lexical_scores(const std::vector<std::string>& query_tokens,
                                   const std::vector<std::string_view>& texts) {
  return term_scores(query_tokens, texts.size(), [&](std::size_t i, std::string& out) { out = texts[i]; }).scores;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  // Copies each token, because the view points into a buffer that is gone after the call.
  for_each_token(text, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

bool is_rag_stopword(std::string_view token) {
  return std::find(kStopwords.begin(), kStopwords.end(), token) != kStopwords.end();
}

bool tokens_loosely_equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (drop_final_s(a) == drop_final_s(b)) return true;
  const std::size_t m = std::min(a.size(), b.size());
  const std::size_t n = std::max(a.size(), b.size());
  // Byte lengths are checked first, which spares the edit distance for pairs that cannot qualify.
  // "confg" and "config" pass with one edit allowed, as the shorter has 5 bytes.
  if (m < kLooseMin || n > kLooseMax || n - m > kLooseLengthGap) return false;
  const std::size_t allowed = m > 7 ? 2 : 1;
  return fuzzy::edit_distance_within(a, b, allowed) <= allowed;
}

double lexical_score(const std::vector<std::string>& query_tokens, std::string_view text) {
  return lexical_scores(query_tokens, {text}).front();
}

double path_name_boost(const std::vector<std::string>& query_tokens, std::string_view source_path) {
  return LexicalScorer(query_tokens).path_name_boost(source_path);
}

double project_slug_boost(const std::vector<std::string>& query_tokens,
                          std::string_view source_path) {
  return LexicalScorer(query_tokens).project_slug_boost(source_path);
}

LexicalScorer::LexicalScorer(const std::vector<std::string>& query_tokens)
    : m_query(query_tokens), m_by_length(kLooseMax + 1) {
  for (const std::string& q : m_query) {
    auto it = std::find(m_distinct.begin(), m_distinct.end(), q);
    // For a new token `it` is the end, so the difference is the slot it is about to receive.
    // Tokens api, code, api give slots 0, 1, 0.
    m_slot_of_query.push_back(static_cast<std::uint32_t>(it - m_distinct.begin()));
    if (it != m_distinct.end()) continue;
    const auto slot = static_cast<std::uint32_t>(m_distinct.size());
    m_distinct.push_back(q);
    auto stem = m_by_stem.find(drop_final_s(q));
    if (stem == m_by_stem.end()) stem = m_by_stem.emplace(std::string(drop_final_s(q)), std::vector<std::uint32_t>{}).first;
    stem->second.push_back(slot);
    if (q.size() >= kLooseMin && q.size() <= kLooseMax) m_by_length[q.size()].push_back(slot);
  }
  m_exact.resize(m_distinct.size());
  m_plural.resize(m_distinct.size());
  m_fuzzy.resize(m_distinct.size());
}

// Words without a match are cached as well. Entries stay valid because the question tokens do not
// change after construction, and references survive later insertions because the map never moves
// its elements.
LexicalScorer::Word& LexicalScorer::word(std::string_view token) {
  if (auto it = m_words.find(token); it != m_words.end()) return it->second;
  Word w;
  // Candidates first, then the one rule decides for each of them.
  std::vector<std::uint32_t> candidates;
  if (auto it = m_by_stem.find(drop_final_s(token)); it != m_by_stem.end())
    candidates = it->second;
  if (token.size() >= kLooseMin && token.size() <= kLooseMax) {
    // The size is at least 5 here, so the subtraction cannot wrap. A 6-byte token looks at lengths
    // 5 to 8.
    const std::size_t lo = std::max(kLooseMin, token.size() - kLooseLengthGap);
    const std::size_t hi = std::min(kLooseMax, token.size() + kLooseLengthGap);
    for (std::size_t len = lo; len <= hi; ++len)
      candidates.insert(candidates.end(), m_by_length[len].begin(), m_by_length[len].end());
  }
  // A slot can come from both the stem and the length lists; without removing repeats it would be
  // entered twice in the word's slots.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (std::uint32_t slot : candidates) {
    const std::string& q = m_distinct[slot];
    if (q == token) w.exact_slot = static_cast<std::int32_t>(slot);
    else if (drop_final_s(q) == drop_final_s(token)) w.plural_slots.push_back(slot);
    // Also holds for exact and plural matches, which is why an empty `loose_slots` means no match
    // of any kind.
    if (tokens_loosely_equal(q, token)) w.loose_slots.push_back(slot);
  }
  return m_words.emplace(std::string(token), std::move(w)).first->second;
}

std::size_t LexicalScorer::match(std::string_view text, std::vector<TermMatch>& matches,
                                 std::vector<std::uint32_t>& counts) {
  matches.assign(m_distinct.size(), TermMatch::None);
  counts.assign(m_distinct.size(), 0);
  // A new serial makes the counts of earlier texts stale without visiting every cached word. It
  // starts at 1, so a fresh word with `seen_in` 0 is reset on first sight.
  const std::uint32_t serial = ++m_text_serial;
  m_matched.clear();
  std::size_t length = 0;
  for_each_token(text, [&](std::string_view token) {
    ++length;
    Word& w = word(token);
    if (w.loose_slots.empty()) return;
    if (w.seen_in != serial) {
      w.seen_in = serial;
      w.count = 0;
      m_matched.push_back(&w);
    }
    ++w.count;
  });
  // The outputs already say None and 0, so the scratch arrays need clearing only when something
  // matched.
  if (length == 0 || m_matched.empty()) return length;
  std::fill(m_exact.begin(), m_exact.end(), 0);
  std::fill(m_plural.begin(), m_plural.end(), 0);
  std::fill(m_fuzzy.begin(), m_fuzzy.end(), 0);
  for (const Word* w : m_matched) {
    if (w->exact_slot >= 0) m_exact[static_cast<std::size_t>(w->exact_slot)] = w->count;
    for (std::uint32_t slot : w->plural_slots) m_plural[slot] = std::max(m_plural[slot], w->count);
    // Takes the largest count, not the sum: for "config", "confg" twice and "confog" once give 2.
    for (std::uint32_t slot : w->loose_slots) m_fuzzy[slot] = std::max(m_fuzzy[slot], w->count);
  }
  // The exact count, else the most frequent plural form, else the most
  // frequent loose match.
  for (std::size_t slot = 0; slot < m_distinct.size(); ++slot) {
    // An exact form wins even when the plural is more frequent: for "file", a text with "file"
    // once and "files" twice reports 1.
    if (m_exact[slot] > 0) {
      matches[slot] = TermMatch::Exact;
      counts[slot] = m_exact[slot];
    } else if (m_plural[slot] > 0) {
      matches[slot] = TermMatch::Exact;
      counts[slot] = m_plural[slot];
    } else if (m_fuzzy[slot] > 0) {
      matches[slot] = TermMatch::Fuzzy;
      counts[slot] = m_fuzzy[slot];
    }
  }
  return length;
}

// The token walk cannot be stopped, so the flag only skips further lookups. No counting state is
// touched, so calls can be mixed with `match`.
bool LexicalScorer::any_exact_match(std::string_view text) {
  bool found = false;
  for_each_token(text, [&](std::string_view token) {
    if (found) return;
    const Word& w = word(token);
    found = w.exact_slot >= 0 || !w.plural_slots.empty();
  });
  return found;
}

bool LexicalScorer::any_loose_match(std::string_view text) {
  bool found = false;
  for_each_token(text, [&](std::string_view token) {
    if (!found && !word(token).loose_slots.empty()) found = true;
  });
  return found;
}

std::string path_words(std::string_view source_path) {
  std::string words = normalized_path(source_path);
  // The tokenizer keeps '_' inside a token, so it must become a space for "code_index.hpp" to
  // yield code, index and hpp.
  for (char& c : words)
    if (c == '-' || c == '.' || c == '/' || c == '_') c = ' ';
  return words;
}

std::string project_slug_words(std::string_view source_path) {
  constexpr std::string_view kPrefix = "projects/";
  const std::string path = normalized_path(source_path);
  if (path.size() <= 8 || !path.starts_with(kPrefix)) return {};
  // Without a second '/' the count is huge and `substr` stops at the end, so "projects/my-app" and
  // "projects/my-app/src" both give "my-app".
  std::string slug = path.substr(kPrefix.size(), path.find('/', kPrefix.size()) - kPrefix.size());
  for (char& c : slug)
    if (c == '-' || c == '_') c = ' ';
  return slug;
}

double LexicalScorer::path_name_boost(std::string_view source_path) {
  const std::string words = path_words(source_path);
  std::vector<bool> named(m_distinct.size(), false);
  bool any_token = false;
  for_each_token(words, [&](std::string_view token) {
    any_token = true;
    for (std::uint32_t slot : word(token).loose_slots) named[slot] = true;
  });
  if (!any_token) return 0.0;
  std::size_t k = 0;
  // Counts question tokens, not path words: api asked twice against "src/api.cpp" gives 2 and so a
  // boost of 12.
  for (std::uint32_t slot : m_slot_of_query) k += named[slot] ? 1 : 0;
  return path_words_boost(k) + project_slug_boost(source_path);
}

double LexicalScorer::project_slug_boost(std::string_view source_path) {
  const std::string slug = project_slug_words(source_path);
  if (slug.empty()) return 0.0;
  std::vector<std::string> slug_tokens;
  for_each_token(slug, [&](std::string_view token) {
    // Short words and repeats are left out of the total as well, so they cannot block the full
    // boost: "my-chat-app" needs only chat and app.
    if (token.size() > 2 &&
        std::find(slug_tokens.begin(), slug_tokens.end(), token) == slug_tokens.end())
      slug_tokens.emplace_back(token);
  });
  if (slug_tokens.empty()) return 0.0;
  std::size_t named = 0;
  // Here slug words are counted, so several question tokens matching the same one add 1.
  for (const std::string& token : slug_tokens) named += word(token).loose_slots.empty() ? 0 : 1;
  return slug_words_boost(named, slug_tokens.size());
}

}  // namespace quenza::rag

/*
 * Turns question tokens and texts or paths into scores with functions that keep no state between
 * calls. Tokenising comes first, loose equality decides the inexact matches, and lexical_scores
 * then works over the whole list of texts at once, because a term's rarity depends on all of them.
 * The two boosts look at a path alone, and path_name_boost already contains project_slug_boost, so
 * adding both would count the slug twice.
 */
#pragma once
// A plain, unoptimised transcription of the lexical scoring rules, step by
// step, for comparing the optimised scorer with on generated texts.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace quenza::plain {

// Lower-cases before splitting, since lowering can produce characters that are no token characters
// and must break a run.
inline std::vector<std::string> tokenize(std::string_view input) {
  std::string lowered = text::to_lower(input);
  std::vector<std::string> out;
  std::string run;
  auto flush = [&] {
    // Size is in bytes: a single é passes, a single a does not.
    if (run.size() >= 2) out.push_back(run);
    run.clear();
  };
  for (std::size_t pos = 0; pos < lowered.size();) {
    std::size_t start = pos;
    char32_t c = text::next_char(lowered, pos);
    if (text::is_alnum(c) || c == U'_')
      run += lowered.substr(start, pos - start);
    else
      flush();
  }
  flush();
  return out;
}

// Decodes both sides first so that an edit is one character, not one byte. d[i][j] is the number
// of edits from the first i characters of a to the first j of b; the first row and column are pure
// insertions and deletions.
inline std::size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<char32_t> x, y;
  for (std::size_t p = 0; p < a.size();) x.push_back(text::next_char(a, p));
  for (std::size_t p = 0; p < b.size();) y.push_back(text::next_char(b, p));
  std::vector<std::vector<std::size_t>> d(x.size() + 1, std::vector<std::size_t>(y.size() + 1));
  for (std::size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i)
    for (std::size_t j = 1; j <= y.size(); ++j)
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
  return d[x.size()][y.size()];
}

inline bool tokens_loosely_equal(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto strip = [](std::string t) {
    if (t.size() > 3 && t.back() == 's') t.pop_back();
    return t;
  };
  if (strip(a) == strip(b)) return true;
  std::size_t m = std::min(a.size(), b.size()), n = std::max(a.size(), b.size());
  // These lengths are in bytes. n is at least m, so the unsigned difference cannot wrap.
  if (m < 5 || n > 32 || n - m > 2) return false;
  std::size_t d = levenshtein(a, b);
  return d <= 1 || (m > 7 && d <= 2);
}

// Takes off one s at most and keeps words of up to three bytes: files becomes file, bus stays.
inline std::string plural_stem(std::string t) {
  if (t.size() > 3 && t.back() == 's') t.pop_back();
  return t;
}

// BM25 over the texts as the ranked rows: for each distinct question token
// its exact count (else its most frequent plural form, also exact, else its
// most frequent loose match, at half weight), the rarity
// ln(1 + (N - n + 0.5) / (n + 0.5)) from the n of N texts holding it
// exactly (or, for a loose match, loosely).
struct PlainTerms {
  std::vector<double> scores;
  std::map<std::string, double> exact_rarity;
};

inline PlainTerms lexical_scores(const std::vector<std::string>& query, const std::vector<std::string>& texts) {
  PlainTerms out;
  out.scores.assign(texts.size(), 0.0);
  std::vector<std::string> distinct;
  for (const auto& q : query)
    if (std::find(distinct.begin(), distinct.end(), q) == distinct.end()) distinct.push_back(q);
  struct Found {
    int count = 0;
    // Also true for a plural form, which counts at full weight and with the exact rarity.
    bool exact = false;
  };
  std::vector<std::vector<Found>> found(texts.size(), std::vector<Found>(distinct.size()));
  std::vector<double> length(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::vector<std::string> toks = tokenize(texts[i]);
    length[i] = static_cast<double>(toks.size());
    std::map<std::string, int> tf;
    for (const auto& t : toks) ++tf[t];
    for (std::size_t s = 0; s < distinct.size(); ++s) {
      const std::string& q = distinct[s];
      int exact = tf.count(q) ? tf[q] : 0, plural = 0, loose = 0;
      for (const auto& [d, c] : tf) {
        if (d != q && plural_stem(d) == plural_stem(q)) plural = std::max(plural, c);
        // Takes the most frequent single form, not the sum: deploymnet once and deploymant twice
        // give 2 for deployment.
        if (tokens_loosely_equal(q, d)) loose = std::max(loose, c);
      }
      if (exact > 0) found[i][s] = {exact, true};
      else if (plural > 0) found[i][s] = {plural, true};
      else if (loose > 0) found[i][s] = {loose, false};
    }
  }
  const double n = static_cast<double>(texts.size());
  for (std::size_t s = 0; s < distinct.size(); ++s) {
    // loose_holding counts texts with a match of any kind, so it is at least exact_holding.
    double exact_holding = 0, loose_holding = 0;
    for (const auto& row : found) {
      exact_holding += row[s].count > 0 && row[s].exact ? 1 : 0;
      loose_holding += row[s].count > 0 ? 1 : 0;
    }
    // The 1 inside the logarithm keeps the rarity positive even when all texts hold the token: for
    // 3 of 3 it is ln(1 + 0.5 / 3.5), about 0.13.
    const double exact_rarity = std::log(1 + (n - exact_holding + 0.5) / (exact_holding + 0.5));
    const double loose_rarity = std::log(1 + (n - loose_holding + 0.5) / (loose_holding + 0.5));
    out.exact_rarity[distinct[s]] = exact_rarity;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const Found& f = found[i][s];
      if (f.count == 0) continue;
      const double norm = 1.2 * (0.25 + 0.75 * length[i] / 400.0);
      // Grows with the count but stays below 2.2: at 400 tokens norm is 1.2, so one occurrence
      // gives 1 and ten give about 1.96.
      const double saturated = (f.count * 2.2) / (f.count + norm);
      out.scores[i] += f.exact ? saturated * exact_rarity : 0.5 * saturated * loose_rarity;
    }
  }
  return out;
}

inline double lexical_score(const std::vector<std::string>& query, const std::string& input) {
  return lexical_scores(query, {input}).scores[0];
}

inline double project_slug_boost(const std::vector<std::string>& query, const std::string& path) {
  std::string p = text::to_lower(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  // A bare projects/ passes this check, then leaves an empty slug and scores 0.
  if (!(p.size() > 8 && p.rfind("projects/", 0) == 0)) return 0;
  std::string rest = p.substr(9);
  std::string slug = rest.substr(0, rest.find('/'));
  if (slug.empty()) return 0;
  for (char& c : slug)
    if (c == '-' || c == '_') c = ' ';
  std::set<std::string> set;
  // Slug words of one or two bytes are left out of the total, so the slug x-y has none and gets no
  // boost.
  for (const auto& t : tokenize(slug))
    if (t.size() > 2) set.insert(t);
  if (set.empty()) return 0;
  std::size_t j = 0;
  for (const auto& s : set)
    if (std::any_of(query.begin(), query.end(), [&](const std::string& q) { return tokens_loosely_equal(q, s); }))
      ++j;
  if (j == 0) return 0;
  // Tested before j == 1, so a slug of one word that matches earns 16, not 2.5.
  if (j == set.size()) return 16;
  if (j == 1) return 2.5;
  return 9;
}

inline double path_name_boost(const std::vector<std::string>& query, const std::string& path) {
  std::string p = text::to_lower(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  // The underscore is the one that matters, as tokenize keeps it inside a token: final_summary
  // would stay a single word.
  for (char& c : p)
    if (c == '-' || c == '.' || c == '/' || c == '_') c = ' ';
  auto list = tokenize(p);
  std::set<std::string> set(list.begin(), list.end());
  if (set.empty()) return 0;
  std::size_t k = 0;
  // Counts question tokens, not path words, so a repeated question token counts again.
  for (const auto& q : query)
    if (set.count(q) || std::any_of(set.begin(), set.end(), [&](const std::string& s) { return tokens_loosely_equal(q, s); }))
      ++k;
  double part = k == 0 ? 0 : k == 1 ? 3 : k == 2 ? 12 : 20;
  return part + project_slug_boost(query, path);
}

}  // namespace quenza::plain

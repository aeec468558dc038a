#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/text.hpp"

// Lexical relevance of stored chunks for a question: the retrieval
// tokenizer, a BM25-like term score with a fuzzy fallback for plurals and
// small typos, and boosts for chunks whose path or project folder the
// question names. Pure functions; nothing here can fail.
namespace quenza::rag {

// The byte lengths between which two tokens can be one edit or two apart
// and still count as the same word, and the largest difference of lengths.
inline constexpr std::size_t kLooseMin = 5;
inline constexpr std::size_t kLooseMax = 32;
inline constexpr std::size_t kLooseLengthGap = 2;

inline bool is_ascii_token_byte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
}

// Calls fn(token) for every token of the text; the views die with the call.
// ASCII bytes are classified directly, other characters through ICU.
template <class F>
void for_each_token(std::string_view text, F&& fn) {
  const std::string lowered = text::to_lower(text);
  const std::string_view s = lowered;
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t run = kNone;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const auto b = static_cast<unsigned char>(s[pos]);
    bool inside;
    if (b < 0x80) {
      inside = is_ascii_token_byte(b);
      ++pos;
    } else {
      inside = text::is_alnum(text::next_char(s, pos));
    }
    if (inside) {
      if (run == kNone) run = start;
    } else if (run != kNone) {
      if (start - run >= 2) fn(s.substr(run, start - run));
      run = kNone;
    }
  }
  if (run != kNone && s.size() - run >= 2) fn(s.substr(run));
}

// The token without one final "s" when it is over 3 bytes: two tokens with
// the same stem are loosely equal.
inline std::string_view drop_final_s(std::string_view t) {
  if (t.size() > 3 && t.back() == 's') t.remove_suffix(1);
  return t;
}

// Lower-cased runs of Alphabetic, Numeric or "_" characters that are at
// least two bytes long, in text order, duplicates kept.
std::vector<std::string> tokenize(std::string_view text);

// True for the 66 English stop words (tokens are lower-case).
bool is_rag_stopword(std::string_view token);

// True when two tokens count as the same word: equal, equal after dropping
// one final "s" from tokens over 3 bytes, or (for tokens of 5 to 32 bytes
// whose lengths differ by at most 2) within one character edit, two when
// the shorter one is over 7 bytes.
bool tokens_loosely_equal(std::string_view a, std::string_view b);

// How a text holds one question token: exactly (plural folding included:
// "files" holds "file"), only loosely (within an edit or two), or not.
enum class TermMatch : std::uint8_t { None, Exact, Fuzzy };

// A fuzzy match weighs half an exact one: "0_changelog" is not "changelog".
inline constexpr double kFuzzyWeight = 0.5;

// The BM25 length normalisation of a text of `length` tokens.
double length_norm(std::size_t length);

// The BM25 rarity of a token that `holding` of `rows` ranked texts hold:
// ln(1 + (rows - holding + 0.5) / (holding + 0.5)), above 0.
double rarity(std::size_t rows, std::size_t holding);

// One question token's share of the term score: it occurs `count` times in
// a text of `length` tokens (exactly, or loosely for a fuzzy match, whose
// rarity is that of all the texts holding it loosely).
double term_score(std::uint32_t count, std::size_t length, TermMatch match, double exact_rarity,
                  double loose_rarity);

// BM25 term scores of `count` texts for the question's tokens (0 or more),
// the texts being all the rows ranked: a token's rarity is how many of them
// hold it. `text_of(i, buffer)` puts text i into the buffer. Also the
// rarity of each distinct question token (in order of first occurrence)
// as an exact match.
struct TermScores {
  std::vector<double> scores;
  std::vector<double> exact_rarity;
};
TermScores term_scores(const std::vector<std::string>& query_tokens, std::size_t count,
                       const std::function<void(std::size_t, std::string&)>& text_of);
std::vector<double> lexical_scores(const std::vector<std::string>& query_tokens,
                                   const std::vector<std::string_view>& texts);

// The term score of one text ranked alone.
double lexical_score(const std::vector<std::string>& query_tokens, std::string_view text);

// 0, 3, 12 or 20 for the question's tokens that name words of the path,
// plus `project_slug_boost`.
double path_name_boost(const std::vector<std::string>& query_tokens, std::string_view source_path);

// 0, 2.5, 9 or 16 for a path under projects/<slug>/ whose slug words the
// question names.
double project_slug_boost(const std::vector<std::string>& query_tokens,
                          std::string_view source_path);

// The path boost's two parts: by the number of question tokens (repeats
// counted) that name a word of the path, and by how many of a project
// folder's `all` slug words the question names.
double path_words_boost(std::size_t named);
double slug_words_boost(std::size_t named, std::size_t all);

// The text whose tokens are the path's words for `path_name_boost`: the
// path lower-cased with '\\', '-', '.', '/' and '_' as spaces.
std::string path_words(std::string_view source_path);

// The text whose tokens (over 2 bytes) are the slug words of a path under
// projects/<slug>/, '-' and '_' as spaces; empty for other paths.
std::string project_slug_words(std::string_view source_path);

// The scores above for one question over many texts. Each distinct token
// met is compared with the question's tokens once and remembered, so
// scoring a project's chunks tokenizes each text once and runs the edit
// distance once per distinct word of the whole call. Results equal the
// free functions. Not shared between threads.
class LexicalScorer {
 public:
  explicit LexicalScorer(const std::vector<std::string>& query_tokens);
  LexicalScorer(const LexicalScorer&) = delete;
  LexicalScorer& operator=(const LexicalScorer&) = delete;

  // The distinct question tokens, in order of first occurrence.
  const std::vector<std::string>& distinct() const { return m_distinct; }
  // How the text holds each distinct question token, with its count, into
  // `matches` and `counts` (resized to the distinct tokens); the result is
  // the text's number of tokens.
  std::size_t match(std::string_view text, std::vector<TermMatch>& matches, std::vector<std::uint32_t>& counts);
  double path_name_boost(std::string_view source_path);
  double project_slug_boost(std::string_view source_path);
  // True when some token of the text is loosely equal to a question token.
  bool any_loose_match(std::string_view text);
  // True when some token of the text equals a question token, plural
  // folding included.
  bool any_exact_match(std::string_view text);

 private:
  struct Word {
    std::int32_t exact_slot = -1;           // the distinct question token it equals
    std::vector<std::uint32_t> loose_slots;  // the distinct question tokens it loosely equals
    std::vector<std::uint32_t> plural_slots;  // those it equals once a final "s" is dropped
    std::uint32_t seen_in = 0;              // the text it was last counted in
    std::uint32_t count = 0;                // its count in that text
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Word& word(std::string_view token);

  std::vector<std::string> m_query;     // the question's tokens, in order, duplicates kept
  std::vector<std::string> m_distinct;  // distinct, in order of first occurrence
  std::vector<std::uint32_t> m_slot_of_query;  // for each question token, its distinct slot
  // Where a new word's loosely equal question tokens can be: the same text
  // with a final "s" dropped, or a length within 2 (5 to 32 bytes).
  std::unordered_map<std::string, std::vector<std::uint32_t>, Hash, std::equal_to<>> m_by_stem;
  std::vector<std::vector<std::uint32_t>> m_by_length;
  std::unordered_map<std::string, Word, Hash, std::equal_to<>> m_words;
  std::uint32_t m_text_serial = 0;
  std::vector<Word*> m_matched;        // scratch: words of the current text that match
  std::vector<std::uint32_t> m_fuzzy;   // scratch: per slot, the largest fuzzy count
  std::vector<std::uint32_t> m_plural;  // scratch: per slot, the largest plural-folded count
  std::vector<std::uint32_t> m_exact;   // scratch: per slot, the exact count
};

}  // namespace quenza::rag

#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Lexical relevance of stored chunks for a question: the retrieval
// tokenizer, a BM25-like term score with a fuzzy fallback for plurals and
// small typos, and boosts for chunks whose path or project folder the
// question names. Pure functions; nothing here can fail.
namespace quenza::rag {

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

// The term score of a text for the question's tokens (0 or more).
double lexical_score(const std::vector<std::string>& query_tokens, std::string_view text);

// 0, 3, 12 or 20 for the question's tokens that name words of the path,
// plus `project_slug_boost`.
double path_name_boost(const std::vector<std::string>& query_tokens, std::string_view source_path);

// 0, 2.5, 9 or 16 for a path under projects/<slug>/ whose slug words the
// question names.
double project_slug_boost(const std::vector<std::string>& query_tokens,
                          std::string_view source_path);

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

  double score(std::string_view text);
  double path_name_boost(std::string_view source_path);
  double project_slug_boost(std::string_view source_path);
  // True when some token of the text is loosely equal to a question token.
  bool any_loose_match(std::string_view text);

 private:
  struct Word {
    std::int32_t exact_slot = -1;           // the distinct question token it equals
    std::vector<std::uint32_t> loose_slots;  // the distinct question tokens it loosely equals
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
  std::vector<std::uint32_t> m_fuzzy;  // scratch: per slot, the largest fuzzy count
  std::vector<std::uint32_t> m_exact;  // scratch: per slot, the exact count
};

}  // namespace quenza::rag

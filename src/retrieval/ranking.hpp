#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/chunks.hpp"
#include "retrieval/embeddings.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

// One scored chunk.
struct RagChunkHit {
  std::string source;
  std::string source_path;
  std::string heading;
  std::string content;
  double score = 0.0;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
};

// One cited chunk, sent to the page as {source, sourcePath, heading, score}
// and, where known, the lines of its file it spans (startLine, endLine, from
// 1) and for code the cited lines' text (excerpt).
struct RagCitation {
  std::string source;
  std::string source_path;
  std::string heading;
  double score = 0.0;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::string excerpt;
};

// The knowledge of one question: the numbered Markdown context block (empty
// when nothing was selected or fit) and the citations in rank order.
struct RagRetrieval {
  std::string context;
  std::vector<RagCitation> citations;
};

// Scores the project's rows for the question (lexically, raised for freshly
// imported files, re-ranked by embeddings when a key is set and allowed),
// selects the best distinct chunks and renders them within `max_chars`
// bytes of excerpts. Never fails: unusable vectors count as none and a
// failing embeddings call keeps the lexical order.
Task<RagRetrieval> score_and_format(App& app, std::string project_id, std::string query,
                                    std::vector<RagChunkRow> rows, std::size_t max_hits,
                                    std::size_t max_chars, double min_score, bool skip_embeddings,
                                    bool fill_from_first_rows, bool require_query_term);

// The payload of `rag-citations-<conversationId>`: one object per citation
// with the keys source, sourcePath, heading and score in that order, then
// startLine and endLine when the lines are known and excerpt when it has one.
Json citations_json(const std::vector<RagCitation>& citations);

// One citation from a record of that form that has passed the RagCitation
// check; its optional lines and excerpt read as none when absent.
RagCitation citation_of(const Json& record);

// The steps of `score_and_format` without the recent files' look-up and the
// embeddings call, for its own tests and the benchmarks.
namespace ranking {

struct Scored {
  std::size_t row = 0;
  double score = 0.0;
};

// What one question brings to the ranking.
struct Question {
  std::string search_text;                  // the query, plus the recent names in follow-up mode
  std::vector<std::string> query_tokens;    // of the search text, stop words kept (for the phrase bonus)
  std::vector<std::string> content_tokens;  // the query tokens that are not stop words (the scored ones)
  bool followup = false;
};

Question prepare_question(std::string_view query, const std::vector<std::string>& recent,
                          bool followup);

// Whether a chunk path belongs to a recent name: equal base names, equal
// paths, or the name as the path's tail right after a "/".
bool matches_recent(std::string_view source_path, const std::vector<std::string>& recent);

// The text a row's term score reads: path, heading and content.
std::string scored_text(const RagChunkRow& row);
void append_scored_text(const RagChunkRow& row, std::string& out);

// Every row scored lexically, in row order: BM25 over the question's
// content tokens with the rows as the collection, the path boost, the
// heading, code and recent-file factors, and the phrase bonus.
std::vector<Scored> lexical_pass(const Question& question, const std::vector<RagChunkRow>& rows,
                                 const std::vector<std::string>& recent);

// The leading hits read again for the phrase bonus: of those scoring above 0
// and at least this share of the best score, at most this many (highest
// first, ties by row).
inline constexpr double kPhraseLeadShare = 0.5;
inline constexpr std::size_t kPhraseLead = 100;

// Raises each leading hit by the weight of every pair of the question's
// neighbouring tokens that stand side by side in its row's scored text,
// each pair once: the mean of the two tokens' `exact_rarity` (by distinct
// content token, in order of first occurrence; 0 for a stop word).
void add_phrase_bonus(const Question& question, const std::vector<RagChunkRow>& rows,
                      const std::vector<double>& exact_rarity, std::vector<Scored>& hits);

// For each row, the cosine similarity between `q` and the vector stored
// under the row's embedding key (source path + "::" + content hash; of the
// rows with that key, the last whose vector parses), none when the key has
// no usable vector. Only the vectors that decide are parsed, and none is
// kept.
std::vector<std::optional<double>> similarities(const std::vector<RagChunkRow>& rows,
                                                const Embedding& q);

// Blends each hit's similarity into its score.
void rerank(std::vector<Scored>& hits, const std::vector<std::optional<double>>& similarity);

// lex + 2 sim from a lexical score of 8 up, else 0.55 lex + 0.45 sim.
double blend(double lexical, double similarity);

// Cosine similarity in doubles; 0 for different or zero lengths or a zero norm.
double cosine(std::span<const float> a, std::span<const float> b);
inline double cosine(const Embedding& a, const Embedding& b) {
  return cosine(std::span<const float>(a), std::span<const float>(b));
}

// A row's score from its lexical score plus path boost: the heading, code
// and recent-file factors in that order.
double row_score(double lexical_and_path, bool heading_named, bool code, bool recent, bool followup);

// Stable, highest score first.
void sort_by_score(std::vector<Scored>& hits);

// The hits as `sort_by_score` orders them (highest score first, ties in
// their given order), sorted a stretch at a time as they are read: picking
// the best few of many rows does not sort them all.
class ScoreOrder {
 public:
  explicit ScoreOrder(const std::vector<Scored>& hits);
  std::size_t size() const { return m_order.size(); }
  // The hit of rank `i` (below `size()`).
  const Scored& at(std::size_t i);

 private:
  struct Entry {
    double score;
    std::uint32_t position;
  };
  const std::vector<Scored>& m_hits;
  std::vector<Entry> m_order;
  std::size_t m_sorted = 0;
};

// Selection, fill, term filter and the block, on hits in score order.
// Outside follow-up mode a hit must score at least `min_score` and at least
// `min_share_of_best` of the best hit's score.
RagRetrieval select_and_render(const Question& question, ScoreOrder& sorted,
                               const std::vector<RagChunkRow>& rows,
                               const std::vector<std::string>& recent, std::size_t max_hits,
                               std::size_t max_chars, double min_score, bool fill_from_first_rows,
                               bool require_query_term, double min_share_of_best = 0.0);

// Where a ranking reads the project's chunks: the fetched rows themselves,
// every row scored, or an index over them that scores only the rows that
// can matter. Both give the same ranking.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual const std::vector<RagChunkRow>& rows() const = 0;
  // The lexical hits in row order. Rows left out must score exactly 0 and
  // be unable to be selected: outside follow-up mode with a `min_score`
  // above 0 a row of score 0 never is; in follow-up mode only recent files
  // are; with `with_vectors` every row that has a vector must be kept, as
  // the re-rank can raise it.
  virtual std::vector<Scored> lexical_hits(const Question& question, const std::vector<std::string>& recent,
                                           double min_score, bool with_vectors) const = 0;
  // For each row, its similarity to `q` as `similarities` gives it.
  virtual std::vector<std::optional<double>> row_similarities(const Embedding& q) const = 0;
  // The project's latest indexed paths (`latest_indexed_paths`) as read
  // with the rows, or null when each question reads them.
  virtual const std::vector<std::string>* latest_paths() const { return nullptr; }
};

// The fetched rows, every one scored on every question.
class RowScan final : public ChunkSource {
 public:
  explicit RowScan(std::vector<RagChunkRow> rows) : m_rows(std::move(rows)) {}
  const std::vector<RagChunkRow>& rows() const override { return m_rows; }
  std::vector<Scored> lexical_hits(const Question& question, const std::vector<std::string>& recent, double,
                                   bool) const override {
    return lexical_pass(question, m_rows, recent);
  }
  std::vector<std::optional<double>> row_similarities(const Embedding& q) const override {
    return similarities(m_rows, q);
  }

 private:
  std::vector<RagChunkRow> m_rows;
};

}  // namespace ranking

// `score_and_format` over any chunk source.
Task<RagRetrieval> rank_chunks(App& app, std::string project_id, std::string query,
                               std::shared_ptr<const ranking::ChunkSource> chunks, std::size_t max_hits,
                               std::size_t max_chars, double min_score, bool skip_embeddings,
                               bool fill_from_first_rows, bool require_query_term,
                               double min_share_of_best = 0.0);

}  // namespace quenza

#pragma once
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "retrieval/chunks.hpp"
#include "retrieval/lexical.hpp"
#include "retrieval/ranking.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

// What the chunk writers changed in a project's rows between two counts of
// its chunk writes: every row of each (source, path) of `removed` was
// deleted, and every row inserted lies at one of `paths`, which also holds
// the removed ones' paths.
struct ChunkWrites {
  std::set<std::pair<std::string, std::string>> removed;
  std::set<std::string, std::less<>> paths;
};

// A project's chunks held in memory for ranking: the rows (without their
// vector texts), an inverted index from each token to the rows and paths
// that hold it, and the vectors parsed once into blocks of floats. A
// question scores only the rows that share a word with it (exactly or
// loosely), whose path or project folder it names, that belong to a recent
// file, or that the re-rank can raise; every other row scores exactly 0 and
// cannot be selected, so the ranking equals the full scan's. Questions may
// use it from several threads at once; only its one owner, with no question
// holding it, changes it (`apply`).
class ProjectRankIndex final : public ranking::ChunkSource {
 public:
  // `latest` are the project's latest indexed paths read with the rows
  // (none: each question reads them).
  explicit ProjectRankIndex(std::vector<RagChunkRow> rows,
                            std::optional<std::vector<std::string>> latest = std::nullopt);
  ProjectRankIndex& operator=(const ProjectRankIndex&) = delete;

  // The project's rows as `fetch_project_chunks` reads them, a page at a
  // time: each page's vector texts are parsed and let go before the next
  // is read. Throws Error with the database's text.
  static std::shared_ptr<ProjectRankIndex> read(sql::Connection& db, const std::string& project_id,
                                                std::optional<std::vector<std::string>> latest);
  // Brings the index up to the rows after `writes`, in place: the rows the
  // writers deleted are dropped, the rows they inserted read and added, and
  // every other row, its tokens and vectors stay where they are, so the
  // work follows the rows that changed. Ranks exactly as `read` would.
  // False when the rows found do not add up to what `writes` says or the
  // index has changed so much that a fresh read is the better one; false or
  // a throw leave the index unusable. No question may hold it meanwhile.
  bool apply(sql::Connection& db, const std::string& project_id, const ChunkWrites& writes,
             std::optional<std::vector<std::string>> latest);
  // A copy of `previous` brought up to date as `apply` does, for when
  // questions still hold `previous`; none where `apply` is false.
  static std::shared_ptr<ProjectRankIndex> update(sql::Connection& db, const std::string& project_id,
                                                  const ProjectRankIndex& previous, const ChunkWrites& writes,
                                                  std::optional<std::vector<std::string>> latest);

  const std::vector<RagChunkRow>& rows() const override { return m_rows; }
  std::vector<ranking::Scored> lexical_hits(const ranking::Question& question,
                                            const std::vector<std::string>& recent, double min_score,
                                            bool with_vectors) const override;
  std::vector<std::optional<double>> row_similarities(const Embedding& q) const override;
  const std::vector<std::string>* latest_paths() const override { return m_latest ? &*m_latest : nullptr; }

  // How many rows hold the token or its plural form (or singular): the
  // document frequency the rarity is made of.
  std::size_t rows_holding(std::string_view token) const;

  // Bytes held, counted from the containers' sizes (blocks of vectors
  // shared with an earlier index counted too).
  std::size_t memory_bytes() const;
  // Whether it was made by `update` rather than read whole.
  bool updated() const { return m_updated; }

 private:
  struct Posting {
    std::uint32_t row;
    std::uint32_t count;
  };
  // Lists of vocabulary ids, one after another: list i is `of(i)`, each id
  // once, in ascending order.
  struct IdLists {
    std::vector<std::uint32_t> start{0};
    std::vector<std::uint32_t> ids;
    void add(std::vector<std::uint32_t>& list) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      ids.insert(ids.end(), list.begin(), list.end());
      start.push_back(static_cast<std::uint32_t>(ids.size()));
    }
    std::span<const std::uint32_t> of(std::size_t i) const { return {ids.data() + start[i], start[i + 1] - start[i]}; }
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using TextMap = std::unordered_map<std::string, V, Hash, std::equal_to<>>;
  // One row as read, with its vector text while its page is held.
  struct Read {
    std::int64_t rowid = 0;
    RagChunkRow row;
  };
  // What a build keeps until its rows are all in: per embedding key its
  // vector, and the rows whose own vector text parsed.
  struct Vectors;

  ProjectRankIndex() = default;
  // Copies only through the one below, whose views point into its own maps.
  ProjectRankIndex(const ProjectRankIndex&) = default;
  ProjectRankIndex(const ProjectRankIndex& other, int);
  static Read read_row(const sql::Statement& st);
  void reserve_rows(std::size_t n);
  std::uint32_t intern(std::string_view token);
  // Appends a row (its vector text aside) and its tokens.
  void add_row(std::int64_t rowid, RagChunkRow&& row);
  // Appends a page of rows, their vector texts parsed side by side.
  void add_page(std::vector<Read>& page, Vectors& vectors);
  // Stores row `row`'s own parsed vector.
  void take_vector(Vectors& vectors, std::uint32_t row, const Embedding& v);
  // The path and heading tables, then every row's vector by its key.
  void finish(Vectors& vectors);
  // The vectors some row uses, and the floats of the others.
  void count_live_vectors();
  // Floats of the vectors some row uses.
  std::size_t live_floats() const;
  // The steps of `apply`, in their order.
  // False once a fresh read is the better one.
  bool worth_updating() const;
  // Per path id, whether `writes` wrote at that path.
  std::vector<std::uint8_t> written_paths(const ChunkWrites& writes) const;
  // The rows the writers deleted, and the rowid of the last row that stays.
  struct Removed {
    std::vector<std::uint8_t> rows;  // per row, 1 when deleted
    std::size_t count = 0;
    std::optional<std::int64_t> last_staying;
  };
  Removed rows_removed(const ChunkWrites& writes, const std::vector<std::uint8_t>& written) const;
  // Reads and adds the rows inserted after `last_staying`; false when one
  // lies outside the written paths.
  bool add_rows_inserted_since(sql::Connection& db, const std::string& project_id, const ChunkWrites& writes,
                               std::optional<std::int64_t> last_staying);
  // Looks up again the vector of every row at a written path, the added
  // rows' paths included (`written` as written_paths gave it).
  void relink_vectors_at_written_paths(std::vector<std::uint8_t> written, std::size_t first_added);
  // Drops the rows marked in `drop`, the rest keeping their order.
  void drop_rows(const std::vector<std::uint8_t>& drop);
  // Paths and headings of the rows from `first` on: new ones get an id.
  void index_paths_and_headings(std::size_t first);
  // The vocabulary tokens loosely equal to a question token.
  std::vector<std::uint32_t> loose_matches(std::string_view q) const;
  // Marks the paths of the recent files.
  void mark_recent_paths(const std::vector<std::string>& recent, std::vector<std::uint8_t>& is_recent) const;

  std::vector<RagChunkRow> m_rows;
  std::vector<std::int64_t> m_rowid;  // ascending
  std::optional<std::vector<std::string>> m_latest;
  std::vector<std::uint32_t> m_length;      // tokens of each row's scored text
  std::vector<std::uint32_t> m_path_of;     // each row's path
  std::vector<std::uint32_t> m_heading_of;  // each row's heading
  // Paths and headings by id (after updates, also some no row has any
  // more, which no row refers to); the views point into the maps' keys.
  TextMap<std::uint32_t> m_path_id;
  TextMap<std::uint32_t> m_heading_id;
  std::vector<std::string_view> m_paths;
  IdLists m_path_words;                      // per path: the tokens of its words
  IdLists m_slug_words;                      // per path: its project folder's slug words over 2 bytes
  IdLists m_heading_words;                   // per heading: its tokens
  std::vector<std::string_view> m_headings;
  std::vector<bool> m_code;

  // The vocabulary: every token of the scored texts, the path words and the
  // project folder words (and, after updates, tokens no row holds any more,
  // which match no row).
  TextMap<std::uint32_t> m_token_id;
  std::vector<const std::string*> m_token_text;
  std::vector<std::uint64_t> m_char_mask;  // one bit per character class
  TextMap<std::vector<std::uint32_t>> m_by_stem;
  std::array<std::vector<std::uint32_t>, rag::kLooseMax + 1> m_by_length;
  std::vector<std::vector<Posting>> m_postings;             // rows, ascending
  std::vector<std::vector<std::uint32_t>> m_path_postings;  // paths naming the token
  std::vector<std::uint32_t> m_scratch;                     // build only
  std::vector<std::uint32_t> m_touched;                     // build only

  // Paths by their base name and by the text after their last '/'.
  TextMap<std::vector<std::uint32_t>> m_paths_by_base;
  TextMap<std::vector<std::uint32_t>> m_paths_by_tail;

  // The vectors: one per embedding key, in blocks that an update shares
  // with the index it started from.
  std::vector<std::shared_ptr<std::vector<float>>> m_blocks;
  std::vector<std::pair<const float*, std::size_t>> m_vector_span;  // start, length
  std::vector<std::int32_t> m_vector_of;                            // per row, -1 for none
  std::vector<std::int32_t> m_own_vector;  // per row, its own text's vector; -1 for none
  std::vector<std::uint32_t> m_live_vectors;                        // the vectors some row uses, ascending
  std::size_t m_dead_floats = 0;  // floats of vectors no row uses any more
  std::size_t m_churn = 0;        // rows dropped and added by updates since the last read
  bool m_updated = false;
};

// The built indexes of the projects asked about or re-indexed lately, each
// under the count of chunk writes it was built at; one not asked about for
// ten minutes is dropped.
class RetrievalIndexState {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kUnusedFor{10};

  // The index built at `changes`, marked as used at `now`; none when the
  // project has none or one of another count.
  std::shared_ptr<const ProjectRankIndex> find(const std::string& project_id, std::int64_t changes,
                                               Clock::time_point now);
  void keep(const std::string& project_id, std::int64_t changes, std::shared_ptr<ProjectRankIndex> index,
            Clock::time_point now);
  // Takes the kept index out whatever its count, with that count, for the
  // one who brings it up to date; the writes recorded since stay.
  std::pair<std::int64_t, std::shared_ptr<ProjectRankIndex>> take(const std::string& project_id);
  // Whether the project has an index kept.
  bool holds(const std::string& project_id) const;
  // Records what one chunk writer's transaction changed, from its count of
  // chunk writes `before` to `after`; kept only for a project with a kept
  // index, which the next question can then update.
  void record_writes(const std::string& project_id, std::int64_t before, std::int64_t after,
                     const std::string& source, const std::vector<std::string>& removed_paths,
                     const std::vector<std::string>& inserted_paths);
  // The writes recorded from count `from` to count `to`, when they join up
  // without a gap (nothing else wrote in between); none otherwise.
  std::optional<ChunkWrites> writes_between(const std::string& project_id, std::int64_t from,
                                            std::int64_t to) const;
  // Drops the indexes not used since `now` minus ten minutes; returns how
  // many were dropped.
  std::size_t drop_unused(Clock::time_point now);
  std::size_t size() const;

 private:
  struct Write {
    std::int64_t before, after;
    ChunkWrites writes;
  };
  struct Entry {
    std::int64_t changes;
    std::shared_ptr<ProjectRankIndex> index;
    Clock::time_point used;
    std::vector<Write> writes;  // since `changes`, in order
  };
  std::size_t drop_unused_locked(Clock::time_point now);

  mutable std::mutex m_mutex;
  std::map<std::string, Entry> m_entries;
};

// Drops the state's unused indexes once a minute for as long as it lives, so
// an app left open without questions lets go of them too.
void sweep_unused_indexes(const std::shared_ptr<RetrievalIndexState>& state);

// The project's index for its current knowledge: the kept one when no
// chunk of the project was written since it was built (and, with
// `build_when_empty`, it has rows), else the kept one updated from the rows
// of the paths that the chunk writers alone changed since, else read whole
// now (after one rebuild of the project's knowledge when it has none and
// `build_when_empty` is set). Throws Error with the database's text when
// the rows cannot be read.
Task<std::shared_ptr<const ProjectRankIndex>> project_rank_index(App& app, DbPool pool, std::string project_id,
                                                                 bool build_when_empty);

// After a re-index: the project's kept index brought up to its rows now,
// or (with `build`) built when none is kept, so that the next question
// finds it ready. A failure leaves it to the next question.
Task<void> refresh_rank_index(App& app, std::string project_id, bool build);

}  // namespace quenza

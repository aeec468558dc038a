#include "retrieval/rank_index.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <bit>
#include <cmath>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "retrieval/embeddings.hpp"
#include "retrieval/rag.hpp"
#include "retrieval/recent.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"
#include "util/hash.hpp"
#include "util/keyed_lock.hpp"
#include "util/memory.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

// One bit per character, from a hash of its code point. Two tokens within
// k edits differ in at most k characters each way, so in at most k bits each
// way: a cheap test before the edit distance.
std::uint64_t char_mask(std::string_view token) {
  std::uint64_t mask = 0;
  for (std::size_t pos = 0; pos < token.size();) {
    const std::uint64_t c = text::next_char(token, pos);
    mask |= std::uint64_t{1} << ((c * 0x9E3779B97F4A7C15ull) >> 58);
  }
  return mask;
}

std::string_view after_last_slash(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

template <class Map>
std::vector<std::uint32_t>& slot_in(Map& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), std::vector<std::uint32_t>{}).first;
  return it->second;
}

void push_once(std::vector<std::uint32_t>& list, std::uint32_t value) {
  if (list.empty() || list.back() != value) list.push_back(value);
}

// Rows read at a time: the page's vector texts are held until they are
// parsed, then let go.
constexpr std::size_t kPageRows = 512;
// Vectors are kept in blocks that grow from the first size to the last, so
// that neither a small project nor a large one holds much unused room, and
// no block is ever copied to grow.
constexpr std::size_t kFirstBlockFloats = std::size_t{1} << 14;
constexpr std::size_t kLastBlockFloats = std::size_t{1} << 20;

// Parses the vector texts side by side: the numbers of a large project's
// vectors take seconds on one thread.
std::vector<std::optional<Embedding>> parse_side_by_side(const std::vector<std::string_view>& texts) {
  std::vector<std::optional<Embedding>> out(texts.size());
  constexpr std::size_t kTextsPerThread = 32;
  const std::size_t threads =
      std::clamp<std::size_t>(texts.size() / kTextsPerThread, 1, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::exception_ptr> failures(threads);
  auto parse_run = [&](std::size_t t) {
    try {
      for (std::size_t k = texts.size() * t / threads, last = texts.size() * (t + 1) / threads; k < last; ++k)
        out[k] = parse_embedding_json(texts[k]);
    } catch (...) {
      failures[t] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(parse_run, t);
    parse_run(0);
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return out;
}

// The re-rank picks vectors by path and content.
std::string vector_key(const RagChunkRow& row) { return row.source_path + "::" + content_hash(row.content); }

constexpr std::string_view kRowColumns =
    "SELECT rowid, source, source_path, heading, content, embedding_json, start_line, end_line FROM rag_chunks ";

std::size_t count_rows(sql::Connection& db, const std::string& project_id) {
  auto st = db.prepare("SELECT COUNT(*) FROM rag_chunks WHERE project_id = $1");
  st.bind(1, project_id);
  return st.step() ? static_cast<std::size_t>(st.get_int(0).value_or(0)) : 0;
}

}  // namespace

struct ProjectRankIndex::Vectors {
  // Per embedding key, the vector of the last row whose own text parsed.
  TextMap<std::int32_t> by_key;
  std::vector<std::uint32_t> parsed;
  std::shared_ptr<std::vector<float>> block;
};

ProjectRankIndex::Read ProjectRankIndex::read_row(const sql::Statement& st) {
  // As `fetch_project_chunks` reads a row: only a text column holds a
  // stored vector.
  Read out;
  out.rowid = st.get_int(0).value_or(0);
  out.row.source = st.text_or(1);
  out.row.source_path = st.text_or(2);
  out.row.heading = st.text_or(3);
  out.row.content = st.text_or(4);
  if (st.type(5) == SQLITE_TEXT) out.row.embedding_json = st.get_text(5);
  out.row.start_line = st.get_int(6).value_or(0);
  out.row.end_line = st.get_int(7).value_or(0);
  return out;
}

ProjectRankIndex::ProjectRankIndex(std::vector<RagChunkRow> rows, std::optional<std::vector<std::string>> latest)
    : m_latest(std::move(latest)) {
  reserve_rows(rows.size());
  Vectors vectors;
  std::vector<Read> page;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    page.push_back({static_cast<std::int64_t>(i), std::move(rows[i])});
    if (page.size() == kPageRows) add_page(page, vectors);
  }
  add_page(page, vectors);
  rows = {};
  finish(vectors);
}

std::shared_ptr<ProjectRankIndex> ProjectRankIndex::read(sql::Connection& db, const std::string& project_id,
                                                         std::optional<std::vector<std::string>> latest) {
  std::shared_ptr<ProjectRankIndex> index(new ProjectRankIndex());
  index->m_latest = std::move(latest);
  index->reserve_rows(count_rows(db, project_id));
  Vectors vectors;
  auto st = db.prepare(std::string(kRowColumns) + "WHERE project_id = $1 ORDER BY rowid");
  st.bind(1, project_id);
  std::vector<Read> page;
  while (st.step()) {
    page.push_back(read_row(st));
    if (page.size() == kPageRows) index->add_page(page, vectors);
  }
  index->add_page(page, vectors);
  index->finish(vectors);
  return index;
}

ProjectRankIndex::ProjectRankIndex(const ProjectRankIndex& other, int) : ProjectRankIndex(other) {
  for (const auto& [text, id] : m_token_id) m_token_text[id] = &text;
  for (const auto& [path, id] : m_path_id) m_paths[id] = path;
  for (const auto& [heading, id] : m_heading_id) m_headings[id] = heading;
}

std::shared_ptr<ProjectRankIndex> ProjectRankIndex::update(sql::Connection& db, const std::string& project_id,
                                                           const ProjectRankIndex& previous,
                                                           const ChunkWrites& writes,
                                                           std::optional<std::vector<std::string>> latest) {
  std::shared_ptr<ProjectRankIndex> index(new ProjectRankIndex(previous, 0));
  if (!index->apply(db, project_id, writes, std::move(latest))) return nullptr;
  return index;
}

bool ProjectRankIndex::apply(sql::Connection& db, const std::string& project_id, const ChunkWrites& writes,
                             std::optional<std::vector<std::string>> latest) {
  if (!worth_updating()) return false;
  std::vector<std::uint8_t> written = written_paths(writes);
  const std::size_t old_n = m_rows.size();
  Removed removed = rows_removed(writes, written);
  if (removed.count * 2 > old_n) return false;

  // From here on a failure leaves the index half changed: its owner drops it.
  drop_rows(removed.rows);
  removed.rows = {};
  const std::size_t first_added = m_rows.size();
  if (!add_rows_inserted_since(db, project_id, writes, removed.last_staying)) return false;
  if (count_rows(db, project_id) != m_rows.size()) return false;
  index_paths_and_headings(first_added);
  m_scratch = {};
  m_touched = {};
  relink_vectors_at_written_paths(std::move(written), first_added);
  count_live_vectors();
  m_latest = std::move(latest);
  m_churn += removed.count + (m_rows.size() - first_added);
  m_updated = true;
  return true;
}

bool ProjectRankIndex::worth_updating() const {
  // Once updates have replaced more rows than the index holds, or left
  // more vectors unused than used, a fresh read costs less than carrying
  // them on; in a small project neither weighs anything.
  constexpr std::size_t kSmallChurn = 4096;
  constexpr std::size_t kSmallDeadFloats = std::size_t{1} << 20;
  if (m_churn > std::max(m_rows.size(), kSmallChurn)) return false;
  if (m_dead_floats > std::max(live_floats(), kSmallDeadFloats)) return false;
  return true;
}

std::vector<std::uint8_t> ProjectRankIndex::written_paths(const ChunkWrites& writes) const {
  std::vector<std::uint8_t> written(m_paths.size(), 0);
  for (const std::string& path : writes.paths)
    if (auto it = m_path_id.find(path); it != m_path_id.end()) written[it->second] = 1;
  return written;
}

ProjectRankIndex::Removed ProjectRankIndex::rows_removed(const ChunkWrites& writes,
                                                         const std::vector<std::uint8_t>& written) const {
  // The rows at a written path: dropped when the writers deleted their
  // source's rows there; the others stay, but their vectors are looked up
  // again (a key's vector depends on every row of its path). The rows that
  // stay all come before every row inserted since, which got larger rowids.
  Removed removed;
  removed.rows.assign(m_rows.size(), 0);
  for (std::size_t i = 0; i < m_rows.size(); ++i) {
    const RagChunkRow& row = m_rows[i];
    if (written[m_path_of[i]] && writes.removed.contains({row.source, row.source_path})) {
      removed.rows[i] = 1;
      ++removed.count;
      continue;
    }
    removed.last_staying = m_rowid[i];
  }
  return removed;
}

bool ProjectRankIndex::add_rows_inserted_since(sql::Connection& db, const std::string& project_id,
                                               const ChunkWrites& writes,
                                               std::optional<std::int64_t> last_staying) {
  // A page at a time; each must lie at a written path, or something else
  // wrote too.
  m_scratch.assign(m_token_text.size(), 0);
  Vectors vectors;
  auto st = db.prepare(std::string(kRowColumns) + "WHERE project_id = $1 AND rowid > $2 ORDER BY rowid");
  st.bind_all(project_id, last_staying.value_or(std::numeric_limits<std::int64_t>::min()));
  std::vector<Read> page;
  while (st.step()) {
    page.push_back(read_row(st));
    if (!writes.paths.contains(page.back().row.source_path)) return false;
    if (page.size() == kPageRows) add_page(page, vectors);
  }
  add_page(page, vectors);
  return true;
}

void ProjectRankIndex::relink_vectors_at_written_paths(std::vector<std::uint8_t> written,
                                                       std::size_t first_added) {
  // The vectors of the rows at written paths, staying and added, by their
  // keys as a fresh read would pick them: per key the last row's own.
  written.resize(m_paths.size(), 0);
  for (std::size_t r = first_added; r < m_rows.size(); ++r) written[m_path_of[r]] = 1;
  std::vector<std::uint32_t> at_written;
  for (std::size_t r = 0; r < m_rows.size(); ++r)
    if (written[m_path_of[r]]) at_written.push_back(static_cast<std::uint32_t>(r));
  std::unordered_map<std::string, std::int32_t> by_key;
  std::vector<std::string> keys;
  keys.reserve(at_written.size());
  for (std::uint32_t r : at_written) {
    keys.push_back(vector_key(m_rows[r]));
    if (m_own_vector[r] >= 0) by_key[keys.back()] = m_own_vector[r];
  }
  for (std::size_t k = 0; k < at_written.size(); ++k) {
    auto it = by_key.find(keys[k]);
    m_vector_of[at_written[k]] = it == by_key.end() ? -1 : it->second;
  }
}

void ProjectRankIndex::drop_rows(const std::vector<std::uint8_t>& drop) {
  const std::size_t n = m_rows.size();
  const auto first = static_cast<std::size_t>(std::find(drop.begin(), drop.end(), 1) - drop.begin());
  if (first == n) return;
  // Each row's new place; rows before the first dropped one keep theirs,
  // and so do the postings that point at them.
  constexpr std::uint32_t kGone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> new_row(n - first, kGone);
  std::size_t out = first;
  for (std::size_t i = first; i < n; ++i) {
    if (drop[i]) continue;
    new_row[i - first] = static_cast<std::uint32_t>(out);
    if (out != i) {
      m_rows[out] = std::move(m_rows[i]);
      m_rowid[out] = m_rowid[i];
      m_length[out] = m_length[i];
      m_code[out] = m_code[i];
      m_vector_of[out] = m_vector_of[i];
      m_own_vector[out] = m_own_vector[i];
      m_path_of[out] = m_path_of[i];
      m_heading_of[out] = m_heading_of[i];
    }
    ++out;
  }
  m_rows.resize(out);
  m_rowid.resize(out);
  m_length.resize(out);
  m_code.resize(out);
  m_vector_of.resize(out);
  m_own_vector.resize(out);
  m_path_of.resize(out);
  m_heading_of.resize(out);
  for (std::vector<Posting>& list : m_postings) {
    auto from = std::lower_bound(list.begin(), list.end(), static_cast<std::uint32_t>(first),
                                 [](const Posting& p, std::uint32_t row) { return p.row < row; });
    auto to = from;
    for (auto it = from; it != list.end(); ++it) {
      const std::uint32_t r = new_row[it->row - first];
      if (r != kGone) *to++ = {r, it->count};
    }
    list.erase(to, list.end());
  }
}

void ProjectRankIndex::reserve_rows(std::size_t n) {
  m_rows.reserve(n);
  m_rowid.reserve(n);
  m_length.reserve(n);
  m_code.reserve(n);
  m_vector_of.reserve(n);
  m_own_vector.reserve(n);
}

void ProjectRankIndex::add_row(std::int64_t rowid, RagChunkRow&& row) {
  row.embedding_json.reset();
  const auto r = static_cast<std::uint32_t>(m_rows.size());
  m_rows.push_back(std::move(row));
  const RagChunkRow& added = m_rows.back();
  m_rowid.push_back(rowid);
  m_code.push_back(added.source == "code");
  m_vector_of.push_back(-1);
  m_own_vector.push_back(-1);
  // The text the lexical score reads, tokenized once here.
  const std::string joined = ranking::scored_text(added);
  std::uint32_t length = 0;
  std::vector<std::uint32_t>& touched = m_touched;
  rag::for_each_token(joined, [&](std::string_view t) {
    ++length;
    const std::uint32_t id = intern(t);
    if (m_scratch[id]++ == 0) touched.push_back(id);
  });
  m_length.push_back(length);
  for (std::uint32_t id : touched) {
    m_postings[id].push_back({r, m_scratch[id]});
    m_scratch[id] = 0;
  }
  touched.clear();
}

void ProjectRankIndex::add_page(std::vector<Read>& page, Vectors& vectors) {
  std::vector<std::string_view> texts;
  std::vector<std::size_t> at;
  for (std::size_t k = 0; k < page.size(); ++k) {
    if (!page[k].row.embedding_json) continue;
    texts.push_back(*page[k].row.embedding_json);
    at.push_back(k);
  }
  std::vector<std::optional<Embedding>> parsed = parse_side_by_side(texts);
  std::size_t next = 0;
  for (std::size_t k = 0; k < page.size(); ++k) {
    const auto r = static_cast<std::uint32_t>(m_rows.size());
    const std::optional<Embedding>* own = next < at.size() && at[next] == k ? &parsed[next++] : nullptr;
    add_row(page[k].rowid, std::move(page[k].row));
    if (own && *own) take_vector(vectors, r, **own);
  }
  page.clear();
}

void ProjectRankIndex::take_vector(Vectors& vectors, std::uint32_t row, const Embedding& v) {
  vectors.parsed.push_back(row);
  std::shared_ptr<std::vector<float>>& block = vectors.block;
  if (!block || block->capacity() - block->size() < v.size()) {
    const std::size_t room = std::max(v.size(), block ? std::min(kLastBlockFloats, 2 * block->capacity()) : kFirstBlockFloats);
    block = std::make_shared<std::vector<float>>();
    block->reserve(room);
    m_blocks.push_back(block);
  }
  // Within the reserved room: the vectors already taken never move.
  const std::size_t offset = block->size();
  block->insert(block->end(), v.begin(), v.end());
  m_own_vector[row] = static_cast<std::int32_t>(m_vector_span.size());
  m_vector_span.emplace_back(block->data() + offset, v.size());
}

void ProjectRankIndex::finish(Vectors& vectors) {
  index_paths_and_headings(0);
  m_scratch = {};
  m_touched = {};
  // Vectors as the re-rank picks them: per embedding key, the last row's
  // vector that parses; a row without a vector text of its own takes the
  // one of its key, when its path has any.
  std::vector<std::uint8_t> path_has_vector(m_paths.size(), 0);
  for (std::uint32_t r : vectors.parsed) {
    path_has_vector[m_path_of[r]] = 1;
    vectors.by_key[vector_key(m_rows[r])] = m_own_vector[r];
  }
  if (!vectors.parsed.empty())
    for (std::size_t r = 0; r < m_rows.size(); ++r) {
      if (!path_has_vector[m_path_of[r]]) continue;
      if (auto it = vectors.by_key.find(vector_key(m_rows[r])); it != vectors.by_key.end()) m_vector_of[r] = it->second;
    }
  count_live_vectors();
}

void ProjectRankIndex::count_live_vectors() {
  // The vectors some row uses; the others wait for the next fresh read.
  std::vector<std::uint8_t> used(m_vector_span.size(), 0);
  for (std::int32_t v : m_vector_of)
    if (v >= 0) used[static_cast<std::size_t>(v)] = 1;
  m_live_vectors.clear();
  m_dead_floats = 0;
  for (std::size_t v = 0; v < used.size(); ++v) {
    if (used[v]) m_live_vectors.push_back(static_cast<std::uint32_t>(v));
    else m_dead_floats += m_vector_span[v].second;
  }
}

std::size_t ProjectRankIndex::live_floats() const {
  std::size_t total = 0;
  for (std::uint32_t v : m_live_vectors) total += m_vector_span[v].second;
  return total;
}

void ProjectRankIndex::index_paths_and_headings(std::size_t first) {
  const std::size_t n = m_rows.size();
  m_path_of.resize(n, 0);
  m_heading_of.resize(n, 0);
  m_path_postings.resize(m_token_text.size());
  for (std::size_t i = first; i < n; ++i) {
    const RagChunkRow& row = m_rows[i];
    auto path = m_path_id.find(row.source_path);
    if (path == m_path_id.end()) {
      const auto pid = static_cast<std::uint32_t>(m_paths.size());
      path = m_path_id.emplace(row.source_path, pid).first;
      m_paths.push_back(path->first);
      std::vector<std::uint32_t> words, slug;
      rag::for_each_token(rag::path_words(row.source_path), [&](std::string_view t) {
        words.push_back(intern(t));
        push_once(m_path_postings[words.back()], pid);
      });
      rag::for_each_token(rag::project_slug_words(row.source_path), [&](std::string_view t) {
        if (t.size() <= 2) return;
        slug.push_back(intern(t));
        push_once(m_path_postings[slug.back()], pid);
      });
      m_path_words.add(words);
      m_slug_words.add(slug);
      slot_in(m_paths_by_base, path_basename(row.source_path)).push_back(pid);
      slot_in(m_paths_by_tail, after_last_slash(row.source_path)).push_back(pid);
    }
    m_path_of[i] = path->second;

    auto heading = m_heading_id.find(row.heading);
    if (heading == m_heading_id.end()) {
      heading = m_heading_id.emplace(row.heading, static_cast<std::uint32_t>(m_headings.size())).first;
      m_headings.push_back(heading->first);
      std::vector<std::uint32_t> words;
      rag::for_each_token(row.heading, [&](std::string_view t) { words.push_back(intern(t)); });
      m_heading_words.add(words);
    }
    m_heading_of[i] = heading->second;
  }
}

std::uint32_t ProjectRankIndex::intern(std::string_view token) {
  if (auto it = m_token_id.find(token); it != m_token_id.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(m_token_text.size());
  auto it = m_token_id.emplace(std::string(token), id).first;
  m_token_text.push_back(&it->first);
  m_char_mask.push_back(char_mask(token));
  slot_in(m_by_stem, rag::drop_final_s(token)).push_back(id);
  if (token.size() >= rag::kLooseMin && token.size() <= rag::kLooseMax) m_by_length[token.size()].push_back(id);
  m_postings.emplace_back();
  m_path_postings.emplace_back();
  m_scratch.push_back(0);
  return id;
}

std::size_t ProjectRankIndex::rows_holding(std::string_view token) const {
  auto it = m_by_stem.find(rag::drop_final_s(token));
  if (it == m_by_stem.end()) return 0;
  // Postings are in ascending row order: merged, a row that holds both
  // forms counts once.
  std::vector<std::uint32_t> rows;
  for (std::uint32_t id : it->second)
    for (const Posting& p : m_postings[id]) rows.push_back(p.row);
  std::sort(rows.begin(), rows.end());
  return static_cast<std::size_t>(std::unique(rows.begin(), rows.end()) - rows.begin());
}

std::vector<std::uint32_t> ProjectRankIndex::loose_matches(std::string_view q) const {
  std::vector<std::uint32_t> out;
  // Equal, or equal once a final "s" is dropped.
  if (auto it = m_by_stem.find(rag::drop_final_s(q)); it != m_by_stem.end()) out = it->second;
  // Within one or two edits: only tokens of a near length can be.
  if (q.size() >= rag::kLooseMin && q.size() <= rag::kLooseMax) {
    const std::uint64_t q_mask = char_mask(q);
    const std::size_t lo = std::max(rag::kLooseMin, q.size() - rag::kLooseLengthGap);
    const std::size_t hi = std::min(rag::kLooseMax, q.size() + rag::kLooseLengthGap);
    for (std::size_t len = lo; len <= hi; ++len) {
      const int allowed = std::min(len, q.size()) > 7 ? 2 : 1;
      for (std::uint32_t id : m_by_length[len]) {
        const std::uint64_t mask = m_char_mask[id];
        if (std::popcount(mask & ~q_mask) > allowed || std::popcount(q_mask & ~mask) > allowed) continue;
        if (rag::tokens_loosely_equal(q, *m_token_text[id])) out.push_back(id);
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void ProjectRankIndex::mark_recent_paths(const std::vector<std::string>& recent,
                                         std::vector<std::uint8_t>& is_recent) const {
  // A path matches a recent name when their base names are equal, which is
  // what the base-name map groups them by; or when the name is its tail
  // after a '/', and then the two share the text after the last '/'.
  for (const std::string& p : recent)
    if (auto it = m_paths_by_base.find(path_basename(p)); it != m_paths_by_base.end())
      for (std::uint32_t pid : it->second) is_recent[pid] = 1;
  for (const std::string& p : recent)
    if (auto it = m_paths_by_tail.find(after_last_slash(p)); it != m_paths_by_tail.end())
      for (std::uint32_t pid : it->second)
        if (!is_recent[pid] && ranking::matches_recent(m_paths[pid], recent)) is_recent[pid] = 1;
}

std::vector<ranking::Scored> ProjectRankIndex::lexical_hits(const ranking::Question& question,
                                                            const std::vector<std::string>& recent, double min_score,
                                                            bool with_vectors) const {
  // A row of score 0 can be selected: every row is scored.
  if (!question.followup && !(min_score > 0.0)) return ranking::lexical_pass(question, m_rows, recent);

  std::vector<std::string_view> slots;  // the distinct content tokens, in order
  for (const std::string& t : question.content_tokens)
    if (std::find(slots.begin(), slots.end(), t) == slots.end()) slots.push_back(t);
  const std::size_t n = m_rows.size();

  // The term score of each row, summed slot by slot in question order as
  // the scan sums it, so the floating-point result is the same. Within a
  // slot a row counts its exact occurrences, else its most frequent plural
  // form, else its most frequent loose match; the slot's rarities come
  // from how many rows hold it exactly and loosely.
  std::vector<double> term(n, 0.0);
  std::vector<std::uint32_t> exact(n, 0), plural(n, 0), loose(n, 0);
  std::vector<std::uint32_t> touched;
  std::vector<std::uint8_t> take(n, 0);
  std::vector<std::uint8_t> path_named(m_paths.size(), 0);
  std::vector<double> exact_rarity(slots.size(), 0.0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> matched;  // vocabulary token, slot
  std::vector<std::uint32_t> named_exactly;                      // tokens equal to a slot, plural folding included
  for (std::size_t s = 0; s < slots.size(); ++s) {
    const std::string_view slot = slots[s];
    for (std::uint32_t id : loose_matches(slot)) {
      matched.emplace_back(id, static_cast<std::uint32_t>(s));
      const std::string& token = *m_token_text[id];
      const bool is_exact = token == slot;
      const bool is_plural = !is_exact && rag::drop_final_s(token) == rag::drop_final_s(slot);
      if (is_exact || is_plural) named_exactly.push_back(id);
      for (const Posting& p : m_postings[id]) {
        if (exact[p.row] == 0 && plural[p.row] == 0 && loose[p.row] == 0) touched.push_back(p.row);
        if (is_exact) exact[p.row] = p.count;
        else if (is_plural) plural[p.row] = std::max(plural[p.row], p.count);
        loose[p.row] = std::max(loose[p.row], p.count);
      }
      for (std::uint32_t pid : m_path_postings[id]) path_named[pid] = 1;
    }
    std::size_t exact_holding = 0;
    for (std::uint32_t r : touched) exact_holding += exact[r] > 0 || plural[r] > 0 ? 1 : 0;
    exact_rarity[s] = rag::rarity(n, exact_holding);
    const double loose_rarity = rag::rarity(n, touched.size());
    for (std::uint32_t r : touched) {
      const bool strong = exact[r] > 0 || plural[r] > 0;
      const std::uint32_t f = exact[r] > 0 ? exact[r] : plural[r] > 0 ? plural[r] : loose[r];
      term[r] += rag::term_score(f, m_length[r], strong ? rag::TermMatch::Exact : rag::TermMatch::Fuzzy,
                                 exact_rarity[s], loose_rarity);
      exact[r] = plural[r] = loose[r] = 0;
      take[r] = 1;
    }
    touched.clear();
  }
  std::vector<std::uint8_t> is_recent(m_paths.size(), 0);
  mark_recent_paths(recent, is_recent);

  // What the scorer works out from a path's or heading's words, from the
  // words' vocabulary ids: the question tokens each is loosely equal to,
  // and whether it equals one.
  std::sort(matched.begin(), matched.end());
  std::sort(named_exactly.begin(), named_exactly.end());
  auto slots_of = [&](std::uint32_t id) {
    return std::equal_range(matched.begin(), matched.end(), std::pair<std::uint32_t, std::uint32_t>{id, 0},
                            [](const auto& a, const auto& b) { return a.first < b.first; });
  };
  auto is_matched = [&](std::uint32_t id) {
    auto [first, last] = slots_of(id);
    return first != last;
  };
  auto is_named_exactly = [&](std::uint32_t id) {
    return std::binary_search(named_exactly.begin(), named_exactly.end(), id);
  };
  std::vector<std::uint32_t> repeats(slots.size(), 0);  // content tokens per slot
  for (const std::string& t : question.content_tokens)
    ++repeats[static_cast<std::size_t>(std::find(slots.begin(), slots.end(), t) - slots.begin())];
  std::vector<std::uint32_t> slot_seen(slots.size(), 0);
  std::uint32_t stamp = 0;
  auto path_boost = [&](std::uint32_t pid) {
    const auto words = m_path_words.of(pid);
    if (words.empty()) return 0.0;
    ++stamp;
    std::size_t named = 0;
    for (std::uint32_t id : words)
      for (auto [at, last] = slots_of(id); at != last; ++at)
        if (std::exchange(slot_seen[at->second], stamp) != stamp) named += repeats[at->second];
    const auto slug = m_slug_words.of(pid);
    const auto slug_named = static_cast<std::size_t>(std::count_if(slug.begin(), slug.end(), is_matched));
    return rag::path_words_boost(named) + rag::slug_words_boost(slug_named, slug.size());
  };
  std::vector<std::optional<double>> boost(m_paths.size());
  std::vector<std::int8_t> heading_named(m_headings.size(), -1);
  std::vector<ranking::Scored> hits;
  for (std::size_t i = 0; i < n; ++i) {
    // The rows that hold a question word, whose path a question word names,
    // of a recent file, or that the re-rank can raise.
    const std::uint32_t pid = m_path_of[i];
    if (!take[i] && !path_named[pid] && !is_recent[pid] && !(with_vectors && m_vector_of[i] >= 0)) continue;
    // A path none of whose words (nor project folder words) is loosely a
    // question token has a boost of exactly 0.
    if (!boost[pid]) boost[pid] = path_named[pid] ? path_boost(pid) : 0.0;
    std::int8_t& named = heading_named[m_heading_of[i]];
    if (named < 0) {
      const auto words = m_heading_words.of(m_heading_of[i]);
      named = std::any_of(words.begin(), words.end(), is_named_exactly) ? 1 : 0;
    }
    hits.push_back({i, ranking::row_score(term[i] + *boost[pid], named == 1, m_code[i], is_recent[pid] == 1,
                                          question.followup)});
  }
  ranking::add_phrase_bonus(question, m_rows, exact_rarity, hits);
  return hits;
}

std::vector<std::optional<double>> ProjectRankIndex::row_similarities(const Embedding& q) const {
  // The cosine of each stored vector as `ranking::cosine` works it out, four
  // vectors at a time: every sum still adds its terms in order, so the
  // results are the same, and the four run side by side.
  std::vector<double> by_vector(m_vector_span.size(), 0.0);  // 0 for another length
  const std::size_t dim = q.size();
  std::vector<double> x(q.begin(), q.end());
  double nx = 0.0;
  for (double v : x) nx += v * v;
  std::vector<std::size_t> alike;
  for (std::uint32_t v : m_live_vectors)
    if (dim > 0 && m_vector_span[v].second == dim) alike.push_back(v);
  auto cosine = [&](double dot, double ny) { return nx == 0.0 || ny == 0.0 ? 0.0 : dot / (std::sqrt(nx) * std::sqrt(ny)); };
  std::size_t k = 0;
  for (; k + 4 <= alike.size(); k += 4) {
    const float* y[4];
    for (int j = 0; j < 4; ++j) y[j] = m_vector_span[alike[k + j]].first;
    double dot[4] = {0.0, 0.0, 0.0, 0.0}, ny[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < dim; ++i) {
      for (int j = 0; j < 4; ++j) {
        const double b = y[j][i];
        dot[j] += x[i] * b;
        ny[j] += b * b;
      }
    }
    for (int j = 0; j < 4; ++j) by_vector[alike[k + j]] = cosine(dot[j], ny[j]);
  }
  for (; k < alike.size(); ++k) {
    const auto [start, length] = m_vector_span[alike[k]];
    by_vector[alike[k]] = ranking::cosine(q, std::span<const float>(start, length));
  }
  std::vector<std::optional<double>> out(m_rows.size());
  for (std::size_t i = 0; i < m_rows.size(); ++i)
    if (m_vector_of[i] >= 0) out[i] = by_vector[static_cast<std::size_t>(m_vector_of[i])];
  return out;
}

std::size_t ProjectRankIndex::memory_bytes() const {
  auto list_bytes = [](const auto& lists) {
    std::size_t total = lists.capacity() * sizeof(lists[0]);
    for (const auto& l : lists) total += l.capacity() * sizeof(l[0]);
    return total;
  };
  auto map_bytes = [](const auto& map) {
    std::size_t total = map.bucket_count() * sizeof(void*);
    for (const auto& [key, value] : map) {
      total += sizeof(key) + sizeof(value) + 2 * sizeof(void*) + (key.capacity() > 15 ? key.capacity() : 0);
      if constexpr (requires { value.capacity(); }) total += value.capacity() * sizeof(std::uint32_t);
    }
    return total;
  };
  std::size_t total = m_rows.capacity() * sizeof(RagChunkRow);
  if (m_latest)
    for (const std::string& p : *m_latest) total += sizeof(p) + p.capacity();
  for (const RagChunkRow& row : m_rows)
    for (const std::string* s : {&row.source, &row.source_path, &row.heading, &row.content})
      total += s->capacity() > 15 ? s->capacity() + 1 : 0;
  total += (m_length.capacity() + m_path_of.capacity() + m_heading_of.capacity()) * sizeof(std::uint32_t);
  total += list_bytes(m_postings) + list_bytes(m_path_postings);
  for (const IdLists* lists : {&m_path_words, &m_slug_words, &m_heading_words})
    total += (lists->start.capacity() + lists->ids.capacity()) * sizeof(std::uint32_t);
  total += (m_paths.capacity() + m_headings.capacity()) * sizeof(std::string_view) + m_code.capacity() / 8;
  total += map_bytes(m_token_id) + map_bytes(m_by_stem) + map_bytes(m_paths_by_base) + map_bytes(m_paths_by_tail);
  total += map_bytes(m_path_id) + map_bytes(m_heading_id);
  total += m_token_text.capacity() * sizeof(void*) + m_char_mask.capacity() * sizeof(std::uint64_t);
  for (const auto& bucket : m_by_length) total += bucket.capacity() * sizeof(std::uint32_t);
  for (const auto& block : m_blocks) total += block->capacity() * sizeof(float);
  total += m_vector_span.capacity() * sizeof(m_vector_span[0]) + m_blocks.capacity() * sizeof(m_blocks[0]);
  total += (m_vector_of.capacity() + m_own_vector.capacity()) * sizeof(std::int32_t) +
           m_live_vectors.capacity() * sizeof(std::uint32_t);
  total += m_rowid.capacity() * sizeof(std::int64_t);
  return total;
}

// ---- the kept indexes ------------------------------------------------------------

std::shared_ptr<const ProjectRankIndex> RetrievalIndexState::find(const std::string& project_id,
                                                                  std::int64_t changes, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  drop_unused_locked(now);
  auto it = m_entries.find(project_id);
  if (it == m_entries.end() || it->second.changes != changes) return nullptr;
  it->second.used = now;
  return it->second.index;
}

void RetrievalIndexState::keep(const std::string& project_id, std::int64_t changes,
                               std::shared_ptr<ProjectRankIndex> index, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  drop_unused_locked(now);
  Entry& entry = m_entries[project_id];
  entry.changes = changes;
  entry.index = std::move(index);
  entry.used = now;
  std::erase_if(entry.writes, [&](const Write& w) { return w.after <= changes; });
}

std::pair<std::int64_t, std::shared_ptr<ProjectRankIndex>> RetrievalIndexState::take(const std::string& project_id) {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(project_id);
  if (it == m_entries.end()) return {0, nullptr};
  return {it->second.changes, std::move(it->second.index)};
}

bool RetrievalIndexState::holds(const std::string& project_id) const {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(project_id);
  return it != m_entries.end() && it->second.index;
}

void RetrievalIndexState::record_writes(const std::string& project_id, std::int64_t before, std::int64_t after,
                                        const std::string& source, const std::vector<std::string>& removed_paths,
                                        const std::vector<std::string>& inserted_paths) {
  // Enough for a run of saves between two questions; an older gap only
  // costs the next question a fresh read.
  constexpr std::size_t kWritesKept = 64;
  if (after == before) return;
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(project_id);
  if (it == m_entries.end()) return;
  std::vector<Write>& writes = it->second.writes;
  if (writes.size() >= kWritesKept) writes.erase(writes.begin());
  Write w{before, after, {}};
  for (const std::string& path : removed_paths) {
    w.writes.removed.emplace(source, path);
    w.writes.paths.insert(path);
  }
  w.writes.paths.insert(inserted_paths.begin(), inserted_paths.end());
  writes.push_back(std::move(w));
}

std::optional<ChunkWrites> RetrievalIndexState::writes_between(const std::string& project_id, std::int64_t from,
                                                                std::int64_t to) const {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(project_id);
  if (it == m_entries.end()) return std::nullopt;
  const std::vector<Write>& writes = it->second.writes;
  ChunkWrites out;
  for (std::int64_t at = from; at != to;) {
    auto next = std::find_if(writes.begin(), writes.end(), [&](const Write& w) { return w.before == at; });
    if (next == writes.end() || next->after > to) return std::nullopt;
    out.removed.insert(next->writes.removed.begin(), next->writes.removed.end());
    out.paths.insert(next->writes.paths.begin(), next->writes.paths.end());
    at = next->after;
  }
  return out;
}

std::size_t RetrievalIndexState::drop_unused(Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  return drop_unused_locked(now);
}

std::size_t RetrievalIndexState::drop_unused_locked(Clock::time_point now) {
  return std::erase_if(m_entries, [&](const auto& entry) { return now - entry.second.used >= kUnusedFor; });
}

std::size_t RetrievalIndexState::size() const {
  std::lock_guard lock(m_mutex);
  return m_entries.size();
}

namespace {

Task<void> sweep_every_minute(std::weak_ptr<RetrievalIndexState> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::minutes(1));
    co_await timer.async_wait(asio::use_awaitable);
    auto state = weak.lock();
    if (!state) co_return;
    // A dropped index leaves its memory free in the arenas of the threads
    // that built it.
    if (state->drop_unused(RetrievalIndexState::Clock::now()) > 0) return_free_memory();
  }
}

}  // namespace

void sweep_unused_indexes(const std::shared_ptr<RetrievalIndexState>& state) {
  spawn_detached(sweep_every_minute(state), "retrieval index sweep");
}

namespace {

// The project's count of chunk writes; none when it cannot be read, and then
// no index is kept or reused.
Task<std::optional<std::int64_t>> chunk_changes(DbPool& pool, const std::string& project_id) {
  auto read = [&project_id](sql::Connection& db) { return project_chunk_changes(db, project_id); };
  auto reading = pool.with(std::move(read));
  co_return co_await best_effort("Reading the project's count of chunk writes", std::move(reading));
}

Task<KeyedLock::Guard> lock_index_build(std::string project_id) {
  // Never destroyed: a build may still hold it while the process exits.
  static auto* builds = new KeyedLock();
  co_return co_await builds->lock(std::move(project_id));
}

struct ReadIndex {
  std::shared_ptr<ProjectRankIndex> index;
  std::optional<std::int64_t> changes;
};

// The project's index with its count of chunk writes and its latest paths,
// all read in one transaction so that they agree: the kept index updated
// when only the chunk writers wrote since it was built, else read whole.
ReadIndex read_index(sql::Connection& db, RetrievalIndexState* state, const std::string& project_id) {
  return db.transaction([&] {
    ReadIndex out;
    // Without a count the index is not kept, and not updated: read whole.
    out.changes = best_effort("Reading the project's count of chunk writes",
                              [&] { return project_chunk_changes(db, project_id); });
    // A failed read leaves them to each question, which reads them again
    // (none when that fails).
    std::optional<std::vector<std::string>> latest =
        best_effort("Reading the latest indexed files", [&] { return latest_indexed_paths(db, project_id); });
    if (state && out.changes) {
      // Taken out, the kept index is this build's alone, and questions wait
      // for the build instead of finding it.
      auto [built_at, previous] = state->take(project_id);
      std::optional<ChunkWrites> writes;
      if (previous && built_at < *out.changes) writes = state->writes_between(project_id, built_at, *out.changes);
      // Nobody else can reach an index taken out: when no question holds it
      // any more it changes in place, else a copy does, the questions
      // keeping what they hold. A failed update is read whole below, which
      // reports what fails.
      if (writes && previous.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        auto applied = best_effort("Updating the kept ranking index",
                                   [&] { return previous->apply(db, project_id, *writes, latest); });
        if (applied.value_or(false)) out.index = std::move(previous);
      } else if (writes) {
        out.index = best_effort("Updating the kept ranking index", [&] {
                      return ProjectRankIndex::update(db, project_id, *previous, *writes, latest);
                    }).value_or(nullptr);
      }
      // Let go before a whole read: never two whole indexes of one project
      // held here.
      previous.reset();
    }
    if (!out.index) out.index = ProjectRankIndex::read(db, project_id, std::move(latest));
    return out;
  });
}

}  // namespace

Task<std::shared_ptr<const ProjectRankIndex>> project_rank_index(App& app, DbPool pool, std::string project_id,
                                                                 bool build_when_empty) {
  auto* state = app.try_state<RetrievalIndexState>();
  // A kept index of no rows still owes a caller that builds when empty its
  // one rebuild: it may have been kept by one that does not.
  auto find_kept = [&](std::int64_t changes) -> std::shared_ptr<const ProjectRankIndex> {
    auto kept = state ? state->find(project_id, changes, RetrievalIndexState::Clock::now()) : nullptr;
    return kept && (!build_when_empty || !kept->rows().empty()) ? kept : nullptr;
  };
  std::optional<std::int64_t> changes = co_await chunk_changes(pool, project_id);
  if (changes)
    if (auto kept = find_kept(*changes)) co_return kept;
  // One build per project at a time: a second question waits for the first
  // one's index instead of building its own.
  auto id = project_id;
  auto guard = co_await lock_index_build(std::move(id));
  changes = co_await chunk_changes(pool, project_id);
  if (changes)
    if (auto kept = find_kept(*changes)) co_return kept;
  auto read = [state, &project_id](sql::Connection& db) { return read_index(db, state, project_id); };
  ReadIndex built = co_await pool.with(read);
  if (built.index->rows().empty() && build_when_empty) {
    id = project_id;
    co_await build_project_chunks_if_none(app, pool, std::move(id));
    built = co_await pool.with(read);
  }
  if (state && built.changes) state->keep(project_id, *built.changes, built.index, RetrievalIndexState::Clock::now());
  // A build or an update leaves its pages and the replaced rows free in
  // the arenas of the threads that did it.
  return_free_memory();
  co_return built.index;
}

namespace {

Task<void> bring_up_to_date(App& app, std::string project_id) {
  DbPool pool = co_await get_pool(app);
  co_await project_rank_index(app, std::move(pool), std::move(project_id), false);
}

}  // namespace

Task<void> refresh_rank_index(App& app, std::string project_id, bool build) {
  auto* state = app.try_state<RetrievalIndexState>();
  // Without kept indexes each question reads its own.
  if (!state || (!build && !state->holds(project_id))) co_return;
  // The next question reads or updates the index itself.
  auto refreshing = bring_up_to_date(app, std::move(project_id));
  co_await best_effort("Bringing the ranking index up to date", std::move(refreshing));
}

}  // namespace quenza

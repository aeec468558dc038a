#include "retrieval/rank_index.hpp"

#include <algorithm>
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
#include "util/hash.hpp"
#include "util/keyed_lock.hpp"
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

}  // namespace

ProjectRankIndex::ProjectRankIndex(std::vector<RagChunkRow> rows, std::optional<std::vector<std::string>> latest)
    : m_rows(std::move(rows)), m_latest(std::move(latest)) {
  const std::size_t n = m_rows.size();
  m_length.resize(n);
  m_path_of.resize(n);
  m_heading_of.resize(n);
  m_code.resize(n);
  m_vector_of.assign(n, -1);
  TextMap<std::uint32_t> path_ids, heading_ids;
  std::vector<std::uint32_t> touched;
  std::string joined;
  for (std::size_t i = 0; i < n; ++i) {
    const RagChunkRow& row = m_rows[i];
    const auto r = static_cast<std::uint32_t>(i);
    m_code[i] = row.source == "code";

    auto path = path_ids.find(row.source_path);
    if (path == path_ids.end()) {
      const auto pid = static_cast<std::uint32_t>(m_paths.size());
      path = path_ids.emplace(row.source_path, pid).first;
      m_paths.push_back(row.source_path);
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

    auto heading = heading_ids.find(row.heading);
    if (heading == heading_ids.end()) {
      heading = heading_ids.emplace(row.heading, static_cast<std::uint32_t>(m_headings.size())).first;
      m_headings.push_back(row.heading);
      std::vector<std::uint32_t> words;
      rag::for_each_token(row.heading, [&](std::string_view t) { words.push_back(intern(t)); });
      m_heading_words.add(words);
    }
    m_heading_of[i] = heading->second;

    // The text the lexical score reads, tokenized once here.
    joined.clear();
    joined.append(row.source_path).append(" ").append(row.heading).append(" ").append(row.content);
    std::uint32_t length = 0;
    rag::for_each_token(joined, [&](std::string_view t) {
      ++length;
      const std::uint32_t id = intern(t);
      if (m_scratch[id]++ == 0) touched.push_back(id);
    });
    m_length[i] = length;
    for (std::uint32_t id : touched) {
      m_postings[id].push_back({r, m_scratch[id]});
      m_scratch[id] = 0;
    }
    touched.clear();
  }
  m_scratch = {};

  // Vectors as the re-rank picks them: per embedding key, the last row's
  // vector that parses.
  const bool any_vector = std::any_of(m_rows.begin(), m_rows.end(),
                                      [](const RagChunkRow& row) { return row.embedding_json.has_value(); });
  if (any_vector) {
    std::vector<std::string> keys(n);
    auto key_of = [&](std::size_t i) -> const std::string& {
      if (keys[i].empty()) keys[i] = m_rows[i].source_path + "::" + content_hash(m_rows[i].content);
      return keys[i];
    };
    // Per key, the rows with a vector text from the last one back.
    TextMap<std::uint32_t> key_slot;
    std::vector<std::vector<std::uint32_t>> candidates;
    for (std::size_t i = n; i-- > 0;) {
      if (!m_rows[i].embedding_json) continue;
      auto [it, added] = key_slot.try_emplace(key_of(i), static_cast<std::uint32_t>(candidates.size()));
      if (added) candidates.emplace_back();
      candidates[it->second].push_back(static_cast<std::uint32_t>(i));
    }
    std::vector<std::int32_t> vector_of_key = parse_vectors(candidates);
    std::vector<std::uint8_t> path_has_vector(m_paths.size(), 0);
    for (std::size_t slot = 0; slot < candidates.size(); ++slot)
      if (vector_of_key[slot] >= 0) path_has_vector[m_path_of[candidates[slot].front()]] = 1;
    // A row without a vector text of its own takes the one of its key.
    for (std::size_t i = 0; i < n; ++i) {
      if (!path_has_vector[m_path_of[i]]) continue;
      if (auto it = key_slot.find(key_of(i)); it != key_slot.end()) m_vector_of[i] = vector_of_key[it->second];
    }
    for (RagChunkRow& row : m_rows) row.embedding_json.reset();
  }
}

std::vector<std::int32_t> ProjectRankIndex::parse_vectors(const std::vector<std::vector<std::uint32_t>>& candidates) {
  // Parsing the numbers of a large project's vectors takes seconds on one
  // thread: the keys are shared out in runs, each parsed into its own block.
  struct Block {
    std::vector<float> floats;
    std::vector<std::pair<std::uint32_t, std::size_t>> found;  // key, length
    std::exception_ptr failure;
  };
  constexpr std::size_t kKeysPerThread = 64;
  const std::size_t threads =
      std::clamp<std::size_t>(candidates.size() / kKeysPerThread, 1, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<Block> blocks(threads);
  auto parse_run = [&](std::size_t t) {
    Block& block = blocks[t];
    try {
      const std::size_t first = candidates.size() * t / threads, last = candidates.size() * (t + 1) / threads;
      for (std::size_t slot = first; slot < last; ++slot) {
        for (std::uint32_t row : candidates[slot]) {
          std::optional<Embedding> v = parse_embedding_json(*m_rows[row].embedding_json);
          if (!v) continue;
          block.found.emplace_back(static_cast<std::uint32_t>(slot), v->size());
          block.floats.insert(block.floats.end(), v->begin(), v->end());
          break;
        }
      }
    } catch (...) {
      block.failure = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(parse_run, t);
    parse_run(0);
  }
  std::size_t total = 0;
  for (const Block& block : blocks) {
    if (block.failure) std::rethrow_exception(block.failure);
    total += block.floats.size();
  }
  m_vectors.reserve(total);
  std::vector<std::int32_t> vector_of_key(candidates.size(), -1);
  for (Block& block : blocks) {
    std::size_t offset = m_vectors.size();
    for (const auto& [slot, length] : block.found) {
      vector_of_key[slot] = static_cast<std::int32_t>(m_vector_span.size());
      m_vector_span.emplace_back(offset, length);
      offset += length;
    }
    m_vectors.insert(m_vectors.end(), block.floats.begin(), block.floats.end());
    block.floats = {};
  }
  return vector_of_key;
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

  std::vector<std::string_view> slots;  // the distinct question tokens, in order
  for (const std::string& t : question.query_tokens)
    if (std::find(slots.begin(), slots.end(), t) == slots.end()) slots.push_back(t);
  const std::size_t n = m_rows.size();

  // The term score of each row, summed slot by slot in question order as
  // the scorer sums it, so the floating-point result is the same. Within a
  // slot a row counts its exact occurrences, else its most frequent loose
  // match.
  std::vector<double> term(n, 0.0);
  std::vector<std::uint32_t> exact(n, 0), loose(n, 0);
  std::vector<std::uint32_t> touched;
  std::vector<std::uint8_t> take(n, 0);
  std::vector<std::uint8_t> path_named(m_paths.size(), 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> matched;  // vocabulary token, slot
  for (std::size_t s = 0; s < slots.size(); ++s) {
    const std::string_view slot = slots[s];
    for (std::uint32_t id : loose_matches(slot)) {
      matched.emplace_back(id, static_cast<std::uint32_t>(s));
      const bool is_exact = *m_token_text[id] == slot;
      for (const Posting& p : m_postings[id]) {
        if (loose[p.row] == 0) touched.push_back(p.row);
        loose[p.row] = std::max(loose[p.row], p.count);
        if (is_exact) exact[p.row] = p.count;
      }
      for (std::uint32_t pid : m_path_postings[id]) path_named[pid] = 1;
    }
    for (std::uint32_t r : touched) {
      const std::uint32_t f = exact[r] > 0 ? exact[r] : loose[r];
      term[r] += rag::term_score(f, m_length[r], rag::length_norm(m_length[r]));
      exact[r] = loose[r] = 0;
      take[r] = 1;
    }
    touched.clear();
  }
  std::vector<std::uint8_t> is_recent(m_paths.size(), 0);
  mark_recent_paths(recent, is_recent);

  // What the scorer works out from a path's or heading's words, from the
  // words' vocabulary ids: the question tokens each is loosely equal to.
  std::sort(matched.begin(), matched.end());
  auto slots_of = [&](std::uint32_t id) {
    return std::equal_range(matched.begin(), matched.end(), std::pair<std::uint32_t, std::uint32_t>{id, 0},
                            [](const auto& a, const auto& b) { return a.first < b.first; });
  };
  auto is_matched = [&](std::uint32_t id) {
    auto [first, last] = slots_of(id);
    return first != last;
  };
  std::vector<std::uint32_t> repeats(slots.size(), 0);  // question tokens per slot
  for (const std::string& t : question.query_tokens)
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
      named = std::any_of(words.begin(), words.end(), is_matched) ? 1 : 0;
    }
    hits.push_back({i, ranking::row_score(term[i] + *boost[pid], named == 1, m_code[i], is_recent[pid] == 1,
                                          question.followup)});
  }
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
  for (std::size_t v = 0; v < m_vector_span.size(); ++v)
    if (dim > 0 && m_vector_span[v].second == dim) alike.push_back(v);
  auto cosine = [&](double dot, double ny) { return nx == 0.0 || ny == 0.0 ? 0.0 : dot / (std::sqrt(nx) * std::sqrt(ny)); };
  std::size_t k = 0;
  for (; k + 4 <= alike.size(); k += 4) {
    const float* y[4];
    for (int j = 0; j < 4; ++j) y[j] = m_vectors.data() + m_vector_span[alike[k + j]].first;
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
    const auto [offset, length] = m_vector_span[alike[k]];
    by_vector[alike[k]] = ranking::cosine(q, std::span<const float>(m_vectors.data() + offset, length));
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
  total += m_token_text.capacity() * sizeof(void*) + m_char_mask.capacity() * sizeof(std::uint64_t);
  for (const auto& bucket : m_by_length) total += bucket.capacity() * sizeof(std::uint32_t);
  total += m_vectors.capacity() * sizeof(float) + m_vector_span.capacity() * sizeof(m_vector_span[0]);
  total += m_vector_of.capacity() * sizeof(std::int32_t);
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
                               std::shared_ptr<const ProjectRankIndex> index, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  drop_unused_locked(now);
  m_entries[project_id] = Entry{changes, std::move(index), now};
}

void RetrievalIndexState::drop_unused(Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  drop_unused_locked(now);
}

void RetrievalIndexState::drop_unused_locked(Clock::time_point now) {
  std::erase_if(m_entries, [&](const auto& entry) { return now - entry.second.used >= kUnusedFor; });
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
    state->drop_unused(RetrievalIndexState::Clock::now());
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
  try {
    auto read = [&project_id](sql::Connection& db) { return project_chunk_changes(db, project_id); };
    co_return co_await pool.with(std::move(read));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

Task<KeyedLock::Guard> lock_index_build(std::string project_id) {
  // Never destroyed: a build may still hold it while the process exits.
  static auto* builds = new KeyedLock();
  co_return co_await builds->lock(std::move(project_id));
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
  // Read before the rows: a write between the two leaves an index that the
  // next question finds out of date, never one that looks current.
  changes = co_await chunk_changes(pool, project_id);
  if (changes)
    if (auto kept = find_kept(*changes)) co_return kept;
  id = project_id;
  std::vector<RagChunkRow> rows = co_await fetch_project_chunks(pool, std::move(id));
  if (rows.empty() && build_when_empty) {
    id = project_id;
    co_await fetch_or_build_project_chunks(app, pool, std::move(id));
    changes = co_await chunk_changes(pool, project_id);
    id = project_id;
    rows = co_await fetch_project_chunks(pool, std::move(id));
  }
  // Read under the same key as the rows, so they change only when the rows
  // do; a failed read leaves them to each question.
  std::optional<std::vector<std::string>> latest;
  try {
    auto read_latest = [&project_id](sql::Connection& db) { return latest_indexed_paths(db, project_id); };
    latest = co_await pool.with(std::move(read_latest));
  } catch (const std::exception&) {
    // Left to each question, which reads them again (none when that fails).
  }
  auto build = [rows = std::move(rows), latest = std::move(latest)]() mutable {
    return std::shared_ptr<const ProjectRankIndex>(
        std::make_shared<ProjectRankIndex>(std::move(rows), std::move(latest)));
  };
  std::shared_ptr<const ProjectRankIndex> index = co_await run_blocking(std::move(build));
  if (state && changes) state->keep(project_id, *changes, index, RetrievalIndexState::Clock::now());
  co_return index;
}

}  // namespace quenza

#include "retrieval/chunks.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "db/sqlite.hpp"
#include "retrieval/embeddings.hpp"
#include "retrieval/rank_index.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quenza {

namespace {

constexpr std::size_t kWindowChars = 1200;
constexpr std::size_t kWindowOverlap = 200;
constexpr std::size_t kEmbedBatch = 16;

// The text after the last '/' (the whole text when there is none).
std::string_view after_last_slash(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Task<std::vector<RagChunkRow>> fetch_project_chunks(DbPool pool, std::string project_id) {
  auto query = [id = std::move(project_id)](sql::Connection& db) {
    auto rows = db.prepare(
        "SELECT source, source_path, heading, content, embedding_json, start_line, end_line\n"
        "         FROM rag_chunks\n"
        "         WHERE project_id = $1\n"
        "         ORDER BY rowid");
    rows.bind(1, id);
    std::vector<RagChunkRow> out;
    while (rows.step()) {
      RagChunkRow row;
      row.source = rows.text_or(0);
      row.source_path = rows.text_or(1);
      row.heading = rows.text_or(2);
      row.content = rows.text_or(3);
      // Only a text column holds a stored vector.
      if (rows.type(4) == SQLITE_TEXT) row.embedding_json = rows.get_text(4);
      row.start_line = rows.get_int(5).value_or(0);
      row.end_line = rows.get_int(6).value_or(0);
      out.push_back(std::move(row));
    }
    return out;
  };
  co_return co_await pool.with(std::move(query));
}

std::vector<std::string_view> char_windows(std::string_view text) {
  // Byte offset of every character boundary, so windows never cut one.
  std::vector<std::size_t> bounds;
  bounds.reserve(text.size() + 1);
  for (std::size_t pos = 0; pos < text.size();) {
    bounds.push_back(pos);
    text::next_char(text, pos);
  }
  bounds.push_back(text.size());
  std::size_t n = bounds.size() - 1;
  std::vector<std::string_view> out;
  if (n == 0) return out;
  std::size_t start = 0;
  std::size_t end = std::min(n, kWindowChars);
  out.push_back(text.substr(bounds[start], bounds[end] - bounds[start]));
  while (start + kWindowChars < n) {
    start = end > kWindowOverlap ? end - kWindowOverlap : 0;
    end = std::min(n, start + kWindowChars);
    out.push_back(text.substr(bounds[start], bounds[end] - bounds[start]));
  }
  return out;
}

void append_window_drafts(std::vector<ChunkDraft>& out, std::string_view source,
                          std::string_view source_path, std::string_view heading,
                          std::string_view text, std::int64_t& next_index,
                          std::span<const std::int64_t> text_lines) {
  for (std::string_view window : char_windows(text)) {
    ChunkDraft draft{std::string(source), std::string(source_path), std::string(heading),
                     std::string(window), content_hash(window), next_index++};
    if (!text_lines.empty()) {
      // Windows are views of `text`: their lines are counted from its start.
      auto begin = text.begin() + (window.data() - text.data());
      std::size_t first = static_cast<std::size_t>(std::count(text.begin(), begin, '\n'));
      std::string_view body = window;
      while (body.ends_with('\n')) body.remove_suffix(1);
      std::size_t last = first + static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
      draft.start_line = text_lines[std::min(first, text_lines.size() - 1)];
      draft.end_line = text_lines[std::min(last, text_lines.size() - 1)];
    }
    out.push_back(std::move(draft));
  }
}

std::vector<std::int64_t> lines_after_trim(std::string_view whole, std::string_view trimmed,
                                           std::span<const std::int64_t> lines) {
  auto skipped = static_cast<std::size_t>(std::count(whole.begin(), whole.begin() + (trimmed.data() - whole.data()), '\n'));
  if (skipped >= lines.size()) return {};
  return {lines.begin() + static_cast<std::ptrdiff_t>(skipped), lines.end()};
}

std::vector<ChunkDraft> chunk_markdown(std::string_view source, std::string_view source_path,
                                       std::string_view text) {
  std::vector<ChunkDraft> out;
  std::string heading(after_last_slash(source_path));
  std::string buffer;
  // The file's line number of each line in the buffer.
  std::vector<std::int64_t> buffer_lines;
  std::size_t buffer_chars = 0;
  std::int64_t next_index = 0;
  std::int64_t line_number = 0;
  auto emit = [&] {
    std::string_view trimmed = text::trim(buffer);
    // A buffer of white space only stays, and counts toward the next test.
    if (trimmed.empty()) return;
    append_window_drafts(out, source, source_path, heading, trimmed, next_index,
                         lines_after_trim(buffer, trimmed, buffer_lines));
    buffer.clear();
    buffer_lines.clear();
    buffer_chars = 0;
  };
  for (std::string_view line : text::split_lines(text)) {
    ++line_number;
    if (!line.empty() && line.front() == '#') {
      emit();
      std::string_view rest = line;
      while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
      rest = text::trim(rest);
      heading = rest.empty() ? std::string(source_path) : std::string(rest);
      continue;
    }
    buffer.append(line);
    buffer.push_back('\n');
    buffer_lines.push_back(line_number);
    buffer_chars += text::char_count(line) + 1;
    if (buffer_chars >= kWindowChars) emit();
  }
  emit();
  return out;
}

std::int64_t count_project_chunks(sql::Connection& db, const std::string& project_id,
                                  std::optional<std::string_view> source) {
  auto count = [&]() -> std::int64_t {
    auto st = source ? db.prepare("SELECT COUNT(*) FROM rag_chunks WHERE project_id = $1 AND source = $2")
                     : db.prepare("SELECT COUNT(*) FROM rag_chunks WHERE project_id = $1");
    st.bind(1, project_id);
    if (source) st.bind(2, *source);
    return st.step() ? st.get_int(0).value_or(0) : 0;
  };
  // An unreadable count reads as none.
  return best_effort("Counting the project's chunks", count).value_or(0);
}

std::int64_t project_chunk_changes(sql::Connection& db, const std::string& project_id) {
  auto st = db.prepare("SELECT serial FROM rag_chunk_changes WHERE project_id = $1");
  st.bind(1, project_id);
  return st.step() ? st.get_int(0).value_or(0) : 0;
}

namespace {

// The vector a draft is stored with: the stored text of an equal row kept
// as it was written, or a fresh one from the endpoint (serialised only
// when the row is written, as the float form is a third of the text's size).
struct DraftVector {
  std::optional<std::string> stored;
  Embedding fresh;

  std::optional<std::string> text() const {
    if (stored) return stored;
    if (fresh.empty()) return std::nullopt;
    return embedding_json(fresh);
  }
};

// One stored row as compared with a draft of the same path.
struct StoredRow {
  std::int64_t chunk_index = 0;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::optional<std::string> heading;
  std::string content;
  std::optional<std::string> content_hash;
  bool has_vector = false;
};

std::string reuse_key(std::string_view heading, std::string_view content) {
  std::string key;
  key.reserve(heading.size() + content.size() + 1);
  key.append(heading);
  key.push_back('\0');
  key.append(content);
  return key;
}

// The stored vectors of the project's rows of `source` at `paths`, by the
// text they were made from: a row's heading and content, which the
// embedded text is made of.
std::map<std::string, std::map<std::string, std::string>> stored_vectors(
    sql::Connection& db, const std::string& project_id, const std::string& source,
    const std::vector<std::string>& paths) {
  std::map<std::string, std::map<std::string, std::string>> out;
  auto st = db.prepare(
      "SELECT heading, content, embedding_json FROM rag_chunks "
      "WHERE project_id = $1 AND source = $2 AND source_path = $3 AND embedding_json IS NOT NULL "
      "ORDER BY rowid");
  for (const std::string& path : paths) {
    st.reset();
    st.bind_all(project_id, source, path);
    auto& by_text = out[path];
    while (st.step()) {
      if (st.type(2) != SQLITE_TEXT) continue;
      by_text.try_emplace(reuse_key(st.text_or(0), st.text_or(1)), st.text_or(2));
    }
  }
  return out;
}

// Sends the texts of the drafts that have no vector yet, 16 to a request,
// in draft order. A failed request leaves its drafts without vectors.
Task<void> embed_missing(std::string key, const std::vector<ChunkDraft>& drafts,
                         std::vector<DraftVector>& vectors) {
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < drafts.size(); ++i)
    if (!vectors[i].stored) missing.push_back(i);
  for (std::size_t first = 0; first < missing.size(); first += kEmbedBatch) {
    std::size_t last = std::min(missing.size(), first + kEmbedBatch);
    std::vector<std::string> texts;
    texts.reserve(last - first);
    for (std::size_t k = first; k < last; ++k) {
      const ChunkDraft& d = drafts[missing[k]];
      texts.push_back(d.heading + "\n" + d.content);
    }
    std::string batch_key = key;
    auto request = embed_texts(std::move(batch_key), std::move(texts));
    std::optional<std::vector<Embedding>> got =
        co_await best_effort(log::get("quenza_lib::commands::rag"), "Embedding batch failed, storing lexical-only",
                             std::move(request), spdlog::level::warn);
    if (!got) continue;
    for (std::size_t k = first; k < last && k - first < got->size(); ++k)
      vectors[missing[k]].fresh = std::move((*got)[k - first]);
  }
}

// Deletes the project's rows of `source` at `paths` and inserts the drafts
// in one transaction: a reader sees the old rows or the new ones. The
// project's count of chunk writes before and after is read inside it, and
// what changed is told to the kept ranking index, which then takes over
// every other row instead of reading the project again.
std::int64_t write_replacement(App& app, sql::Connection& db, const std::string& project_id,
                               const std::string& source, const std::vector<std::string>& paths,
                               const std::vector<ChunkDraft>& drafts, const std::vector<DraftVector>& vectors) {
  struct Written {
    std::int64_t stored = 0, before = 0, after = 0;
  };
  const Written written = db.transaction(
      [&] {
        Written out;
        out.before = project_chunk_changes(db, project_id);
        auto remove = db.prepare("DELETE FROM rag_chunks WHERE project_id = $1 AND source = $2 AND source_path = $3");
        for (const std::string& path : paths) {
          remove.reset();
          remove.bind_all(project_id, source, path);
          remove.run();
        }
        // OR FAIL: a failing row fails the whole replacement anyway, and an
        // insert that cannot abort halfway needs no statement journal.
        auto insert = db.prepare(
            "INSERT OR FAIL INTO rag_chunks (id, project_id, source, source_path, chunk_index, heading, "
            "content, content_hash, embedding_json, updated_at, start_line, end_line) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)");
        for (std::size_t i = 0; i < drafts.size(); ++i) {
          const ChunkDraft& d = drafts[i];
          insert.reset();
          auto line = [](std::int64_t n) { return n > 0 ? std::optional<std::int64_t>(n) : std::nullopt; };
          insert.bind_all(uuid_v4(), project_id, d.source, d.source_path, d.chunk_index, d.heading, d.content,
                          d.content_hash, vectors[i].text(), rfc3339_now(), line(d.start_line), line(d.end_line));
          insert.run();
          ++out.stored;
        }
        out.after = project_chunk_changes(db, project_id);
        return out;
      },
      true);
  if (auto* state = app.try_state<RetrievalIndexState>()) {
    std::vector<std::string> inserted;
    for (const ChunkDraft& d : drafts)
      if (inserted.empty() || inserted.back() != d.source_path) inserted.push_back(d.source_path);
    state->record_writes(project_id, written.before, written.after, source, paths, inserted);
  }
  return written.stored;
}

// Vectors of the drafts: with a key, those of equal texts already stored at
// the same path are taken over, and only the rest are sent; without one
// there are none.
Task<std::vector<DraftVector>> draft_vectors(const std::optional<std::string>& key, DbPool pool,
                                             const std::string& project_id, const std::string& source,
                                             const std::vector<ChunkDraft>& drafts) {
  std::vector<DraftVector> vectors(drafts.size());
  if (!key || drafts.empty()) co_return vectors;
  std::vector<std::string> paths;
  for (const ChunkDraft& d : drafts)
    if (d.source == source && (paths.empty() || paths.back() != d.source_path)) paths.push_back(d.source_path);
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  auto read = [&](sql::Connection& db) { return stored_vectors(db, project_id, source, paths); };
  auto known = co_await pool.with(std::move(read));
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    const ChunkDraft& d = drafts[i];
    auto at_path = known.find(d.source_path);
    if (d.source != source || at_path == known.end()) continue;
    auto hit = at_path->second.find(reuse_key(d.heading, d.content));
    if (hit != at_path->second.end()) vectors[i].stored = hit->second;
  }
  std::string batch_key = *key;
  co_await embed_missing(std::move(batch_key), drafts, vectors);
  co_return vectors;
}

// Whether the stored rows of one path are exactly the rows its drafts would
// write (ids and times aside), with a vector each when one is wanted and
// none when not.
bool rows_match(const std::vector<StoredRow>& stored, const std::vector<ChunkDraft>& drafts,
                const std::vector<std::size_t>& at_path, bool want_vectors) {
  if (stored.size() != at_path.size()) return false;
  for (std::size_t k = 0; k < stored.size(); ++k) {
    const StoredRow& row = stored[k];
    const ChunkDraft& d = drafts[at_path[k]];
    if (row.chunk_index != d.chunk_index || row.heading != d.heading || row.content != d.content ||
        row.content_hash != d.content_hash || row.has_vector != want_vectors || row.start_line != d.start_line ||
        row.end_line != d.end_line)
      return false;
  }
  return true;
}

}  // namespace

Task<std::int64_t> replace_chunk_paths(App& app, std::string project_id, std::string source,
                                       std::vector<std::string> paths, std::vector<ChunkDraft> drafts,
                                       bool embed) {
  DbPool pool = co_await get_pool(app);
  std::optional<std::string> key;
  if (embed) key = co_await openai_key(app);
  // Every request is made before the transaction opens, so no reader or
  // writer waits on the endpoint.
  std::vector<DraftVector> vectors = co_await draft_vectors(key, pool, project_id, source, drafts);
  auto write = [&](sql::Connection& db) {
    return write_replacement(app, db, project_id, source, paths, drafts, vectors);
  };
  co_return co_await pool.with(std::move(write));
}

Task<std::int64_t> insert_chunk_drafts(App& app, std::string project_id, std::vector<ChunkDraft> drafts,
                                       bool embed) {
  std::string source = drafts.empty() ? std::string() : drafts.front().source;
  std::vector<std::string> no_paths;
  co_return co_await replace_chunk_paths(app, std::move(project_id), std::move(source), std::move(no_paths),
                                         std::move(drafts), embed);
}

Task<std::int64_t> upsert_chunks(App& app, std::string project_id, std::string source,
                                 std::vector<ChunkDraft> drafts, bool embed) {
  DbPool pool = co_await get_pool(app);
  std::optional<std::string> key;
  if (embed) key = co_await openai_key(app);
  auto read = [&project_id, &source](sql::Connection& db) {
    std::map<std::string, std::vector<StoredRow>> by_path;
    auto st = db.prepare(
        "SELECT source_path, chunk_index, heading, content, content_hash, embedding_json IS NOT NULL, "
        "start_line, end_line FROM rag_chunks WHERE project_id = $1 AND source = $2 ORDER BY rowid");
    st.bind_all(project_id, source);
    while (st.step()) {
      StoredRow row;
      row.chunk_index = st.get_int(1).value_or(0);
      row.heading = st.get_text(2);
      row.content = st.text_or(3);
      row.content_hash = st.get_text(4);
      row.has_vector = st.get_int(5).value_or(0) != 0;
      row.start_line = st.get_int(6).value_or(0);
      row.end_line = st.get_int(7).value_or(0);
      by_path[st.text_or(0)].push_back(std::move(row));
    }
    return by_path;
  };
  std::map<std::string, std::vector<StoredRow>> stored = co_await pool.with(std::move(read));

  // The drafts of each path, in draft order; a path can gather several
  // files' drafts (two files of one name in different folders).
  std::map<std::string, std::vector<std::size_t>> at_path;
  for (std::size_t i = 0; i < drafts.size(); ++i) at_path[drafts[i].source_path].push_back(i);

  // Only the paths whose rows differ are replaced; a path whose rows are
  // already what this run would write keeps them.
  std::vector<std::string> paths;
  std::vector<char> changed(drafts.size(), 0);
  for (const auto& [path, indexes] : at_path) {
    auto it = stored.find(path);
    static const std::vector<StoredRow> kNone;
    if (rows_match(it == stored.end() ? kNone : it->second, drafts, indexes, key.has_value())) continue;
    paths.push_back(path);
    for (std::size_t i : indexes) changed[i] = 1;
  }
  for (const auto& [path, rows] : stored)
    if (!at_path.contains(path)) paths.push_back(path);
  const auto total = static_cast<std::int64_t>(drafts.size());
  if (paths.empty()) co_return total;

  std::vector<ChunkDraft> renewed;
  renewed.reserve(static_cast<std::size_t>(std::count(changed.begin(), changed.end(), 1)));
  for (std::size_t i = 0; i < drafts.size(); ++i)
    if (changed[i]) renewed.push_back(std::move(drafts[i]));
  std::vector<DraftVector> vectors = co_await draft_vectors(key, pool, project_id, source, renewed);
  auto write = [&](sql::Connection& db) {
    return write_replacement(app, db, project_id, source, paths, renewed, vectors);
  };
  co_await pool.with(std::move(write));
  co_return total;
}

}  // namespace quenza

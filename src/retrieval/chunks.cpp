#include "retrieval/chunks.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "db/sqlite.hpp"
#include "retrieval/embeddings.hpp"
#include "shell/app.hpp"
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
        "SELECT source, source_path, heading, content, embedding_json\n"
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
                          std::string_view text, std::int64_t& next_index) {
  for (std::string_view window : char_windows(text)) {
    out.push_back(ChunkDraft{std::string(source), std::string(source_path), std::string(heading),
                             std::string(window), content_hash(window), next_index++});
  }
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<ChunkDraft> chunk_markdown(std::string_view source, std::string_view source_path,
                                       std::string_view text) {
  std::vector<ChunkDraft> out;
  std::string heading(after_last_slash(source_path));
  std::string buffer;
  std::size_t buffer_chars = 0;
  std::int64_t next_index = 0;
  auto emit = [&] {
    std::string_view trimmed = text::trim(buffer);
    // A buffer of white space only stays, and counts toward the next test.
    if (trimmed.empty()) return;
    append_window_drafts(out, source, source_path, heading, trimmed, next_index);
    buffer.clear();
    buffer_chars = 0;
  };
  for (std::string_view line : split_lines(text)) {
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
    buffer_chars += text::char_count(line) + 1;
    if (buffer_chars >= kWindowChars) emit();
  }
  emit();
  return out;
}

std::int64_t count_project_chunks(sql::Connection& db, const std::string& project_id,
                                  std::optional<std::string_view> source) {
  try {
    auto st = source ? db.prepare("SELECT COUNT(*) FROM rag_chunks WHERE project_id = $1 AND source = $2")
                     : db.prepare("SELECT COUNT(*) FROM rag_chunks WHERE project_id = $1");
    st.bind(1, project_id);
    if (source) st.bind(2, *source);
    return st.step() ? st.get_int(0).value_or(0) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

std::int64_t project_chunk_changes(sql::Connection& db, const std::string& project_id) {
  auto st = db.prepare("SELECT serial FROM rag_chunk_changes WHERE project_id = $1");
  st.bind(1, project_id);
  return st.step() ? st.get_int(0).value_or(0) : 0;
}

Task<std::int64_t> insert_chunk_drafts(App& app, std::string project_id,
                                       std::vector<ChunkDraft> drafts, bool embed) {
  DbPool pool = co_await get_pool(app);
  std::optional<std::string> key;
  if (embed) key = co_await openai_key(app);
  std::int64_t stored = 0;
  for (std::size_t first = 0; first < drafts.size(); first += kEmbedBatch) {
    std::size_t last = std::min(drafts.size(), first + kEmbedBatch);
    std::vector<Embedding> vectors;
    if (key) {
      std::vector<std::string> texts;
      texts.reserve(last - first);
      for (std::size_t i = first; i < last; ++i)
        texts.push_back(drafts[i].heading + "\n" + drafts[i].content);
      std::optional<std::string> failure;
      try {
        std::string batch_key = *key;
        vectors = co_await embed_texts(std::move(batch_key), std::move(texts));
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (failure) {
        log::get("quenza_lib::commands::rag")
            ->warn("Embedding batch failed, storing lexical-only: {}", *failure);
        vectors.clear();
      }
    }
    auto insert = [&, first, last](sql::Connection& db) {
      auto st = db.prepare(
          "INSERT INTO rag_chunks (id, project_id, source, source_path, chunk_index, heading, "
          "content, content_hash, embedding_json, updated_at) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)");
      for (std::size_t i = first; i < last; ++i) {
        const ChunkDraft& d = drafts[i];
        std::size_t in_batch = i - first;
        std::optional<std::string> vector_text;
        if (in_batch < vectors.size() && !vectors[in_batch].empty())
          vector_text = embedding_json(vectors[in_batch]);
        st.reset();
        st.bind_all(uuid_v4(), project_id, d.source, d.source_path, d.chunk_index, d.heading,
                    d.content, d.content_hash, vector_text, rfc3339_now());
        st.run();
        ++stored;
      }
    };
    co_await pool.with(std::move(insert));
  }
  co_return stored;
}

Task<std::int64_t> upsert_chunks(App& app, std::string project_id, std::string source,
                                 std::vector<ChunkDraft> drafts, bool embed) {
  DbPool pool = co_await get_pool(app);
  auto remove = [&project_id, &source](sql::Connection& db) {
    db.prepare("DELETE FROM rag_chunks WHERE project_id = $1 AND source = $2")
        .bind_all(project_id, source)
        .run();
  };
  co_await pool.with(std::move(remove));
  co_return co_await insert_chunk_drafts(app, std::move(project_id), std::move(drafts), embed);
}

}  // namespace quenza

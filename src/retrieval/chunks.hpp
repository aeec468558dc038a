#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

// One stored chunk of a project's retrieval index, as read for scoring. A
// NULL or unreadable text column reads as empty; an unreadable embedding as
// none.
struct RagChunkRow {
  std::string source;
  std::string source_path;
  std::string heading;
  std::string content;
  std::optional<std::string> embedding_json;
  // The lines of its file the chunk spans (from 1); 0 when not known (rows
  // indexed before lines were kept).
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
};

// Every row of the project in insertion order (so ties between equal scores
// are broken the same way every time). Throws Error with the database's
// text when the query fails.
Task<std::vector<RagChunkRow>> fetch_project_chunks(DbPool pool, std::string project_id);

// One chunk before it is stored.
struct ChunkDraft {
  std::string source;
  std::string source_path;
  std::string heading;
  std::string content;
  std::string content_hash;
  std::int64_t chunk_index = 0;
  // The lines of its file the chunk spans (from 1), 0 when not known.
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
};

// Windows of 1200 characters over a non-empty text, each starting 200
// characters before the end of the previous one; the last ends at the end.
std::vector<std::string_view> char_windows(std::string_view text);

// Appends one draft per window of `text` to `out`, numbering from `next_index`.
// `text_lines` holds the file's line number of each line of `text`, so each
// draft knows the lines it spans; without it they are not known.
void append_window_drafts(std::vector<ChunkDraft>& out, std::string_view source,
                          std::string_view source_path, std::string_view heading,
                          std::string_view text, std::int64_t& next_index,
                          std::span<const std::int64_t> text_lines = {});

// The line numbers of `trimmed`'s lines, given those of `whole`, of which
// it is a trimmed view.
std::vector<std::int64_t> lines_after_trim(std::string_view whole, std::string_view trimmed,
                                           std::span<const std::int64_t> lines);

// Cuts a Markdown text at its heading lines and into windows; the heading
// starts as the path's last component. Never fails.
std::vector<ChunkDraft> chunk_markdown(std::string_view source, std::string_view source_path,
                                       std::string_view text);

// Stores the drafts as new rows of the project in one transaction. With
// `embed` set and an OpenAI key configured, each draft takes the vector of
// a stored row of the same source and path made from the same heading and
// content, and the rest are embedded 16 at a time before the transaction
// opens (a failed batch is stored without vectors). Returns the rows
// stored; throws Error with the pool's or the database's text, nothing
// stored then.
Task<std::int64_t> insert_chunk_drafts(App& app, std::string project_id,
                                       std::vector<ChunkDraft> drafts, bool embed);

// As `insert_chunk_drafts`, deleting in the same transaction the project's
// rows of `source` at each of `paths`: a reader sees the old rows or the
// new ones. Returns the rows inserted.
Task<std::int64_t> replace_chunk_paths(App& app, std::string project_id, std::string source,
                                       std::vector<std::string> paths, std::vector<ChunkDraft> drafts,
                                       bool embed);

// Replaces all of the project's rows of one source with the drafts: only
// the paths whose stored rows differ from their drafts (or that have no
// drafts any more) are replaced, in one transaction, and their unchanged
// texts keep their vectors; a path whose rows are already the drafts'
// keeps them, and sends nothing to the endpoint. Returns the drafts'
// count, the rows the source holds from this run.
Task<std::int64_t> upsert_chunks(App& app, std::string project_id, std::string source,
                                 std::vector<ChunkDraft> drafts, bool embed);

// Number of the project's rows (of one source when given); 0 when the
// count fails.
std::int64_t count_project_chunks(sql::Connection& db, const std::string& project_id,
                                  std::optional<std::string_view> source = std::nullopt);

// How many times the project's rows were written (inserted, deleted or
// changed, by any statement): the same count means the same rows. 0 for a
// project never written. Throws Error with the database's text.
std::int64_t project_chunk_changes(sql::Connection& db, const std::string& project_id);

}  // namespace quenza

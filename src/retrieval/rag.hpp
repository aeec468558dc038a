#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "db/pool.hpp"
#include "retrieval/chunks.hpp"
#include "retrieval/ranking.hpp"
#include "util/json.hpp"
#include "util/keyed_lock.hpp"
#include "util/runtime.hpp"
#include "util/walk.hpp"

namespace quenza {

class App;

// Per project: the recently imported file names, newest first, at most 20.
struct RecentImportsState {
  struct Entry {
    std::string name;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mutex;
  std::map<std::string, std::vector<Entry>> by_project;
};

}  // namespace quenza

namespace quenza {

// Puts the names at the front of the project's recent-imports list (file-name
// component only, each once, at most 20 kept). Does nothing for an empty list
// or when the state is not registered.
void record_recent_imports(App& app, const std::string& project_id,
                           const std::vector<std::string>& names);

// ---- path helpers ------------------------------------------------------------

// The last component of a path (trailing '/' and "." components ignored),
// invalid UTF-8 replaced by U+FFFD; the whole path when it has none ("",
// "/", a path ending in "..").
std::string path_basename(std::string_view path);

// A file's path relative to `root` as text with every '\\' turned into '/',
// or the whole path (separators unchanged) when it does not lie under the
// root.
std::string source_path_under(const std::filesystem::path& file, const std::filesystem::path& root);

// The source file named by an import note ("> Imported from PDF: `x.pdf`")
// on one of the first 12 lines of `content`, else `source_path`.
std::string citation_source_path(std::string_view source_path, std::string_view content);

// ---- the knowledge chunk index -------------------------------------------------

// The walk of retrieval: tool and build folders (.git, node_modules, target,
// dist, build, .next, __pycache__) left out, the root's own name included,
// no depth limit.
std::vector<WalkEntry> walk_skipping_ignored(const std::filesystem::path& root);
void walk_skipping_ignored(const std::filesystem::path& root,
                           const std::function<bool(const WalkEntry&)>& visit);

// The Markdown files (extension exactly "md" or "markdown"; links followed)
// under a folder, in walk order, outside repositories nested in it; none when
// the folder is missing.
std::vector<std::filesystem::path> collect_md_files(const std::filesystem::path& folder);

// Replaces the project's "memory" rows with the chunks of its memory
// folder's Markdown files, under the rebuild lock. Returns the rows stored;
// throws Error with the pool's or the database's text. Leaves the answer
// cache alone.
Task<std::int64_t> index_project_memory_rag(App& app, std::string project_id);

// The project's folder in the knowledge repository clone `root`: the
// trimmed folder text joined to the root when it is relative, holds no "..",
// exists, stays under the root through links and is no repository nested in
// it; the root itself for a blank folder or "."; none otherwise (also when
// the root is missing).
std::optional<std::filesystem::path> company_kb_dir(const std::filesystem::path& root,
                                                    std::string_view folder);

// Replaces the project's "company_kb" rows with the chunks of its folder in
// the organisation's knowledge repository clone, when it has one to index
// (otherwise 0 and the rows stay).
Task<std::int64_t> index_company_kb_rag(App& app, std::string project_id);

// One rebuild of a project's index at a time: the public steps take it
// (never their inner parts), and so may other callers that rebuild.
Task<KeyedLock::Guard> lock_project_rebuild(std::string project_id);

// Rebuilds the project's index (memory, company knowledge, code; a failed
// step counts 0 and is logged) and empties its answer cache. The result is
// the status record {chunkCount, projectChunks, companyKbChunks, codeChunks,
// message}; throws Error only when the database cannot be reached.
Task<Json> reindex_project_rag(App& app, std::string project_id);

// When the project has no rows, one rebuild of its index under the rebuild
// lock (skipped when another rebuild filled it meanwhile; a failed rebuild
// is dropped). Throws Error with the database's text when a read fails.
Task<void> build_project_chunks_if_none(App& app, DbPool pool, std::string project_id);

// ---- freshly imported files ------------------------------------------------------

// True for one plain file name: not empty, ".", "..", and without '/' or
// NUL.
bool is_plain_file_name(std::string_view name);

// Up to three of the project's just-imported files (the first three names of
// `recent_or_latest_paths`, the latest paths as the project's ranking index
// holds them), read from its memory folder and quoted whole up
// to 12,000 characters each under the "Freshly imported files" heading, with
// one citation per file read. Empty when nothing was read; never fails.
Task<RagRetrieval> load_forced_recent_context(App& app, std::string project_id);

// The module's commands, for the dispatcher.
CommandList rag_commands();

}  // namespace quenza

#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/chunks.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

// Importance of a source file by its root-relative path ('/' separators):
// higher is more central. Key files, words such as "controller" or "api",
// a src/ folder count up; tests, generated code and depth count down.
std::int32_t hot_path_score(std::string_view path);

// Whether a line starts a declaration (`is_symbol_boundary_line`).
using SymbolLineTest = std::function<bool(std::string_view line)>;

// The source and configuration files under `root` worth indexing, most
// important first, at most 300; none when the root is missing.
std::vector<std::filesystem::path> collect_code_files(const std::filesystem::path& root);

// Cuts a source file into blocks at its symbol lines and each block into
// windows; a file without any block text falls back to `chunk_markdown`.
std::vector<ChunkDraft> chunk_code_file(std::string_view source_path, std::string_view text,
                                        const SymbolLineTest& is_symbol_line);

// Source path → content hash of the text indexed last time.
struct CodeRagManifest {
  std::map<std::string, std::string> files;
};

// "code-rag-manifest.json" of the memory folder; empty when it is missing or
// not exactly the expected form.
CodeRagManifest load_code_rag_manifest(const std::filesystem::path& memory_dir);
// Replaces it (through a temporary file); failures are ignored.
void save_code_rag_manifest(const std::filesystem::path& memory_dir, const CodeRagManifest& manifest);

// Code indexed while the declaration test was a stand-in that held for no
// line was cut by windows only. Once per data directory, at start-up, every
// stored hash is blanked so the next index cuts each file again with the real
// test; the paths stay, so the rows of files that vanished meanwhile are still
// removed. A marker file in the data directory keeps it from running again.
Task<void> recut_code_manifests_once(App& app);

// The payload of "analysis-progress-<projectId>".
struct AnalysisProgress {
  std::string step;
  std::uint32_t progress = 0;
  std::uint32_t total = 0;
  std::string message;
};
Json to_json(const AnalysisProgress& progress);

// Brings the project's "code" rows up to date with its local folder, file by
// file: only files whose text changed since the manifest are chunked and
// embedded again. Returns the project's code rows afterwards; throws Error
// with the pool's or the database's text (the manifest then stays, so the
// next run repairs).
Task<std::int64_t> index_project_code_rag(App& app, std::string project_id);

}  // namespace quenza

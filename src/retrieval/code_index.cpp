/*
 * Keeps a project's code chunks in step with the files on disk. A run loads the manifest, which
 * maps source paths to content hashes, from the project's memory folder, collects the best-scored
 * files under the root and cuts those whose hash differs into chunks at their declaration lines.
 * The rows of changed and vanished paths are then swapped for the new chunks, and the new manifest
 * is saved last. A file whose hash matches is not checked against the database, so code that
 * deletes or invalidates code rows must also empty or blank the manifest.
 */
#include "retrieval/code_index.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "db/sqlite.hpp"
#include "db/with_pool.hpp"
#include "knowledge/knowledge.hpp"
#include "retrieval/rag.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"
#include "util/code_line.hpp"
#include "util/file.hpp"
#include "util/root_guard.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

// Applied after sorting by score. A file pushed past this rank by better-scored ones drops out of
// the new manifest, so it counts as removed and its rows are deleted.
constexpr std::size_t kMaxCodeFiles = 300;
// Limit passed to each file read. Hash and chunks both come from the text that read returned, so
// an edit beyond the cut does not count as a change.
constexpr std::size_t kMaxCodeChars = 60000;
constexpr std::size_t kHeadingLineChars = 80;
constexpr const char* kManifestName = "code-rag-manifest.json";
// Written once every manifest of code cut before the real declaration test
// was in place has been blanked.
constexpr const char* kRecutMarker = "code-index-recut";

constexpr std::array<std::string_view, 16> kKeyFiles = {
    "package.json", "Cargo.toml",    "requirements.txt",   "pom.xml",
    "build.gradle", "go.mod",        "Gemfile",            "composer.json",
    "README.md",    "readme.md",     "ARCHITECTURE.md",    "docker-compose.yml",
    "Dockerfile",   ".env.example",  "application.yml",    "application.properties"};

constexpr std::array<std::string_view, 26> kSourceExtensions = {
    "rs", "ts",    "tsx",  "js",   "jsx",  "py",   "java", "kt",   "go",
    "rb", "cs",    "cpp",  "c",    "h",    "swift", "dart", "vue", "svelte",
    "json", "yaml", "yml", "toml", "md",   "sql",  "xml",  "gradle"};

constexpr std::array<std::string_view, 23> kHotWords = {
    "controller", "resource", "endpoint", "router",     "routes", "handler", "service", "facade",
    "api",        "client",   "gateway",  "main",       "app",    "index",   "entity",  "model",
    "repository", "dao",      "manager",  "processor",  "worker", "job",     "config"};

// Both sides are lowered because the lists hold mixed-case names such as "Cargo.toml".
template <std::size_t N>
bool contains_ascii_ci(const std::array<std::string_view, N>& list, std::string_view item) {
  std::string lower = text::ascii_lower(item);
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view entry) { return text::ascii_lower(entry) == lower; });
}

bool is_key_file(std::string_view name) { return contains_ascii_ci(kKeyFiles, name); }

bool is_code_file(std::string_view name) {
  // The name becomes part of a manifest key, and JSON text has to be UTF-8.
  if (!text::is_valid_utf8(name)) return false;
  // Tested before the extension: "Dockerfile" has none, and the "example" of ".env.example" is not
  // in the extension list.
  if (is_key_file(name)) return true;
  auto dot = name.rfind('.');
  // A dot in first place starts a hidden file's name, not an extension, so ".json" is refused
  // while "a.json" passes.
  if (dot == std::string_view::npos || dot == 0) return false;
  return contains_ascii_ci(kSourceExtensions, name.substr(dot + 1));
}

std::string_view file_name_part(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void emit_progress(App& app, const std::string& project_id, AnalysisProgress progress) {
  // A window that cannot be told does not stop the index.
  best_effort("Sending the code index's progress",
              [&] { app.emit("analysis-progress-" + project_id, to_json(progress)); });
}

// What step 6 of the run found: the new manifest and the changed files.
struct CodeScan {
  // Holds the files kept in this run, changed or not. A path of the old manifest that is missing
  // here is treated as removed.
  CodeRagManifest manifest;
  std::vector<std::pair<std::string, std::string>> changed;  // source path, kept text
};

CodeScan scan_code_files(const fs::path& root, const CodeRagManifest& old) {
  CodeScan scan;
  const fs::path real_root = real_root_of(root);
  for (const fs::path& file : collect_code_files(root)) {
    auto read = read_utf8_prefix_in(file, real_root, kMaxCodeChars);
    // An unreadable or blank file gets no manifest entry, so rows it had from an earlier run are
    // deleted. Once it can be read again with text in it, it counts as changed.
    if (!read || read->blank) continue;
    std::string path = source_path_under(file, root);
    std::string hash = content_hash(read->text);
    auto before = old.files.find(path);
    bool unchanged = before != old.files.end() && before->second == hash;
    // The comparison has to come before this line, which moves `hash` away; `path` is only copied
    // as the key here and moved below.
    scan.manifest.files[path] = std::move(hash);
    if (!unchanged) scan.changed.emplace_back(std::move(path), std::move(read->text));
  }
  return scan;
}

}  // namespace

// Ranks a path for the file cap; higher is kept first. For example "src/api/user_controller.rs"
// gets 40 for "controller", 40 for "api" and 15 for "src/", less 2 for its slashes: 93. A plain
// "README.md" at the root gets 200.
std::int32_t hot_path_score(std::string_view path) {
  std::string lower = text::to_lower(path);
  // A view into `lower`, which must stay alive and unchanged while `name` is used.
  std::string_view name = file_name_part(lower);
  std::int32_t score = is_key_file(file_name_part(path)) ? 200 : 0;
  // A word counts once however often it occurs, and also inside a longer word: "mapper" scores for
  // "app".
  for (std::string_view word : kHotWords)
    if (name.find(word) != std::string_view::npos || lower.find(word) != std::string::npos) score += 40;
  // The second test catches a top-level "src", as a relative path has no leading slash.
  if (lower.find("/src/") != std::string::npos || lower.starts_with("src/")) score += 15;
  if (lower.find("/test/") != std::string::npos || lower.find("/tests/") != std::string::npos ||
      lower.find("__tests__") != std::string::npos)
    score -= 30;
  if (lower.find("/generated/") != std::string::npos || lower.find("/target/") != std::string::npos)
    score -= 50;
  // One point off per folder level, so of two otherwise equal paths the shallower one wins.
  score -= static_cast<std::int32_t>(std::count(path.begin(), path.end(), '/'));
  return score;
}

std::vector<fs::path> collect_code_files(const fs::path& root) {
  std::vector<std::pair<fs::path, std::string>> found;  // file, relative path
  if (!path_exists(root)) return {};
  const fs::path real_root = real_root_of(root);
  walk_skipping_ignored(root, [&](const WalkEntry& e) {
    if (!e.ok() || e.type == WalkEntry::Type::Directory) return true;
    if (!is_code_file(last_path_component(e.path.native())) || !is_readable_file_in(e, real_root)) return true;
    found.emplace_back(e.path, source_path_under(e.path, root));
    return true;
  });
  // Indexes are sorted instead of the paths themselves, and only the files that make the cap are
  // moved out.
  std::vector<std::pair<std::int32_t, std::size_t>> order;  // score, index
  order.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) order.emplace_back(hot_path_score(found[i].second), i);
  // Equal scores fall back to the relative path, so the choice does not depend on the walk's
  // order. Otherwise files near the cap could drop in and out between runs, each time losing or
  // regaining their rows.
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return found[a.second].second < found[b.second].second;
  });
  std::vector<fs::path> out;
  for (std::size_t i = 0; i < order.size() && out.size() < kMaxCodeFiles; ++i)
    out.push_back(std::move(found[order[i].second].first));
  return out;
}

std::vector<ChunkDraft> chunk_code_file(std::string_view source_path, std::string_view text,
                                        const SymbolLineTest& is_symbol_line) {
  std::vector<std::string_view> lines = text::split_lines(text);
  if (lines.empty()) return {};
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (is_symbol_line(lines[i])) starts.push_back(i);
  std::vector<ChunkDraft> out;
  std::int64_t next_index = 0;
  for (std::size_t b = 0; b < starts.size(); ++b) {
    std::size_t first = starts[b];
    std::size_t end = b + 1 < starts.size() ? starts[b + 1] : lines.size();
    std::string block;
    for (std::size_t i = first; i < end; ++i) {
      if (i > first) block.push_back('\n');
      block.append(lines[i]);
    }
    std::string_view first_line = text::trim(lines[first]);
    // The opening block need not start with a declaration, hence the test; it is then named by its
    // line range. `first` counts from 0 and `end` is exclusive, so first 0 and end 3 give "L1-L3".
    std::string heading =
        is_symbol_line(first_line)
            ? fmt::format("{} :: {}", source_path, text::take_chars(first_line, kHeadingLineChars))
            : fmt::format("{}:L{}-L{}", source_path, first + 1, end);
    // A view into `block`, so `block` must not change until the drafts, which hold strings of
    // their own, are made.
    std::string_view trimmed = text::trim(block);
    if (trimmed.empty()) continue;
    std::vector<std::int64_t> numbers;
    for (std::size_t i = first; i < end; ++i) numbers.push_back(static_cast<std::int64_t>(i) + 1);
    append_window_drafts(out, "code", source_path, heading, trimmed, next_index,
                         lines_after_trim(block, trimmed, numbers));
  }
  // Reached when each block trimmed to nothing.
  if (out.empty()) return chunk_markdown("code", source_path, text);
  return out;
}

// A missing, malformed or oddly shaped manifest reads as empty. Each file found then counts as
// changed, and no path counts as removed.
CodeRagManifest load_code_rag_manifest(const fs::path& memory_dir) {
  auto read = read_utf8_prefix_in(memory_dir / kManifestName, real_root_of(memory_dir));
  if (!read) return {};
  Json parsed = Json::parse(read->text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  auto files = parsed.find("files");
  if (files == parsed.end() || !files->is_object()) return {};
  CodeRagManifest manifest;
  for (auto it = files->begin(); it != files->end(); ++it) {
    // One bad entry discards the whole manifest instead of leaving a partial one.
    if (!it.value().is_string()) return {};
    manifest.files[it.key()] = it.value().get<std::string>();
  }
  return manifest;
}

// Failures to create the folder or write the file are ignored. The previous manifest then stays in
// force, and the next run indexes the same files again, replacing their rows.
void save_code_rag_manifest(const fs::path& memory_dir, const CodeRagManifest& manifest) {
  Json files = Json::object();
  for (const auto& [path, hash] : manifest.files) files[path] = hash;
  Json document = Json::object();
  document["files"] = std::move(files);
  // The replace handler keeps invalid UTF-8 from throwing here.
  std::string bytes = document.dump(2, ' ', false, Json::error_handler_t::replace);
  std::error_code ec;
  fs::create_directories(memory_dir, ec);
  (void)write_file_atomic(memory_dir / kManifestName, bytes);
}

// Only blanks the stored hashes; the files are cut again when their project is next indexed. The
// marker is written after the manifests, so a run cut short starts over, and blanking twice does
// no harm.
Task<void> recut_code_manifests_once(App& app) {
  const fs::path marker = app.data_dir() / kRecutMarker;
  auto done_before = [marker] { return path_exists(marker); };
  if (co_await run_blocking(std::move(done_before))) co_return;
  auto read_ids = [](sql::Connection& db) {
    std::vector<std::string> ids;
    auto st = db.prepare("SELECT DISTINCT project_id FROM rag_chunks WHERE source = 'code' ORDER BY project_id");
    while (st.step()) ids.push_back(st.get_text(0).value_or(""));
    return ids;
  };
  // Tried again at the next start: nothing was changed yet.
  auto reading = with_pool(app, std::move(read_ids));
  std::optional<std::vector<std::string>> ids = co_await best_effort(
      log::get("quenza_lib::commands::rag"), "Code index re-cut skipped", std::move(reading), spdlog::level::warn);
  if (!ids) co_return;
  std::vector<fs::path> folders;
  for (std::string& id : *ids) {
    fs::path memory = co_await get_project_memory_dir(app, std::move(id));
    folders.push_back(std::move(memory));
  }
  auto blank = [folders = std::move(folders), marker] {
    for (const fs::path& memory : folders) {
      CodeRagManifest manifest = load_code_rag_manifest(memory);
      if (manifest.files.empty()) continue;
      // The paths stay, so a file deleted in the meantime is still noticed as removed. An emptied
      // hash differs from a computed one, so the files still there count as changed.
      for (auto& entry : manifest.files) entry.second.clear();
      save_code_rag_manifest(memory, manifest);
    }
    (void)write_file_atomic(marker, "1");
  };
  co_await run_blocking(std::move(blank));
}

Json to_json(const AnalysisProgress& progress) {
  Json out = Json::object();
  out["step"] = progress.step;
  out["progress"] = progress.progress;
  out["total"] = progress.total;
  out["message"] = progress.message;
  return out;
}

// Returns how many code rows the project holds afterwards, not how many were inserted. It is 0
// without a usable path or when the count fails. An error while storing the chunks is passed on to
// the caller.
Task<std::int64_t> index_project_code_rag(App& app, std::string project_id) {
  DbPool pool = co_await get_pool(app);
  // Capturing by reference is fine here: `project_id` lives in the coroutine's frame, and the
  // query is awaited before the function goes on.
  auto read_path = [&project_id](sql::Connection& db) -> std::optional<std::string> {
    auto st = db.prepare("SELECT local_path FROM projects WHERE id = $1");
    st.bind(1, project_id);
    if (!st.step()) return std::nullopt;
    return st.get_text(0);
  };
  std::optional<std::string> local_path = co_await pool.with(std::move(read_path));

  // An unknown project and one without a path both end here, and lose their code rows.
  if (!local_path || text::is_blank(*local_path)) {
    auto remove = [&project_id](sql::Connection& db) {
      db.prepare("DELETE FROM rag_chunks WHERE project_id = $1 AND source = 'code'").bind_all(project_id).run();
    };
    co_await pool.with(std::move(remove));
    // Emptied with the rows: otherwise a path set again later would find the
    // old hashes unchanged and those files would never get rows.
    fs::path memory = co_await get_project_memory_dir(app, project_id);
    auto clear = [memory] { save_code_rag_manifest(memory, {}); };
    co_await run_blocking(std::move(clear));
    co_return 0;
  }

  fs::path root = *local_path;
  auto root_exists = [root] { return path_exists(root); };
  // A folder that is not there, unlike a blank path, leaves rows and manifest as they are,
  // although 0 is returned.
  if (!co_await run_blocking(std::move(root_exists))) co_return 0;

  fs::path memory = co_await get_project_memory_dir(app, project_id);
  auto scan_work = [memory, root] {
    CodeRagManifest old = load_code_rag_manifest(memory);
    CodeScan scan = scan_code_files(root, old);
    std::vector<std::string> removed;
    for (const auto& [path, hash] : old.files)
      if (!scan.manifest.files.contains(path)) removed.push_back(path);
    return std::pair{std::move(scan), std::move(removed)};
  };
  auto scanned = co_await run_blocking(std::move(scan_work));
  CodeScan& scan = scanned.first;
  std::vector<std::string>& removed = scanned.second;

  const std::size_t n = scan.changed.size();
  const auto total = static_cast<std::uint32_t>(std::max<std::size_t>(n, 1));
  const std::size_t entries = scan.manifest.files.size();
  // The test guards the unsigned subtraction. With 300 entries and 12 changed files, 288 are
  // unchanged.
  const std::size_t unchanged = entries > n ? entries - n : 0;
  std::int64_t inserted = 0;
  std::vector<ChunkDraft> drafts;
  if (n > 0) {
    const SymbolLineTest is_symbol = is_symbol_boundary_line;
    for (std::size_t i = 1; i <= n; ++i) {
      // Reports the first, each 20th and the last file: for 45 files, numbers 1, 20, 40 and 45.
      if (i == 1 || i % 20 == 0 || i == n) {
        AnalysisProgress progress{"indexing", static_cast<std::uint32_t>(i), total,
                                  fmt::format("Incremental code index {}/{} changed ({} unchanged)\u2026", i, n,
                                              unchanged)};
        emit_progress(app, project_id, std::move(progress));
      }
      const auto& file = scan.changed[i - 1];
      auto chunks = chunk_code_file(file.first, file.second, is_symbol);
      drafts.insert(drafts.end(), std::make_move_iterator(chunks.begin()),
                    std::make_move_iterator(chunks.end()));
    }
  }
  if (n > 0 || !removed.empty()) {
    // The rows of the removed and changed files and their new rows change
    // in one transaction.
    std::vector<std::string> paths = removed;
    // Changed paths are listed too, so their old rows go as the new ones come; for a new file
    // there is nothing to delete.
    for (const auto& file : scan.changed) paths.push_back(file.first);
    std::string source = "code";
    inserted = co_await replace_chunk_paths(app, project_id, std::move(source), std::move(paths), std::move(drafts),
                                            true);
  }

  // Must follow the storing of the rows. Saved earlier, a failed transaction would leave hashes
  // for chunks that were not written, and later runs would skip those files.
  auto save = [memory, manifest = scan.manifest] { save_code_rag_manifest(memory, manifest); };
  co_await run_blocking(std::move(save));

  if (n > 0 || !removed.empty()) {
    log::get("quenza_lib::commands::rag")
        ->info("Incremental code RAG: {} changed, {} removed, {} inserted chunk(s)", n, removed.size(), inserted);
  } else {
    // No progress was sent above in this case, so a single 1 of 1 tells the window that the run is
    // done.
    AnalysisProgress progress{"indexing", 1, 1, fmt::format("Code index up to date ({} files unchanged).", entries)};
    emit_progress(app, project_id, std::move(progress));
  }

  auto count = [&project_id](sql::Connection& db) { return count_project_chunks(db, project_id, "code"); };
  auto counting = pool.with(std::move(count));
  // The rows are stored by now, so a failed count yields 0 instead of failing the run.
  std::optional<std::int64_t> counted = co_await best_effort("Counting the code chunks", std::move(counting));
  co_return counted.value_or(0);
}

}  // namespace quenza

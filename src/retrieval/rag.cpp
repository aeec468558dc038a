#include "retrieval/rag.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "db/sqlite.hpp"
#include "knowledge/knowledge.hpp"
#include "retrieval/code_index.hpp"
#include "retrieval/qa_cache.hpp"
#include "retrieval/rank_index.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "retrieval/chunks.hpp"
#include "retrieval/recent.hpp"
#include "shell/app.hpp"
#include "util/file.hpp"
#include "util/memory.hpp"
#include "util/nested_repo.hpp"
#include "util/root_guard.hpp"
#include "util/text.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRecentImportsKept = 20;
constexpr std::size_t kImportNoteLines = 12;

const WalkOptions& ignored_walk_options() {
  static const WalkOptions options{
      {".git", "node_modules", "target", "dist", "build", ".next", "__pycache__"}, std::nullopt, true};
  return options;
}

// The text after the file name's last '.', none for a name whose only '.'
// is its first character.
std::optional<std::string_view> extension_of(const fs::path& path) {
  std::string_view name = last_path_component(path.native());
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Chunks of every readable, non-blank Markdown file under `folder`, with the
// source path that `source_path_of(file, text)` gives.
template <class SourcePath>
std::vector<ChunkDraft> chunk_md_folder(const fs::path& folder, std::string_view source,
                                        SourcePath source_path_of) {
  std::vector<ChunkDraft> drafts;
  const fs::path real_root = real_root_of(folder);
  for (const fs::path& file : collect_md_files(folder)) {
    auto read = read_utf8_prefix_in(file, real_root);
    if (!read || read->blank) continue;
    std::string path = source_path_of(file, read->text);
    auto chunks = chunk_markdown(source, path, read->text);
    drafts.insert(drafts.end(), std::make_move_iterator(chunks.begin()),
                  std::make_move_iterator(chunks.end()));
  }
  return drafts;
}

}  // namespace

void record_recent_imports(App& app, const std::string& project_id,
                           const std::vector<std::string>& names) {
  if (names.empty()) return;
  auto* state = app.try_state<RecentImportsState>();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  auto& list = state->by_project[project_id];
  // One time for the whole call, so its last path is the newest.
  const auto now = recent_imports_now();
  // Cut to its length after every name, so a large import costs in
  // proportion to its names: a name pushed out never comes back but by
  // being named again, which puts it first.
  for (const std::string& raw : names) {
    std::string name = path_basename(raw);
    std::erase_if(list, [&](const RecentImportsState::Entry& e) { return e.name == name; });
    list.insert(list.begin(), RecentImportsState::Entry{name, now});
    if (list.size() > kRecentImportsKept) list.resize(kRecentImportsKept);
  }
}

std::string source_path_under(const fs::path& file, const fs::path& root) {
  auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  // A trailing separator of the root is an empty last component.
  bool under = root_end == root.end() || (std::next(root_end) == root.end() && root_end->empty());
  if (!under) return path_text(file);
  fs::path rel;
  for (; file_it != file.end(); ++file_it) rel /= *file_it;
  std::string out = path_text(rel);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string path_basename(std::string_view path) {
  std::string_view last = last_path_component(path);
  return text::to_valid_utf8(last.empty() ? path : last);
}

std::string citation_source_path(std::string_view source_path, std::string_view content) {
  std::size_t start = 0;
  for (std::size_t line_no = 0; line_no < kImportNoteLines && start < content.size(); ++line_no) {
    std::size_t end = content.find('\n', start);
    std::string_view line =
        content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? content.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    while (!line.empty() && line.front() == '>') line.remove_prefix(1);
    line = text::trim(line);
    if (text::ascii_lower(line).find("imported from") == std::string::npos) continue;
    auto open = line.find('`');
    if (open == std::string_view::npos) continue;
    auto close = line.find('`', open + 1);
    if (close == std::string_view::npos) continue;
    std::string_view named = text::trim(line.substr(open + 1, close - open - 1));
    if (!named.empty()) return std::string(named);
  }
  return std::string(source_path);
}

void walk_skipping_ignored(const fs::path& root, const std::function<bool(const WalkEntry&)>& visit) {
  walk_tree(root, ignored_walk_options(), visit);
}

std::vector<WalkEntry> walk_skipping_ignored(const fs::path& root) {
  return walk_tree(root, ignored_walk_options());
}

// A link counts only when its target, fully resolved, is a file inside the
// folder: a shared folder may hold notes.md -> ~/.ssh/id_ed25519.
std::vector<fs::path> collect_md_files(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!path_exists(folder)) return out;
  const fs::path real_root = real_root_of(folder);
  NestedRepoFilter nested(folder);
  walk_skipping_ignored(folder, [&](const WalkEntry& e) {
    if (!e.ok() || e.type == WalkEntry::Type::Directory) return true;
    auto ext = extension_of(e.path);
    if (ext && (*ext == "md" || *ext == "markdown") && is_readable_file_in(e, real_root) &&
        !nested.file_nested(e.path.lexically_relative(folder).generic_string()))
      out.push_back(e.path);
    return true;
  });
  return out;
}

namespace {

Task<std::int64_t> index_memory_step(App& app, std::string project_id) {
  fs::path folder = co_await get_project_memory_dir(app, project_id);
  auto work = [folder] {
    return chunk_md_folder(folder, "memory", [](const fs::path& file, const std::string& text) {
      std::string name = file.has_filename() ? path_text(file.filename()) : path_text(file);
      return citation_source_path(name, text);
    });
  };
  std::vector<ChunkDraft> drafts = co_await run_blocking(std::move(work));
  std::string source = "memory";
  co_return co_await upsert_chunks(app, std::move(project_id), std::move(source), std::move(drafts), true);
}

Json rag_status_json(std::int64_t total, std::int64_t memory, std::int64_t company, std::int64_t code,
                     std::string message) {
  Json out = Json::object();
  out["chunkCount"] = total;
  out["projectChunks"] = memory;
  out["companyKbChunks"] = company;
  out["codeChunks"] = code;
  out["message"] = std::move(message);
  return out;
}

}  // namespace

std::optional<fs::path> company_kb_dir(const fs::path& root, std::string_view folder) {
  std::string_view trimmed = text::trim(folder);
  if (!path_exists(root)) return std::nullopt;
  if (trimmed.empty() || trimmed == ".") return root;
  if (!is_relative_kb_folder(trimmed)) return std::nullopt;
  fs::path chosen = root / fs::path(std::string(trimmed));
  // The folder comes from stored metadata: it must stay inside the clone
  // even through links.
  if (!path_exists(chosen) || !resolves_inside(chosen, real_root_of(root))) return std::nullopt;
  // Without an organisation the clone holds the organisations' clones.
  std::string relative(trimmed);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  if (NestedRepoFilter(root).folder_nested(relative)) return std::nullopt;
  return chosen;
}

Task<std::int64_t> index_company_kb_rag(App& app, std::string project_id) {
  auto stored_folder = co_await project_kb_folder(app, project_id);
  if (!stored_folder) co_return 0;
  fs::path root = get_kb_repo_dir(app);
  std::string folder(text::trim(*stored_folder));
  std::string segment;
  if (auto org = active_org(app)) segment = text::to_lower(org->segment);
  auto choose = [root, folder, segment]() -> std::optional<fs::path> {
    if (!folder.empty() && folder != ".") return company_kb_dir(root, folder);
    static constexpr std::array<std::string_view, 5> kPersonal = {"", "personal", "business", "smb",
                                                                 "school"};
    if (std::find(kPersonal.begin(), kPersonal.end(), segment) != kPersonal.end()) return std::nullopt;
    return company_kb_dir(root, folder);
  };
  auto work = [choose, root]() -> std::optional<std::vector<ChunkDraft>> {
    std::optional<fs::path> chosen = choose();
    if (!chosen) return std::nullopt;
    return chunk_md_folder(*chosen, "company_kb", [&root](const fs::path& file, const std::string&) {
      return source_path_under(file, root);
    });
  };
  std::optional<std::vector<ChunkDraft>> drafts = co_await run_blocking(std::move(work));
  if (!drafts) co_return 0;
  std::string source = "company_kb";
  co_return co_await upsert_chunks(app, std::move(project_id), std::move(source), std::move(*drafts),
                                   true);
}

Task<KeyedLock::Guard> lock_project_rebuild(std::string project_id) {
  // Never destroyed: a rebuild may still hold it while the process exits.
  static auto* rebuilds = new KeyedLock();
  co_return co_await rebuilds->lock(std::move(project_id));
}

Task<std::int64_t> index_project_memory_rag(App& app, std::string project_id) {
  std::int64_t stored = 0;
  {
    auto guard = co_await lock_project_rebuild(project_id);
    stored = co_await index_memory_step(app, project_id);
  }
  // A kept ranking index follows the new rows now, not at the next
  // question; outside the rebuild's lock, which a question's build takes
  // inside the index's.
  co_await refresh_rank_index(app, std::move(project_id), false);
  co_return stored;
}

namespace {

// The rebuild of `reindex_project_rag`, for a caller that holds the lock.
Task<Json> reindex_locked(App& app, std::string project_id) {
  auto logger = log::get("quenza_lib::commands::rag");
  // A failed step counts 0; what it changed before failing stays.
  auto memory_step = index_memory_step(app, project_id);
  const std::int64_t memory =
      (co_await best_effort(logger, "RAG memory step failed", std::move(memory_step), spdlog::level::warn))
          .value_or(0);
  auto company_step = index_company_kb_rag(app, project_id);
  const std::int64_t company =
      (co_await best_effort(logger, "RAG company KB step failed", std::move(company_step), spdlog::level::warn))
          .value_or(0);
  auto code_step = index_project_code_rag(app, project_id);
  const std::int64_t code =
      (co_await best_effort(logger, "RAG code step failed", std::move(code_step), spdlog::level::warn)).value_or(0);

  DbPool pool = co_await get_pool(app);
  auto count = [&project_id](sql::Connection& db) { return count_project_chunks(db, project_id); };
  auto counting = pool.with(std::move(count));
  // An unreadable count reads as none.
  const std::int64_t total = (co_await best_effort("Counting the project's chunks", std::move(counting))).value_or(0);
  // The fingerprint already keeps answers of the old index from being served.
  auto invalidating = invalidate_qa_cache_for_project(app, project_id);
  co_await best_effort("Clearing the project's cached answers", std::move(invalidating));
  co_return rag_status_json(total, memory, company, code,
                            fmt::format("RAG index ready: {} memory, {} company KB, {} code chunk(s).", memory,
                                        company, code));
}

}  // namespace

Task<Json> reindex_project_rag(App& app, std::string project_id) {
  Json status;
  {
    auto guard = co_await lock_project_rebuild(project_id);
    status = co_await reindex_locked(app, project_id);
  }
  // The ranking index is built or brought up to date as the rebuild
  // finishes, so the next question finds it ready; outside the rebuild's
  // lock, which a question's build takes inside the index's.
  co_await refresh_rank_index(app, std::move(project_id), true);
  return_free_memory();
  co_return status;
}

Task<void> build_project_chunks_if_none(App& app, DbPool pool, std::string project_id) {
  auto has_rows = [&project_id](sql::Connection& db) {
    auto st = db.prepare("SELECT 1 FROM rag_chunks WHERE project_id = $1 LIMIT 1");
    st.bind(1, project_id);
    return st.step();
  };
  if (co_await pool.with(has_rows)) co_return;
  // Two first questions at once: the second finds the rows the first built
  // once it holds the lock.
  auto guard = co_await lock_project_rebuild(project_id);
  if (co_await pool.with(has_rows)) co_return;
  // A failed rebuild leaves the project without rows: no context.
  auto rebuilding = reindex_locked(app, std::move(project_id));
  co_await best_effort("Building the project's chunks", std::move(rebuilding));
}

namespace {

constexpr std::size_t kFreshFiles = 3;
constexpr std::size_t kFreshChars = 12000;
constexpr std::string_view kFreshHeader =
    "# Freshly imported files (verbatim \xE2\x80\x94 quote from these for extract/copy)\n\n";

// The file of a recent name in the memory folder: the name itself, its stem
// with ".md", else the first listed file that matches either ignoring ASCII
// case or contains the stem.
std::optional<fs::path> find_fresh_file(const fs::path& folder, const fs::path& real_root, const std::string& base) {
  auto dot = base.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
  std::string stem_md = stem + ".md";
  for (const std::string& direct : {base, stem_md}) {
    fs::path candidate = folder / direct;
    if (is_readable_file_in(candidate, real_root)) return candidate;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path& path = it->path();
    if (!is_readable_file_in(path, real_root)) continue;
    const std::string name = path.filename().native();
    if (!text::is_valid_utf8(name)) continue;
    if (text::iequals(name, base) || text::iequals(name, stem_md) || name.find(stem) != std::string::npos)
      return path;
  }
  return std::nullopt;
}

struct FreshFile {
  std::string citation_path;
  std::string excerpt;
};

std::vector<FreshFile> read_fresh_files(const fs::path& folder, const std::vector<std::string>& names) {
  std::vector<FreshFile> out;
  if (!path_exists(folder)) return out;
  const fs::path real_root = real_root_of(folder);
  for (std::size_t i = 0; i < names.size() && i < kFreshFiles; ++i) {
    std::string base = path_basename(names[i]);
    // Names also come from stored paths: only a plain file name is looked
    // up, so nothing outside the memory folder is read.
    if (!is_plain_file_name(base)) continue;
    std::optional<fs::path> file = find_fresh_file(folder, real_root, base);
    if (!file) continue;
    std::optional<TextPrefix> read = read_utf8_prefix_in(*file, real_root, kFreshChars);
    if (!read || read->blank) continue;
    const std::string file_name = file->filename().native();
    std::string label = text::is_valid_utf8(file_name) ? file_name : base;
    out.push_back({citation_source_path(label, read->text), std::move(read->text)});
  }
  return out;
}

// The recent imports, else the latest indexed files as the project's
// ranking index read them with its rows: the query itself walks every row
// of a large project, and a chat turn has the index at hand.
Task<std::shared_ptr<const ProjectRankIndex>> kept_rank_index(App& app, std::string project_id) {
  DbPool pool = co_await get_pool(app);
  co_return co_await project_rank_index(app, pool, std::move(project_id), false);
}

Task<std::vector<std::string>> fresh_file_names(App& app, std::string project_id) {
  // Without the index the latest files are read directly.
  auto finding = kept_rank_index(app, project_id);
  std::shared_ptr<const ProjectRankIndex> index =
      (co_await best_effort("Finding the ranking index for the latest files", std::move(finding))).value_or(nullptr);
  co_return co_await recent_or_latest_paths(app, std::move(project_id), index ? index->latest_paths() : nullptr);
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

namespace {

Task<RagRetrieval> read_forced_recent_context(App& app, std::string project_id) {
  RagRetrieval out;
  auto id = project_id;
  std::vector<std::string> names = co_await fresh_file_names(app, std::move(id));
  if (names.empty()) co_return out;
  fs::path folder = co_await get_project_memory_dir(app, std::move(project_id));
  auto read = [folder, names] { return read_fresh_files(folder, names); };
  std::vector<FreshFile> files = co_await run_blocking(std::move(read));
  if (files.empty()) co_return out;
  out.context = kFreshHeader;
  for (FreshFile& f : files) {
    out.context += fmt::format("## {}\n\n{}\n\n---\n\n", f.citation_path, f.excerpt);
    out.citations.push_back({"memory", std::move(f.citation_path), "Fresh import", 99.0});
  }
  co_return out;
}

}  // namespace

Task<RagRetrieval> load_forced_recent_context(App& app, std::string project_id) {
  // The fresh files only add to the question's context; without them it is
  // answered from the index.
  auto reading = read_forced_recent_context(app, std::move(project_id));
  std::optional<RagRetrieval> out = co_await best_effort("Reading the freshly imported files", std::move(reading));
  co_return out ? std::move(*out) : RagRetrieval{};
}

namespace {

Task<Json> get_rag_status_command(App& app, const Args& args) {
  std::string project_id = args.text("projectId");
  DbPool pool = co_await get_pool(app);
  co_await check_project_known(app, project_id);
  auto read = [&project_id](sql::Connection& db) {
    return std::array<std::int64_t, 3>{count_project_chunks(db, project_id, "memory"),
                                       count_project_chunks(db, project_id, "company_kb"),
                                       count_project_chunks(db, project_id, "code")};
  };
  auto counting = pool.with(std::move(read));
  // Unreadable counts read as none.
  const std::array<std::int64_t, 3> counts =
      (co_await best_effort("Counting the project's chunks by source", std::move(counting)))
          .value_or(std::array<std::int64_t, 3>{});
  std::int64_t total = counts[0] + counts[1] + counts[2];
  std::string message = total > 0 ? fmt::format("{} chunk(s) indexed ({} memory, {} company KB, {} code).", total,
                                                counts[0], counts[1], counts[2])
                                  : std::string("No RAG chunks yet. Run analysis or reindex.");
  co_return rag_status_json(total, counts[0], counts[1], counts[2], std::move(message));
}

Task<Json> reindex_rag_command(App& app, const Args& args) {
  std::string project_id = args.text("projectId");
  co_await check_project_known(app, project_id);
  co_return co_await reindex_project_rag(app, std::move(project_id));
}

}  // namespace

CommandList rag_commands() {
  return {
      {"get_rag_status", {arg::text("projectId")}, get_rag_status_command},
      {"reindex_rag", {arg::text("projectId")}, reindex_rag_command},
  };
}

}  // namespace quenza

// The repository analysis from the project's record to its generated
// knowledge: source, scan, code map, documents, index, publish.
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "analysis/analysis.hpp"
#include "analysis/confluence.hpp"
#include "analysis/pipeline.hpp"
#include "db/pool.hpp"
#include "db/with_pool.hpp"
#include "kb/kb.hpp"
#include "knowledge/file_index.hpp"
#include "knowledge/knowledge.hpp"
#include "retrieval/rag.hpp"
#include "shell/app.hpp"
#include "sources/code_map.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "workspace/project_status.hpp"

namespace quenza::analysis {

namespace fs = std::filesystem;

namespace {

// Has the same value as kRunnerLog in runner.cpp, so the lines of the pipeline and of the model
// runner appear under one logger name.
constexpr const char* kPipelineLog = "quenza_lib::commands::analysis";
constexpr std::size_t kExcerptChars = 6000;
constexpr std::size_t kPageChars = 15000;

// One row of the projects table. Both locations have passed through counted(), so a present value
// is never blank and callers need only test for presence.
struct ProjectSource {
  std::string type;
  std::optional<std::string> local_path;
  std::optional<std::string> url;
};

// Turns a blank column into nullopt, so that the choice between path and URL falls through to the
// other one instead of picking an empty text. A value that is not blank comes back as it was,
// untrimmed.
std::optional<std::string> counted(std::optional<std::string> value) {
  if (!value || text::is_blank(*value)) return std::nullopt;
  return value;
}

// The job reports a missing row as nullopt and the Error is thrown here, after the pool has
// finished with it. A NULL type reads as "git_local", which choose_route has no case for, so the
// form of the source then decides the route.
Task<ProjectSource> load_project_source(App& app, std::string project_id) {
  DbPool pool = co_await get_pool(app);
  auto job = [project_id = std::move(project_id)](sql::Connection& db) -> std::optional<ProjectSource> {
    auto st = db.prepare("SELECT local_path, url, type FROM projects WHERE id = ?1");
    st.bind_all(project_id);
    if (!st.step()) return std::nullopt;
    ProjectSource source;
    source.local_path = counted(st.get_text(0));
    source.url = counted(st.get_text(1));
    source.type = st.get_text(2).value_or("git_local");
    return source;
  };
  auto source = co_await pool.with(std::move(job));
  if (!source) throw Error("Project not found in database");
  co_return std::move(*source);
}

// The host of an address, lower-cased ("" when it has none).
std::string url_host(std::string_view address) {
  auto scheme = address.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = address.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find(':'));
  return text::ascii_lower(rest);
}

bool is_git_hosting_host(std::string_view host) {
  for (std::string_view service : {"github.com", "gitlab.com", "bitbucket.org"}) {
    if (host == service) return true;
    if (host.size() > service.size() && host.ends_with(service) && host[host.size() - service.size() - 1] == '.')
      return true;
  }
  return false;
}

enum class Route { Git, Confluence, Local };

// The first matching test wins, so their order is the rule. "git_remote" is Git whatever the
// source looks like, and a web address on a hosting service is Git even for a project typed
// "confluence". Other web addresses go to Confluence, and what remains is taken as a local folder.
Route choose_route(const std::string& type, const std::string& source) {
  if (type == "git_remote") return Route::Git;
  if (source.starts_with("http") &&
      (source.find(".git") != std::string::npos || is_git_hosting_host(url_host(source))))
    return Route::Git;
  if (type == "confluence") return Route::Confluence;
  if (source.starts_with("http://") || source.starts_with("https://")) return Route::Confluence;
  return Route::Local;
}

Task<void> set_local_path(App& app, std::string project_id, std::string path) {
  auto job = [project_id = std::move(project_id), path = std::move(path)](sql::Connection& db) {
    db.prepare("UPDATE projects SET local_path = ?1, last_analyzed_at = ?2 WHERE id = ?3")
        .bind_all(path, rfc3339_now(), project_id)
        .run();
  };
  // The analysis result stands without its bookkeeping row.
  auto recording = with_pool(app, std::move(job));
  co_await best_effort(log::get(kPipelineLog), "Recording the working copy's path", std::move(recording));
}

// Tests presence only, not content; one missing document is enough to have the whole set generated
// again.
bool all_docs_exist(const fs::path& memory_dir) {
  for (const KnowledgeDoc& doc : kKnowledgeDocs)
    if (!path_exists(memory_dir / std::string(doc.file_name))) return false;
  return true;
}

// The steps from the first status change on; a failure here turns the
// status to "error" in the caller.
Task<void> run_analysis(App& app, const std::string& project_id, const ProjectSource& project,
                        const std::string& source, const fs::path& working_copy, const fs::path& memory_dir) {
  auto logger = log::get(kPipelineLog);
  std::string tree;
  std::string key_files;
  // Stays empty on the Confluence route. No code map is made then, map_unchanged stays false, and
  // the documents are generated on every such run.
  std::optional<fs::path> code_root;
  switch (choose_route(project.type, source)) {
    case Route::Git: {
      std::string id = project_id;
      std::string address = source;
      fs::path copy = working_copy;
      // Must finish before the scan, which reads the folder this call fills. A failure here is not
      // softened: it leaves run_analysis and ends the analysis.
      co_await clone_git_repository(app, std::move(id), std::move(address), std::move(copy));
      std::string path_text = text::to_valid_utf8(working_copy.string());
      co_await set_local_path(app, project_id, std::move(path_text));
      emit_progress(app, project_id, "scanning", 0, 5, "Scanning cloned repository files...");
      auto scan_job = [folder = working_copy.string()] { return scan_repository(folder); };
      RepositoryScan scan = co_await run_blocking(std::move(scan_job));
      tree = std::move(scan.tree);
      key_files = std::move(scan.key_files);
      code_root = working_copy;
      emit_progress(app, project_id, "reading", 1, 5, "Reading configuration and documentation files...");
      break;
    }
    case Route::Confluence: {
      emit_progress(app, project_id, "reading", 1, 5, fmt::format("Fetching page content from {}...", source));
      std::string page = source;
      auto fetching = fetch_confluence_content(app, std::move(page));
      // A failed fetch does not end the run. The error becomes a value, and its text goes into the
      // content below, so the model is told why the page is absent.
      Expected<std::string> fetched = co_await attempt(std::move(fetching));
      std::string content;
      if (fetched) {
        content = std::move(*fetched);
      } else {
        std::string failure = fetched.error().what();
        logger->warn("Failed to fetch direct Confluence content: {}, passing URL to Claude directly", failure);
        content = fmt::format(
            "URL: {}\nNote: Direct HTTP fetch returned {}. Please analyze based on the URL or available space info.",
            source, failure);
      }
      tree = fmt::format("\U0001F4C1 Confluence Page: {}", source);
      // Takes the same "### <name>" block form that the scan gives its key files, so the prompt
      // builder gets one format from every route. A page of 20,000 characters loses its last
      // 5,000.
      key_files = fmt::format("### {}\n```\n{}\n```\n", source, text::take_chars(content, kPageChars));
      break;
    }
    case Route::Local: {
      emit_progress(app, project_id, "scanning", 0, 5, "Scanning local repository files...");
      auto scan_job = [folder = source] { return scan_repository(folder); };
      RepositoryScan scan = co_await run_blocking(std::move(scan_job));
      tree = std::move(scan.tree);
      key_files = std::move(scan.key_files);
      code_root = fs::path(source);
      emit_progress(app, project_id, "reading", 1, 5, "Reading configuration and documentation files...");
      break;
    }
  }

  std::error_code ec;
  // An existing folder is no error here. The call has to come before the code map and the
  // documents, which are both written into this folder.
  fs::create_directories(memory_dir, ec);
  if (ec) throw Error(os_error_text(ec));

  std::string excerpt;
  // Both flags stay false when there is no code root or the extraction fails, which leads to full
  // generation with an empty excerpt.
  bool map_unchanged = false;
  bool map_written = false;
  if (code_root) {
    emit_progress(app, project_id, "reading", 1, 5, "Extracting code map (symbols & APIs)...");
    auto map_job = [memory_dir, root = *code_root] {
      // The exception is caught inside the job, so a failed extraction comes back as an ordinary
      // result and costs only the map.
      return attempt([&] { return write_code_map(memory_dir, root); });
    };
    Expected<WriteCodeMapResult> outcome = co_await run_blocking(std::move(map_job));
    if (!outcome) {
      logger->warn("Code map extract failed: {}", outcome.error().what());
      emit_progress(app, project_id, "reading", 1, 5, "Code map skipped \u2014 continuing with tree + configs.");
    } else {
      auto& result = *outcome;
      const CodeMap& map = result.map;
      std::string message;
      if (result.unchanged)
        message = fmt::format("Code map unchanged ({} files, {} symbols).", map.files_scanned, map.symbols.size());
      else if (result.written)
        message = fmt::format("Wrote code-map.md ({} files, {} symbols, {} APIs).", map.files_scanned,
                              map.symbols.size(), map.apis.size());
      else
        message = fmt::format("Code map ready ({} files, {} symbols).", map.files_scanned, map.symbols.size());
      emit_progress(app, project_id, "reading", 1, 5, std::move(message));
      excerpt = map.prompt_excerpt(kExcerptChars);
      map_unchanged = result.unchanged;
      map_written = result.written;
    }
  }

  // Both tests are needed: an unchanged map says nothing about a document that was deleted or
  // never written. Reuse skips only the generation; indexing and publishing still follow.
  if (map_unchanged && all_docs_exist(memory_dir)) {
    emit_progress(app, project_id, "analyzing", 7, 7, "Code unchanged \u2014 reusing existing memory docs (skipping LLM).");
  } else {
    std::string id = project_id;
    fs::path folder = memory_dir;
    auto generating = generate_knowledge_docs(app, std::move(id), std::move(folder), std::move(tree),
                                              std::move(key_files), std::move(excerpt));
    // Missing documents leave `complete` false: the next run regenerates them.
    std::optional<std::size_t> written =
        co_await best_effort(logger, "Writing the knowledge documents", std::move(generating));
    // An empty optional, left by a failure, compares unequal just as a count of 6 does; only 7 of
    // 7 counts as complete.
    bool complete = written == kKnowledgeDocs.size();
    // The fingerprint says "documents match this code": keep it only when
    // this run wrote all of them, or the next run would reuse stale or
    // missing documents for ever.
    if (!complete && (map_written || map_unchanged)) fs::remove(memory_dir / "code-map.hash", ec);
    // generate_knowledge_docs throws on a cancel, but best_effort swallows that, so the flag is
    // asked again here. This stands after the removal of the hash, so that a cancelled run drops
    // its fingerprint too.
    if (is_cancelled(app, project_id)) throw Error(kCancelledText);
  }
  if (is_cancelled(app, project_id)) throw Error(kCancelledText);

  emit_progress(app, project_id, "indexing", 4, 5, "Indexing knowledge base...");
  {
    std::string id = project_id;
    fs::path folder = memory_dir;
    // Not wrapped in best_effort, unlike the RAG reindex below: if this index fails, the whole
    // analysis fails.
    co_await index_knowledge_files(app, std::move(id), std::move(folder));
  }
  emit_progress(app, project_id, "indexing", 4, 6, "Building RAG retrieval index...");
  {
    std::string id = project_id;
    auto reindexing = reindex_project_rag(app, std::move(id));
    std::optional<Json> status =
        co_await best_effort(logger, "RAG reindex failed", std::move(reindexing), spdlog::level::warn);
    if (status) logger->info("RAG reindex: {}", status->value("message", std::string()));
  }
  {
    std::string id = project_id;
    std::string ready = "ready";
    // "ready" is written only once the indexing steps are over. Should the path update after it
    // throw, the caller replaces it with "error".
    co_await stamp_project_status(app, std::move(id), std::move(ready));
    std::string id2 = project_id;
    std::string path_text = text::to_valid_utf8(memory_dir.string());
    co_await update_project_memory_path(app, std::move(id2), std::move(path_text));
  }
}

}  // namespace

Task<void> execute_project_analysis(App& app, std::string project_id) {
  // Comes before the first suspension, as the later steps look the cancel state up by this project
  // id.
  register_analysis_cancel_flag(app, project_id);
  // The id is checked before any path is formed from it, and a project that
  // does not exist gets no memory folder.
  check_project_id(project_id);
  ProjectSource project;
  {
    std::string id = project_id;
    project = co_await load_project_source(app, std::move(id));
  }
  fs::path memory_dir;
  {
    std::string id = project_id;
    memory_dir = co_await get_project_memory_dir(app, std::move(id));
  }
  const fs::path working_copy = app.data_dir() / "projects" / project_id / "repo";
  std::string source;
  bool url_first = project.type == "git_remote" || project.type == "confluence";
  // A "git_remote" project keeps using its URL even after an earlier run recorded a local_path, so
  // it is pulled again rather than scanned as a plain folder. With neither value present the
  // source is "".
  const auto& first = url_first ? project.url : project.local_path;
  const auto& second = url_first ? project.local_path : project.url;
  source = first ? *first : second ? *second : std::string();

  emit_progress(app, project_id, "scanning", 0, 5, "Scanning project source...");
  {
    std::string id = project_id;
    std::string analyzing = "analyzing";
    // A failure up to and including this call goes straight to the caller and marks no error; from
    // run_analysis on, failures are recorded in the status.
    co_await stamp_project_status(app, std::move(id), std::move(analyzing));
  }

  auto logger = log::get(kPipelineLog);
  // The task takes its arguments by reference, so it has to be awaited while these locals are
  // alive.
  auto running = run_analysis(app, project_id, project, source, working_copy, memory_dir);
  // Held as a value because C++ allows no co_await inside a catch handler, and marking the project
  // needs one.
  Expected<void> ran = co_await attempt(std::move(running));
  if (!ran) {
    // A cancel is recognised by its text alone, so each place that throws it must use
    // kCancelledText unchanged.
    std::string failure = ran.error().what();
    // A cancelled analysis keeps the "ready" that the cancel wrote; any other
    // failure must not leave the project shown as analysing for ever.
    if (failure != kCancelledText) {
      logger->warn("The analysis of {} failed: {}", project_id, failure);
      // The run's own failure is what the caller sees.
      std::string id = project_id;
      std::string error = "error";
      auto marking = stamp_project_status(app, std::move(id), std::move(error));
      co_await best_effort(logger, "Marking the failed analysis", std::move(marking));
    }
    throw Error(failure);
  }

  emit_progress(app, project_id, "publishing", 5, 6, "Auto-publishing knowledge to company KB (if new or changed)...");
  // Publishing is optional: the analysis is done without it.
  std::string publishing = project_id;
  auto publish = try_auto_publish(app, std::move(publishing));
  // Two optionals are flattened into one: a publish that threw and one that returned no result
  // both end as nullopt.
  std::optional<KbPublishResult> published =
      (co_await best_effort(logger, "Publishing the analysis", std::move(publish))).value_or(std::nullopt);
  emit_progress(app, project_id, "publishing", 6, 6,
                published ? published->message
                          : std::string("Company KB not configured \u2014 local analysis only. Add repo URL in "
                                        "Settings to auto-share."));
  emit_progress(app, project_id, "done", 6, 6, "Analysis complete! Knowledge base is ready.");
  emit_done(app, project_id);
}

}  // namespace quenza::analysis

// Whether a colleague already published a project's documents to the team's
// repository (read from the local clone only), and the import of those
// documents into the project's memory instead of a full analysis.
#include <fmt/format.h>

#include "kb/import.hpp"
#include "knowledge/file_index.hpp"
#include "knowledge/knowledge.hpp"
#include "retrieval/rag.hpp"
#include "shell/app.hpp"
#include "shell/path_env.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"
#include "workspace/project_status.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

// The project's folder in the clone, or nothing when it would leave it.
std::optional<fs::path> checked_source(const fs::path& clone, const std::string& folder) {
  return best_effort("Finding the project's folder in the clone", [&] { return kb_folder_in_clone(clone, folder); });
}

// The clone brought up to date and indexed, under its lock; what the
// refresh says of the clone's own work.
Task<std::string> refresh_and_index(App& app, fs::path clone, std::string url) {
  std::string branch = co_await load_kb_branch(app);
  auto guard = co_await lock_kb_clone(app, clone);
  KbRefresh refresh = co_await refresh_kb_clone(app, std::move(url), branch, clone);
  if (!refresh.in_place) co_await clear_kb_index(app, clone);
  co_await index_kb_repo(app, clone);
  co_return refresh_text(refresh, branch);
}

}  // namespace

Task<bool> has_shared_kb_docs(App& app, std::string project_id) {
  // Another organisation's project has none for us.
  auto checking = check_project_org(app, project_id);
  if (!co_await best_effort("Checking the project's organisation", std::move(checking))) co_return false;
  auto folder = co_await project_kb_folder(app, project_id);
  if (!folder) {
    auto name = co_await project_name(app, project_id);
    folder = "projects/" + slugify_name(name ? *name : std::string("project"));
  }
  auto source = checked_source(get_kb_repo_dir(app), normalize_kb_folder_path(*folder));
  if (!source) co_return false;
  auto check = [path = *source] { return folder_has_marker_docs(path); };
  co_return co_await run_blocking(std::move(check));
}

Task<KbReuseStatus> get_kb_reuse_status(App& app, std::string project_id) {
  // The one failure: another organisation's project is not looked at.
  co_await check_project_org(app, project_id);
  KbReuseStatus status;
  std::string url_key = setting_key::knowledge_repo_url;
  status.configured = (co_await load_setting(app, std::move(url_key))).has_value();
  status.folder = co_await project_kb_folder(app, project_id);
  if (!status.folder) {
    auto name = co_await project_name(app, project_id);
    if (name) status.folder = "projects/" + slugify_name(*name);
  }
  if (status.folder) {
    auto source = checked_source(get_kb_repo_dir(app), normalize_kb_folder_path(*status.folder));
    if (source) {
      auto count = [path = *source] { return count_md_files(path); };
      status.file_count = co_await run_blocking(std::move(count));
    }
  }
  status.has_docs = status.file_count >= 1;
  if (!status.configured)
    status.message = "Configure a company knowledge Git repo in Settings to share analysis across the team.";
  else if (status.file_count == 0)
    status.message = fmt::format("No shared docs yet in `{}`. Analyze and publish so others can reuse them.",
                                 status.folder ? *status.folder : std::string("?"));
  else
    status.message = fmt::format(
        "Shared docs available in `{}` ({} file(s)). You can import instead of re-analyzing.",
        *status.folder, status.file_count);
  co_return status;
}

Task<KbPublishResult> import_kb_docs_to_project(App& app, std::string project_id) {
  KbProjectRepo repo = co_await open_project_kb(app, project_id);
  const fs::path& clone = repo.clone;
  std::string kept;
  if (const auto& url = repo.url) {
    // A failed sync does not stop the import: it works on what the clone holds.
    // Without a fresh copy the import uses the clone as it is.
    auto refreshing = refresh_and_index(app, clone, *url);
    kept = (co_await best_effort("Refreshing the clone before an import", std::move(refreshing))).value_or("");
  }
  std::string folder = co_await ensure_project_kb_folder(app, project_id);
  // The folder is page-settable metadata: it must stay inside the clone.
  fs::path source = kb_folder_in_clone(clone, normalize_kb_folder_path(folder));
  auto check = [source] { return folder_has_marker_docs(source); };
  if (!co_await run_blocking(std::move(check)))
    throw Error(fmt::format("No shared docs found in KB folder `{}`. Someone needs to analyze and publish first.",
                            folder) + (kept.empty() ? std::string() : " " + kept));
  fs::path memory_dir = co_await get_project_memory_dir(app, project_id);
  emit_kb_progress(app, "import", fmt::format("Importing shared docs from `{}` into local memory...", folder));
  auto copy = [source, memory_dir] { return copy_md_files(source, memory_dir); };
  std::uint64_t copied = co_await run_blocking(std::move(copy));
  {
    std::string id = project_id;
    fs::path dir = memory_dir;
    co_await index_knowledge_files(app, std::move(id), std::move(dir));
    std::string id2 = project_id;
    std::string ready = "ready";
    co_await stamp_project_status(app, std::move(id2), std::move(ready));
    std::string id3 = project_id;
    std::string path_text = text::to_valid_utf8(memory_dir.string());
    co_await update_project_memory_path(app, std::move(id3), std::move(path_text));
  }
  {
    // The documents are imported; the next rebuild picks them up.
    std::string id = project_id;
    auto indexing = reindex_project_rag(app, std::move(id));
    co_await best_effort("Indexing the imported documents", std::move(indexing));
  }
  KbPublishResult result;
  result.folder = folder;
  result.files_copied = copied;
  result.message =
      fmt::format("Imported {} file(s) from company KB (`{}`). Full analysis skipped.", copied, folder);
  if (!kept.empty()) result.message += " " + kept;
  co_return result;
}

}  // namespace quenza

// Whether a colleague already published a project's documents to the team's
// repository (read from the local clone only).
#include <fmt/format.h>

#include "kb/kb.hpp"
#include "shell/app.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

// The project's folder in the clone, or nothing when it would leave it.
std::optional<fs::path> checked_source(const fs::path& clone, const std::string& folder) {
  try {
    return kb_folder_in_clone(clone, folder);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Task<bool> has_shared_kb_docs(App& app, std::string project_id) {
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
  KbReuseStatus status;
  std::string url_key = "knowledge_repo_url";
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

}  // namespace quenza

// Where a project's company knowledge lies: the organisation's clone and the
// project's folder inside it.
#include "db/pool.hpp"
#include "db/with_pool.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"
#include "util/path.hpp"
#include "util/text.hpp"
#include "workspace/projects.hpp"

namespace quenza {

bool is_relative_kb_folder(std::string_view folder) {
  // Notes written into a ".git" folder would land in the clone's own files.
  return is_relative_inside(folder) && !has_path_component(folder, ".git");
}

// Only computes the path. If the data folder cannot be determined, the current directory stands
// in; without an active organisation the result is "knowledge-repo" itself, otherwise a subfolder
// of it.
std::filesystem::path get_kb_repo_dir(const App& app) {
  std::filesystem::path base =
      best_effort("Finding the data folder", [&] { return app.data_dir(); }).value_or(std::filesystem::path("."));
  base /= "knowledge-repo";
  if (auto org_id = active_org_id(app)) base /= org_path_segment(*org_id);
  return base;
}

// A failed read, a missing row, malformed metadata and an unusable folder all give nullopt, so the
// caller cannot tell these cases apart.
Task<std::optional<std::string>> project_kb_folder(App& app, std::string project_id) {
  auto read = [&project_id](sql::Connection& db) -> std::optional<std::string> {
    auto st = db.prepare("SELECT metadata FROM projects WHERE id = $1");
    st.bind(1, project_id);
    if (!st.step()) return std::nullopt;
    return st.get_text(0);
  };
  auto reading = with_pool(app, std::move(read));
  // The read yields an optional and best_effort adds a layer for failure; value_or folds both into
  // one.
  std::optional<std::string> stored =
      (co_await best_effort("Reading the project's metadata", std::move(reading))).value_or(std::nullopt);
  if (!stored) co_return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line must
  // catch before any lookup.
  SortedJson metadata = SortedJson::parse(*stored, nullptr, false);
  if (metadata.is_discarded() || !metadata.is_object()) co_return std::nullopt;
  auto it = metadata.find("kbFolderPath");
  if (it == metadata.end() || !it->is_string()) co_return std::nullopt;
  std::string folder = it->get<std::string>();
  // The stored value is checked at each read, so metadata naming a folder that
  // is_relative_kb_folder refuses counts as having none.
  if (text::is_blank(folder) || !is_relative_kb_folder(text::trim(folder))) co_return std::nullopt;
  co_return folder;
}

}  // namespace quenza

/*
 * Works out which folder holds a project's memory files. Both public lookups lease a pooled
 * connection and let resolve_with_db try the project's own row, then the default setting, then a
 * folder under the data directory. The single-project lookup tolerates a failing database and
 * creates the folder it picks on a leased connection, while the listing lets database errors reach
 * its caller and reports just the folders that already exist.
 */
#include "knowledge/knowledge.hpp"

#include <system_error>

#include "db/pool.hpp"
#include "shell/app.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/path.hpp"
#include "util/text.hpp"
#include "workspace/settings.hpp"

namespace quenza {

namespace fs = std::filesystem;

void check_project_id(std::string_view id) {
  if (!is_plain_path_name(id)) throw Error("Invalid project id");
}

namespace {

fs::path fallback_memory_dir(const fs::path& base, const std::string& id) {
  return base / "projects" / id / ".memory";
}

// A creation error is left for the caller's own file operations to meet.
void create_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
}

// Rules 2 to 4, on a leased connection. Every failure falls through.
fs::path resolve_with_db(sql::Connection& c, const std::string& id, const fs::path& data_dir) {
  // A missing row, a NULL and a blank value all give nullopt. A thrown error leaves best_effort's
  // result empty, and value_or folds that into the same nullopt, so one test covers every way of
  // having no folder.
  auto project_folder = [&]() -> std::optional<fs::path> {
    auto st = c.prepare("SELECT memory_path FROM projects WHERE id = ?1");
    st.bind(1, id);
    if (st.step()) {
      if (auto value = st.get_text(0)) {
        std::string trimmed(text::trim(*value));
        if (!trimmed.empty()) return fs::path(trimmed);
      }
    }
    return std::nullopt;
  };
  // An unreadable project row: the next rule decides.
  if (auto dir = best_effort("Reading the project's memory folder", project_folder).value_or(std::nullopt))
    return *dir;
  auto default_folder = [&]() -> std::optional<fs::path> {
    if (auto value = read_setting(c, setting_key::default_memory_path)) {
      std::string trimmed(text::trim(*value));
      // Unlike a project's own path, this base is shared, so the id keeps projects apart: " /notes
      // " and id "p1" give "/notes/p1/.memory".
      if (!trimmed.empty()) return fs::path(trimmed) / id / ".memory";
    }
    return std::nullopt;
  };
  // An unreadable setting: the fallback folder decides.
  if (auto dir = best_effort("Reading the default memory folder", default_folder).value_or(std::nullopt))
    return *dir;
  return fallback_memory_dir(data_dir.empty() ? fs::path(".") : data_dir, id);
}

}  // namespace

Task<fs::path> get_project_memory_dir(App& app, std::string project_id) {
  check_project_id(project_id);
  // No data directory: the fallback folder is relative to the working one.
  fs::path data_dir = best_effort("Finding the data directory", [&] { return app.data_dir(); }).value_or(fs::path());
  auto opening = get_pool(app);
  Expected<DbPool> pool = co_await attempt(std::move(opening));
  // Returns before any folder is created, so callers can't assume the path exists.
  if (!pool) co_return fallback_memory_dir(data_dir, project_id);
  // Holds its own copies of the id and data directory, and creates the folder within the same pool
  // job as the queries.
  auto resolve_and_create = [project_id, data_dir](sql::Connection& c) {
    fs::path resolved = resolve_with_db(c, project_id, data_dir);
    create_quietly(resolved);
    return resolved;
  };
  auto resolving = pool->with(std::move(resolve_and_create));
  Expected<fs::path> dir = co_await attempt(std::move(resolving));
  if (dir) co_return *dir;
  // No connection could be leased: rule 4 still yields a folder.
  fs::path fallback = fallback_memory_dir(data_dir.empty() ? fs::path(".") : data_dir, project_id);
  auto create_fallback = [fallback] { create_quietly(fallback); };
  co_await run_blocking(std::move(create_fallback));
  co_return fallback;
}

Task<std::vector<fs::path>> project_memory_dirs(App& app) {
  fs::path data_dir = app.data_dir();
  DbPool pool = co_await get_pool(app);
  auto work = [data_dir](sql::Connection& c) {
    std::vector<std::string> ids;
    auto st = c.prepare("SELECT id FROM projects ORDER BY id");
    // A NULL id or one that is no plain path name is skipped, so one bad row doesn't fail the
    // whole listing.
    while (st.step())
      if (auto id = st.get_text(0); id && is_plain_path_name(*id)) ids.push_back(*id);
    std::vector<fs::path> dirs;
    // Starts once the id query has been stepped to its end, because resolve_with_db prepares
    // statements on the same connection.
    for (const std::string& id : ids) {
      fs::path dir = resolve_with_db(c, id, data_dir);
      std::error_code ec;
      // With the error code, a folder that can't be examined counts as absent instead of throwing.
      if (fs::is_directory(dir, ec)) dirs.push_back(std::move(dir));
    }
    return dirs;
  };
  co_return co_await pool.with(std::move(work));
}

}  // namespace quenza

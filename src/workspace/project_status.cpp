/*
 * Runs two independent one-statement updates of a project's row as pool jobs, each job owning its
 * strings by move.
 */
#include "workspace/project_status.hpp"

#include "db/pool.hpp"
#include "shell/app.hpp"
#include "util/time.hpp"

namespace quenza {

Task<void> stamp_project_status(App& app, std::string project_id, std::string status) {
  DbPool pool = co_await get_pool(app);
  auto job = [project_id = std::move(project_id), status = std::move(status)](sql::Connection& db) {
    // The time is taken inside the job, so last_analyzed_at tells when the update ran, not when it
    // was asked for.
    db.prepare("UPDATE projects SET status = ?1, last_analyzed_at = ?2 WHERE id = ?3")
        .bind_all(status, rfc3339_now(), project_id)
        .run();
  };
  co_await pool.with(std::move(job));
}

Task<void> update_project_memory_path(App& app, std::string project_id, std::string memory_path) {
  DbPool pool = co_await get_pool(app);
  auto job = [project_id = std::move(project_id), path = std::move(memory_path)](sql::Connection& db) {
    db.prepare("UPDATE projects SET memory_path = ?1 WHERE id = ?2").bind_all(path, project_id).run();
  };
  co_await pool.with(std::move(job));
}

}  // namespace quenza

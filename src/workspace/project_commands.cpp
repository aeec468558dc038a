// The page's project commands. Unlike the bodies that other modules call, the
// commands that change one project refuse a project of another organisation
// while one is active.
#include "db/pool.hpp"
#include "workspace/projects.hpp"
#include "commands/registry.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "shell/app.hpp"

namespace quenza {

namespace {

// The single check behind the three public ones; missing_refused decides the answer for an id that
// no project has. The organisation is compared inside the pool job and the throw happens after it,
// back in the coroutine.
Task<void> check_project(App& app, const std::string& id, bool missing_refused) {
  auto active = active_org_id(app);
  DbPool pool = co_await get_pool(app);
  auto refuses = [&id, &active, missing_refused](sql::Connection& c) {
    auto st = c.prepare("SELECT org_id FROM projects WHERE id = ?1");
    st.bind_all(id);
    // Answered before the active organisation is looked at, so check_project_known refuses an
    // unknown id even when none is active.
    if (!st.step()) return missing_refused;
    if (!active) return false;
    // With "a" active, a row stored under "b" is refused, while "a", a blank text and NULL pass.
    // The comparison is exact, without trimming.
    auto stored = st.get_text(0);
    // A row without an organisation is adopted by the next listing.
    return stored && !text::is_blank(*stored) && *stored != *active;
  };
  bool refused = co_await pool.with(std::move(refuses));
  if (refused) throw Error("Project not found");
}

}  // namespace

Task<void> check_project_org(App& app, const std::string& id) { co_await check_project(app, id, false); }

Task<void> check_project_known(App& app, const std::string& id) { co_await check_project(app, id, true); }

Task<void> check_given_project(App& app, std::string_view id) {
  // An owned copy, made before the first wait, for check_project to refer to. The caller's own id
  // stays untrimmed.
  std::string trimmed(text::trim(id));
  if (trimmed.empty()) co_return;
  co_await check_project(app, trimmed, true);
}

namespace {

Task<Json> list_projects_command(App& app, const Args& args) {
  auto org_id = args.opt_text("orgId");
  co_return co_await list_projects(app, std::move(org_id));
}

Task<Json> add_project_command(App& app, const Args& args) {
  NewProject project = NewProject::from_json(args.record("project"));
  co_return co_await add_project(app, std::move(project));
}

Task<Json> delete_project_command(App& app, const Args& args) {
  std::string id = args.text("id");
  co_await get_pool(app);
  // The lenient check: deleting a project that is already gone passes here and ends without an
  // error.
  co_await check_project_org(app, id);
  co_await delete_project(app, std::move(id));
  co_return nullptr;
}

Task<Json> update_project_status_command(App& app, const Args& args) {
  std::string id = args.text("id");
  co_await get_pool(app);
  // The strict check is needed because an UPDATE for an unknown id changes no row and would look
  // like success.
  co_await check_project_known(app, id);
  auto status = args.text("status");
  co_await update_project_status(app, std::move(id), std::move(status));
  co_return nullptr;
}

Task<Json> update_project_kb_folder_command(App& app, const Args& args) {
  std::string id = args.text("projectId");
  co_await get_pool(app);
  co_await check_project_known(app, id);
  // An absent folder is a request of its own: it removes the stored one.
  auto folder = args.opt_text("kbFolderPath");
  co_await update_project_kb_folder(app, std::move(id), std::move(folder));
  co_return nullptr;
}

}  // namespace

// Each entry ties a command name to its arguments and its function; the names must match the keys
// the functions read, "id" for two of them but "projectId" for the folder command.
CommandList project_commands() {
  return {
      {"list_projects", {arg::opt_text("orgId")}, list_projects_command},
      {"add_project", {arg::record("project", "NewProject")}, add_project_command},
      {"delete_project", {arg::text("id")}, delete_project_command},
      {"update_project_status",
       {arg::text("id"), arg::text("status")},
       update_project_status_command},
      {"update_project_kb_folder",
       {arg::text("projectId"), arg::opt_text("kbFolderPath")},
       update_project_kb_folder_command},
  };
}

}  // namespace quenza

#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/runtime.hpp"
#include "util/json.hpp"
#include "commands/registry.hpp"

namespace quenza {

class App;

namespace sql {
class Statement;
}

// The signed-in organisation, held only in memory.
struct ActiveOrg {
  std::string org_id;
  std::string segment;
  std::string user_id;
  std::string role;
};

struct ActiveOrgState {
  std::mutex mutex;
  std::optional<ActiveOrg> org;
};

}  // namespace quenza

namespace quenza {

// Readers of the active organisation; nothing when none is set (and, for the
// id readers, when the field is blank).
std::optional<ActiveOrg> active_org(const App& app);
std::optional<std::string> active_org_id(const App& app);
std::optional<std::string> active_user_id(const App& app);

// Replaces the active organisation: every field trimmed of Unicode white
// space, segment and role lower-cased, segment "smb" when missing or blank.
// Errors: "org_id is required", "Active org state not initialized".
void set_active_org(App& app, std::string_view org_id, std::optional<std::string> segment,
                    std::optional<std::string> user_id, std::optional<std::string> role);
// Empties it (a missing state is no error).
void clear_active_org(App& app);

// ---- projects ----------------------------------------------------------------

// The argument of add_project; nothing is trimmed when it is read.
struct NewProject {
  std::string name;
  std::string type;
  std::optional<std::string> url;
  std::optional<std::string> local_path;
  std::optional<std::string> memory_path;
  std::optional<std::string> org_id;

  // From a JSON object already checked by the argument reader.
  static NewProject from_json(const Json& object);
};

// The columns row_to_project reads, in the order of the list statement.
inline constexpr std::string_view kProjectColumns =
    "id, name, type AS project_type, url, local_path, memory_path, status, last_analyzed_at, "
    "created_at, metadata, org_id";

// The eleven-key Project object of the current row (columns read by name; a
// missing or unreadable column takes its default). Never fails.
Json row_to_project(const sql::Statement& row);
// Steps through every remaining row: a JSON array of Project.
Json projects_from_rows(sql::Statement& rows);

// While an organisation is active, refuses (with "Project not found") a
// project that belongs to another one; a project without an organisation, and
// an id that no project has, pass. The check of every page command that names
// one project.
Task<void> check_project_org(App& app, const std::string& id);
// The same, and an id that no project has is refused too ("Project not
// found"): for the commands that would otherwise make a folder, rows or a
// chat turn for a project that does not exist.
Task<void> check_project_known(App& app, const std::string& id);
// check_project_known for an id as a command got it, trimmed as the
// commands trim it; a blank id passes, so that the command's own
// "projectId is required" answers it.
Task<void> check_given_project(App& app, std::string_view id);

// The project commands' bodies, also called by other modules. These do not
// check the project's organisation; the page's commands do.
Task<Json> list_projects(App& app, std::optional<std::string> org_id);
Task<Json> add_project(App& app, NewProject project);
Task<void> delete_project(App& app, std::string id);
Task<void> update_project_status(App& app, std::string id, std::string status);
// Sets (trimmed) or removes `kbFolderPath` in the project's metadata, in one
// immediate transaction. Refuses a folder that `is_relative_kb_folder`
// refuses (absolute, a ".." or ".git" component), and metadata that is JSON but not an object when a folder is
// given.
Task<void> update_project_kb_folder(App& app, std::string project_id,
                                    std::optional<std::string> folder);

// ---- the project's folder in the company knowledge repository ----------------

// True when the folder is relative (no leading '/' or '\\'), holds no NUL,
// no ".." component and no ".git" one in any case (split at '/' and '\\'):
// safe to join to the clone, and outside its git files.
bool is_relative_kb_folder(std::string_view folder);

// The active organisation's clone of the company knowledge repository:
// <data dir>/knowledge-repo/<org_path_segment(org id)>, or
// <data dir>/knowledge-repo without an organisation ("." for the data
// directory when it cannot be resolved). Never fails; the folder may not
// exist.
std::filesystem::path get_kb_repo_dir(const App& app);

// The `kbFolderPath` text of the project's metadata, untrimmed, when it is a
// non-blank text that `is_relative_kb_folder` accepts once trimmed (metadata
// also comes from older data and the repository, so the read checks again);
// nothing otherwise and on any database or parse error.
Task<std::optional<std::string>> project_kb_folder(App& app, std::string project_id);

// The organisation id as one folder name: every character other than an
// ASCII letter, digit or '-' becomes one '_'.
std::string org_path_segment(std::string_view org_id);

// The module's commands, for the dispatcher.
CommandList active_org_commands();
CommandList project_commands();

}  // namespace quenza

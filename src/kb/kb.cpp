/*
 * Settles which folder of the knowledge repository a project uses, gates the admin commands, and
 * exposes the module's operations to the dispatcher. Project lookups go through
 * read_project_column, which turns a failure into an empty value, so ensure_project_kb_folder can
 * still fall back to a default folder. A newly chosen folder is handed to update_project_kb_folder
 * before it is returned. The command handlers hold little logic: they read arguments, await one
 * operation and turn its result into JSON. Handlers that call check_kb_admin do so before anything
 * else, so a refusal leaves nothing half done.
 */
#include "kb/kb.hpp"

#include "kb/import.hpp"

#include "db/pool.hpp"
#include "db/with_pool.hpp"
#include "shell/app.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace {

// One text column of one row by id; nothing on any failure.
Task<std::optional<std::string>> read_project_column(App& app, std::string sql, std::string id) {
  // The closure owns both strings, so the read does not depend on this coroutine's parameters once
  // it is handed to with_pool.
  auto read = [sql = std::move(sql), id = std::move(id)](sql::Connection& db) -> std::optional<std::string> {
    auto st = db.prepare(sql);
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return st.get_text(0);
  };
  auto reading = with_pool(app, std::move(read));
  // Flattens two layers of emptiness: the outer one means the read failed, the inner one that no
  // row has this id. Callers see the same empty value for both.
  co_return (co_await best_effort("Reading a project's column", std::move(reading))).value_or(std::nullopt);
}

// The stored kbFolderPath as a non-blank text, unchecked: the callers join it
// through kb_folder_in_clone, which refuses what would leave the clone.
std::optional<std::string> stored_folder(const std::optional<std::string>& metadata) {
  if (!metadata) return std::nullopt;
  // With exceptions switched off, malformed metadata comes back as a discarded value and counts as
  // having no folder.
  SortedJson parsed = SortedJson::parse(*metadata, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto it = parsed.find("kbFolderPath");
  if (it == parsed.end() || !it->is_string()) return std::nullopt;
  std::string folder = it->get<std::string>();
  // An empty kbFolderPath counts as none, so a project holding "" is decided afresh on the next
  // call, while "." is found and reused.
  if (text::is_blank(folder)) return std::nullopt;
  return folder;
}

}  // namespace

// Only an absent setting gives "main"; a value that load_setting returns is passed on as it is.
Task<std::string> load_kb_branch(App& app) {
  std::string key = setting_key::knowledge_repo_branch;
  auto branch = co_await load_setting(app, std::move(key));
  co_return branch ? *branch : std::string("main");
}

Task<std::optional<std::string>> project_name(App& app, std::string project_id) {
  std::string sql = "SELECT name FROM projects WHERE id = $1";
  co_return co_await read_project_column(app, std::move(sql), std::move(project_id));
}

// Wrapping the text in an optional keeps "" a value of its own, distinct from passing no folder at
// all.
Task<void> update_project_kb_folder_raw(App& app, std::string project_id, std::string folder) {
  std::optional<std::string> value = std::move(folder);
  co_await update_project_kb_folder(app, std::move(project_id), std::move(value));
}

// Tries three sources in order: the stored folder, the root for a company knowledge project, then
// a folder named after the project. Only the last two write to the project.
Task<std::string> ensure_project_kb_folder(App& app, std::string project_id) {
  // Awaited for its failure alone: an error thrown here reaches the caller, whereas the
  // best-effort read below would swallow it and look like a project without metadata.
  DbPool pool = co_await get_pool(app);
  (void)pool;
  std::string sql = "SELECT metadata FROM projects WHERE id = $1";
  auto metadata = co_await read_project_column(app, std::move(sql), project_id);
  // Normalised only on the way out, the stored text staying as it was: "/docs/team/" is returned
  // as "docs/team".
  if (auto folder = stored_folder(metadata)) co_return normalize_kb_folder_path(*folder);
  // The flag is matched as raw text, so it counts only in compact form, without a space after the
  // colon.
  if (metadata && metadata->find("\"isCompanyKb\":true") != std::string::npos) {
    auto org = active_org(app);
    std::string segment = org ? text::to_lower(org->segment) : std::string();
    // Both values stand for the clone's root. Without an active organisation the segment is empty,
    // which gives ".".
    std::string folder =
        (segment == "personal" || segment == "business" || segment == "school" || segment == "smb")
            ? ""
            : ".";
    co_await update_project_kb_folder_raw(app, project_id, folder);
    co_return folder;
  }
  auto name = co_await project_name(app, project_id);
  // A project named "Q3 Plan" gets "projects/q3-plan"; one whose name cannot be read gets
  // "projects/project".
  std::string folder = "projects/" + slugify_name(name ? *name : std::string("project"));
  std::optional<std::string> value = folder;
  co_await update_project_kb_folder(app, std::move(project_id), std::move(value));
  co_return folder;
}

// Passes when there is no active organisation, in a personal one, or when the role is empty.
// Otherwise the role must match exactly: "teacher" passes, "member" throws.
void check_kb_admin(const App& app) {
  auto org = active_org(app);
  if (!org || org->segment == "personal" || org->role.empty()) return;
  if (org->role == "admin" || org->role == "teacher") return;
  throw Error("Admin role required");
}

namespace {

Task<Json> get_kb_sync_status_command(App& app, const Args&) {
  KbSyncStatus status = co_await get_kb_sync_status(app);
  co_return to_json(status);
}

Task<Json> list_kb_files_command(App& app, const Args& args) {
  auto prefix = args.opt_text("folderPrefix");
  Json files = co_await list_kb_files(app, std::move(prefix));
  // An empty list may just mean that nothing matches the prefix, so the clone is checked only
  // then, and the command fails if its folder is gone.
  if (files.empty() && co_await kb_clone_gone(app)) throw Error(std::string(kCloneMissing));
  co_return files;
}

Task<Json> read_kb_file_command(App& app, const Args& args) {
  auto path = args.text("relativePath");
  std::string content = co_await read_kb_file(app, std::move(path));
  co_return Json(std::move(content));
}

Task<Json> sync_knowledge_repo_command(App& app, const Args&) {
  check_kb_admin(app);
  KbSyncStatus status = co_await sync_knowledge_repo(app);
  co_return to_json(status);
}

Task<Json> clear_knowledge_repo_command(App& app, const Args&) {
  check_kb_admin(app);
  KbSyncStatus status = co_await clear_knowledge_repo(app);
  co_return to_json(status);
}

Task<Json> publish_memory_to_kb_command(App& app, const Args& args) {
  check_kb_admin(app);
  auto id = args.text("projectId");
  KbPublishResult result = co_await publish_project_memory_to_kb(app, std::move(id));
  // Reached only when the publish returned without throwing.
  emit_kb_sync_done(app);
  co_return to_json(result);
}

Task<Json> publish_note_to_kb_command(App& app, const Args& args) {
  auto id = args.text("projectId");
  auto title = args.text("title");
  auto type = args.text("noteType");
  auto content = args.text("content");
  // All four arguments are strings, so swapping two of them would still compile; keep the order of
  // the declaration.
  KbNotePublishResult result = co_await publish_note_to_kb(app, std::move(id), std::move(title),
                                                           std::move(type), std::move(content));
  co_return to_json(result);
}

Task<Json> delete_kb_files_command(App& app, const Args& args) {
  check_kb_admin(app);
  auto paths = args.text_list("relativePaths");
  KbDeleteResult result = co_await delete_kb_files(app, std::move(paths));
  co_return to_json(result);
}

Task<Json> import_kb_to_memory_command(App& app, const Args& args) {
  auto id = args.text("projectId");
  KbPublishResult result = co_await import_kb_docs_to_project(app, std::move(id));
  // Same event name and null payload as emit_kb_sync_done, so listeners cannot tell an import from
  // a publish.
  app.emit("kb-sync-done", Json(nullptr));
  co_return to_json(result);
}

Task<Json> get_kb_reuse_status_command(App& app, const Args& args) {
  auto id = args.text("projectId");
  KbReuseStatus status = co_await get_kb_reuse_status(app, std::move(id));
  co_return to_json(status);
}

Task<Json> ensure_company_kb_workspace_command(App& app, const Args&) {
  co_return co_await ensure_company_kb_workspace(app);
}

Task<Json> initialize_knowledge_base_command(App& app, const Args&) {
  KbSyncStatus status = co_await initialize_knowledge_base(app);
  co_return to_json(status);
}

}  // namespace

// Each entry pairs a command name with its declared arguments and handler. The argument names and
// kinds must agree with what the handler reads, such as the optional "folderPrefix" of
// list_kb_files.
CommandList kb_commands() {
  return {
      {"get_kb_reuse_status", {arg::text("projectId")}, get_kb_reuse_status_command},
      {"import_kb_to_memory", {arg::text("projectId")}, import_kb_to_memory_command},
      {"publish_note_to_kb",
       {arg::text("projectId"), arg::text("title"), arg::text("noteType"), arg::text("content")},
       publish_note_to_kb_command},
      {"publish_memory_to_kb", {arg::text("projectId")}, publish_memory_to_kb_command},
      {"delete_kb_files", {arg::text_list("relativePaths")}, delete_kb_files_command},
      {"read_kb_file", {arg::text("relativePath")}, read_kb_file_command},
      {"list_kb_files", {arg::opt_text("folderPrefix")}, list_kb_files_command},
      {"get_kb_sync_status", {}, get_kb_sync_status_command},
      {"clear_knowledge_repo", {}, clear_knowledge_repo_command},
      {"sync_knowledge_repo", {}, sync_knowledge_repo_command},
      {"ensure_company_kb_workspace", {}, ensure_company_kb_workspace_command},
      {"initialize_knowledge_base", {}, initialize_knowledge_base_command},
  };
}

}  // namespace quenza

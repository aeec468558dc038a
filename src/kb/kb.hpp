#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/registry.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"
#include "util/keyed_lock.hpp"
#include "util/nested_repo.hpp"
#include "util/runtime.hpp"
#include "workspace/settings.hpp"

namespace quenza {

class App;

// ---- paths, names and Markdown copy (paths.cpp) ----------------------------

// The one slug rule: ASCII letters lower-cased, ASCII digits kept, every
// other character a separator; the pieces joined by single '-'; "project"
// when nothing is left.
std::string slugify_name(std::string_view name);
// The key two repository addresses are compared by: trimmed, trailing '/'
// and ".git" removed, lower-cased.
std::string normalize_git_url(std::string_view url);
// A stored project folder: trimmed, '/' trimmed at both ends, "." for the
// root, '\\' turned into '/'.
std::string normalize_kb_folder_path(std::string_view folder);
// A repository-relative Markdown path the user asked to delete. Throws
// "Empty path", "Invalid KB path: {}", "Path traversal not allowed: {}" or
// "Only markdown files can be deleted: {}".
std::string normalize_kb_delete_path(std::string_view path);
// The text before the first '/'; the whole path without one.
std::string category_from_path(std::string_view relative_path);
// Whether the extension is exactly "md" or "markdown".
bool is_markdown_name(std::string_view name);
// Whether the folder holds shared documents: project-overview.md or
// architecture.md, else any Markdown file.
bool folder_has_marker_docs(const std::filesystem::path& folder);
// "School Knowledge", "My Knowledge" or "Company Knowledge" for a segment.
std::string shared_kb_display_name(std::string_view segment);
// Today's local date, "%Y-%m-%d".
std::string chrono_date_stamp();
// "onboarding", "decisions", "incidents" or "note".
std::string normalize_note_type(std::string_view note_type);
// The team note's text: front matter, heading, body.
std::string format_team_note_markdown(std::string_view title, std::string_view note_type,
                                      std::string_view project_label, std::string_view body);
// Copies the Markdown files below `source` to the same relative paths below
// `target`; a link is copied only when its target lies inside `source`.
// Files at the relative paths of `keep` are left as they are. Returns the
// number copied; throws Error with the file system's text.
std::uint64_t copy_md_files(const std::filesystem::path& source, const std::filesystem::path& target,
                            const std::set<std::string>& keep = {});
// The Markdown files below a folder (0 when it is missing).
std::uint64_t count_md_files(const std::filesystem::path& folder);
// The Markdown files of the walk that copy_md_files, count_md_files and the
// index share: tool folders and nested repositories left out, a link only
// when it resolves to a file inside the folder. Each with its path relative
// to the folder.
struct KbMarkdownFile {
  std::filesystem::path path;
  std::filesystem::path relative;
};
std::vector<KbMarkdownFile> markdown_files_below(const std::filesystem::path& folder);
// The clone joined with a stored project folder ("" and "." give the clone).
// Throws "Invalid knowledge folder: use a relative folder inside the
// knowledge repository" for a folder that would leave the clone or lies in a
// repository nested in it.
std::filesystem::path kb_folder_in_clone(const std::filesystem::path& clone, std::string_view folder);
// "." for the root ("" or "."), else the folder without surrounding '/'.
std::string kb_pathspec(std::string_view folder);
// The longest one file name may be, in bytes.
inline constexpr std::size_t kFileNameMax = 255;
// `stem` followed by `tail`, the stem cut (on a character boundary) so that
// the whole fits in one file name.
std::string fit_file_name(std::string_view stem, std::string_view tail);
// Removes the temporary copies a killed write left in the clone and keeps
// git from ever staging one; the number removed.
std::uint64_t sweep_app_temp_files(const std::filesystem::path& clone);
// Whether `path` (made canonical) lies inside `root` (made canonical).
bool canonical_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// ---- records and progress (records.cpp) ----------------------------------

struct KbPublishResult {
  std::string folder;
  std::uint64_t files_copied = 0;
  bool committed = false;
  bool pushed = false;
  std::string message;
};
Json to_json(const KbPublishResult& r);

struct KbNotePublishResult {
  std::string relative_path;
  std::string folder;
  std::string note_type;
  bool committed = false;
  bool pushed = false;
  std::string message;
};
Json to_json(const KbNotePublishResult& r);

struct KbDeleteResult {
  std::uint64_t deleted = 0;
  std::vector<std::string> paths;
  bool committed = false;
  bool pushed = false;
  std::string message;
};
Json to_json(const KbDeleteResult& r);

struct KbReuseStatus {
  bool configured = false;
  std::optional<std::string> folder;
  std::uint64_t file_count = 0;
  bool has_docs = false;
  std::string message;
};
Json to_json(const KbReuseStatus& r);

struct KbSyncStatus {
  std::optional<std::string> repo_url;
  std::string branch = "main";
  std::optional<std::string> local_path;
  std::optional<std::string> last_synced_at;
  std::int64_t file_count = 0;
  std::string last_message = "Not synced yet";
  bool syncing = false;
  std::int64_t backups = 0;
};
Json to_json(const KbSyncStatus& r);

Json kb_sync_progress_json(std::string_view step, std::string_view message);
Json company_kb_workspace_json(Json project, std::string conversation_id);

// What a result says of the commits that waited from an earlier push, when
// nothing new was committed: "{} waiting commit(s) were pushed to
// origin/{}." or "{} waiting commit(s) are still not pushed — check Git
// credentials."
// With `changed` (the files a remote that moved on refused), the
// changed-since text instead of the credentials one.
std::string waiting_push_text(std::uint64_t waiting, bool pushed, std::string_view branch,
                              const std::vector<std::string>* changed = nullptr);
// The same after a new commit, as a sentence to append: "" when none waited.
std::string waiting_push_suffix(std::uint64_t waiting, bool pushed);

// Sends "kb-sync-progress" {step, message} to every window; failures ignored.
void emit_kb_progress(App& app, std::string_view step, std::string_view message);
// Sends the null-payload "kb-sync-done"; failures ignored.
void emit_kb_sync_done(App& app);

// ---- git runner (git.cpp) ------------------------------------------------

inline constexpr std::chrono::milliseconds kGitTimeout{45000};
inline constexpr std::string_view kDefaultCommitterEmail = "knowledge-bot@quenza.app";

// Runs git with the arguments; true exactly on exit code 0. Throws the start
// failure's text or "Git timed out after 45s ({})". A cancelled caller kills
// the child's group before unwinding.
Task<bool> run_git_and_wait(App& app, std::vector<std::string> args,
                            std::chrono::milliseconds limit = kGitTimeout);
// Awaits a git step whose failure the caller goes on after (logged at debug
// as "<what>: <error>"), unless the operation is being abandoned: then the
// step's failure goes on up as it came, whatever its type. The step's value,
// or nothing when it failed. Name the task first.
Task<std::optional<bool>> git_unless_abandoned(Task<bool> step, std::string what);
// The clone's "origin" address, or nothing.
Task<std::optional<std::string>> current_remote_url(App& app, std::filesystem::path clone);
// Refuses what could reach git as an option or break a ref name.
void check_git_branch(std::string_view branch);
void check_git_url(std::string_view url);
// The address with the password of its user part hidden.
std::string redact_git_url(std::string_view url);
// What became of the work that waited in the clone when the remote had moved
// on: for a file changed on both sides, the member's version kept as a file
// beside the remote's; a waiting delete of a file the remote changed, kept
// undone; or the whole clone kept as a backup folder.
struct KbKeptWork {
  std::vector<std::pair<std::string, std::string>> beside;  // path, kept as
  std::vector<std::string> not_deleted;
  std::string backup;
  void add(KbKeptWork other);
  bool empty() const { return beside.empty() && not_deleted.empty() && backup.empty(); }
};
// The sentences that tell the user where kept work went; "" for none.
std::string kept_work_text(const KbKeptWork& kept);
// "The knowledge repository changed since your copy (a.md, b.md)".
std::string changed_since_text(const std::vector<std::string>& files);
// Brings the clone in line with the address and branch; true when an
// existing clone was refreshed in place, false after a fresh clone. Commits
// of the clone's own are replayed onto the remote's (see KbKeptWork), or the
// clone is kept as a backup; `kept` (when given) learns which.
Task<bool> sync_git_repo(App& app, std::string url, std::string branch, std::filesystem::path clone,
                         KbKeptWork* kept = nullptr);
// Fetches the branch and replays the clone's commits onto the remote's:
// rebased, or with both versions of a file changed on both sides. False
// when the clone could not be brought onto the remote (it is left as it was).
Task<bool> catch_up_with_remote(App& app, std::string dir, std::string branch, KbKeptWork* kept);
// What a commit-and-push came to. `waiting` counts the commits an earlier
// refused or failed push had left in the clone; they go out with this push,
// or on their own when nothing new was staged. A push refused because the
// remote holds what this clone does not has `changed_remotely` and the
// clone's waiting files.
struct KbGitOutcome {
  bool committed = false;
  bool pushed = false;
  std::uint64_t waiting = 0;
  bool changed_remotely = false;
  std::vector<std::string> files;
  KbKeptWork kept;
};
// What a publish says after "push failed" of a push git refused: ": " and
// the changed-since text for a remote that moved on, else the caller's
// credentials text.
std::string refused_push_text(const KbGitOutcome& outcome, std::string_view credentials);
// Stages, commits and pushes what changed below `folder`.
Task<KbGitOutcome> git_commit_and_push(App& app, std::filesystem::path clone, std::string branch,
                                       std::string folder, std::string message);
// The same for deletions of the given paths: each leaves the index on its
// own ("rm --cached"), a path git never knew included. Throws "git rm failed
// while deleting from knowledge repo" or "git commit failed while deleting
// from knowledge repo".
Task<KbGitOutcome> git_stage_paths_commit_and_push(App& app, std::filesystem::path clone,
                                                   std::string branch,
                                                   std::vector<std::string> paths,
                                                   std::string message);
// The commits a refused or failed push left in the clone of this address,
// pushed before a sync refreshes it: how many waited and whether they went.
struct KbWaitingPush {
  std::uint64_t count = 0;
  bool pushed = false;
  bool changed_remotely = false;
  std::vector<std::string> files;
};
Task<KbWaitingPush> push_waiting_commits(App& app, std::filesystem::path clone, std::string url,
                                         std::string branch, KbKeptWork* kept = nullptr);
// A sync's refresh of the clone: the waiting commits pushed, then the clone
// refreshed in place or cloned again, with what was kept where.
struct KbRefresh {
  bool in_place = false;
  KbWaitingPush waiting;
  KbKeptWork kept;
};
Task<KbRefresh> refresh_kb_clone(App& app, std::string url, std::string branch, std::filesystem::path clone);
// What a sync or an import adds to its text about the waiting commits and
// the kept work: "" when there is nothing to say.
std::string refresh_text(const KbRefresh& refresh, std::string_view branch);
// The backups of a clone kept beside it ("<clone>.backup-<stamp>").
std::vector<std::filesystem::path> kb_clone_backups(const std::filesystem::path& clone);
inline constexpr std::size_t kKeptBackups = 3;
inline constexpr std::chrono::hours kBackupAge{24 * 30};
// Removes the backups older than 30 days beyond the newest three.
void prune_kb_clone_backups(const std::filesystem::path& clone);
// The committer address (setting kb_committer_email, else the default).
Task<std::string> kb_committer_email(App& app);
// Refuses a folder that holds other organisations' clones (the folder used
// without an active organisation is their parent).
void check_replaceable_clone(const std::filesystem::path& clone);
// One whole operation on a clone at a time (sync, publish, deletion). An
// operation that has to wait says so as progress step "wait". Once held,
// the temporary copies of killed writes are swept from the clone.
Task<KeyedLock::Guard> lock_kb_clone(App& app, std::filesystem::path clone);

// ---- settings, names and project folders (kb.cpp) ------------------------------

Task<std::optional<std::string>> project_name(App& app, std::string project_id);
// The project's folder in the repository, deciding and storing one when needed.
Task<std::string> ensure_project_kb_folder(App& app, std::string project_id);
Task<void> update_project_kb_folder_raw(App& app, std::string project_id, std::string folder);
// The repository commands that change the team's repository are for admins
// of a team workspace: throws "Admin role required" otherwise.
void check_kb_admin(const App& app);
// The branch setting, or "main".
Task<std::string> load_kb_branch(App& app);

// ---- index and sync state (index.cpp) ------------------------------------

Task<std::optional<std::string>> load_kb_state(App& app, std::string key);
Task<void> save_kb_state(App& app, std::string key, std::string value);
// The key of a clone's rows in kb_files: its folder with a trailing '/'.
std::string kb_clone_key(const std::filesystem::path& clone);
// Forgets the index rows of one clone.
Task<void> clear_kb_index(App& app, std::filesystem::path clone);
// Brings kb_files in line with the clone's Markdown files; the rows changed.
Task<std::int64_t> index_kb_repo(App& app, std::filesystem::path clone);
Task<Json> list_kb_files(App& app, std::optional<std::string> prefix);
Task<std::string> read_kb_file(App& app, std::string relative_path);
Task<KbSyncStatus> get_kb_sync_status(App& app);
// What a clone folder that is gone while its rows remain reads as.
inline constexpr std::string_view kCloneMissing =
    "The knowledge repository copy is missing; sync to restore it";
Task<bool> kb_clone_gone(App& app);

// ---- sync and the company-knowledge project (sync.cpp) ----------------------

Task<KbSyncStatus> sync_knowledge_repo(App& app);
Task<std::optional<std::string>> ensure_company_kb_project(App& app);
Task<std::optional<std::string>> company_kb_project_id(App& app);
Task<void> refresh_company_kb_rag(App& app);
Task<std::int64_t> ensure_project_kb_indexes(App& app, bool force);
Task<KbSyncStatus> clear_knowledge_repo(App& app);

// ---- publishing (publish.cpp, notes.cpp) ------------------------------

// The opening of every step on a project's part of the clone: the project
// must be one of the active organisation's, and the search path is repaired
// since git is started next. The clone's folder and the repository's address
// (nothing when unset or blank).
struct KbProjectRepo {
  std::filesystem::path clone;
  std::optional<std::string> url;
};
Task<KbProjectRepo> open_project_kb(App& app, std::string project_id);

// A publish's clone, locked and refreshed or cloned (announced with the
// caller's messages), with the branch and the project's folder in it. Throws
// "Knowledge repository URL is not configured. Add it in Settings before
// publishing." without an address, and the clone's failure.
struct KbPublishClone {
  KeyedLock::Guard guard;
  std::string branch;
  std::string folder;
  KbKeptWork kept;  // by the refresh
};
Task<KbPublishClone> ready_kb_clone_for_publish(App& app, KbProjectRepo repo, std::string project_id,
                                                std::string pull_message, std::string clone_message);

// Refreshes the clone in place, or clones it, announcing either with the
// caller's messages. Throws the clone's failure.
Task<void> prepare_kb_clone(App& app, std::string url, std::string branch,
                            std::filesystem::path clone, std::string pull_message,
                            std::string clone_message, KbKeptWork* kept);
// Commits and pushes `folder`, then re-indexes the clone; the two steps are
// announced with the caller's messages (the second only after a commit). The
// git outcome, or the git failure as a value, not thrown, so the files already
// copied stay; a caller cancelled meanwhile gets "Publish abandoned".
Task<Expected<KbGitOutcome>> commit_publish_and_index(App& app, std::filesystem::path clone,
                                                      std::string branch, std::string folder,
                                                      std::string message, std::string commit_label,
                                                      std::string index_label);
Task<KbPublishResult> publish_project_memory_to_kb(App& app, std::string project_id);
inline constexpr std::chrono::milliseconds kAutoPublishLimit{60000};
// The publish under a time limit, reported as "kb-auto-publish"; nothing
// without a repository address. Never fails.
Task<std::optional<KbPublishResult>> try_auto_publish(App& app, std::string project_id,
                                                      std::chrono::milliseconds limit = kAutoPublishLimit);
Task<KbNotePublishResult> publish_note_to_kb(App& app, std::string project_id, std::string title,
                                             std::string note_type, std::string content);

// ---- shared documents of a project (import.cpp) ----------------------------

// Whether the project's folder of the local clone holds shared documents.
// Never fails; nothing is synchronised.
Task<bool> has_shared_kb_docs(App& app, std::string project_id);
Task<KbReuseStatus> get_kb_reuse_status(App& app, std::string project_id);

// ---- deleting repository files (delete.cpp) ------------------------------

Task<KbDeleteResult> delete_kb_files(App& app, std::vector<std::string> relative_paths);

// ---- the company knowledge workspace (workspace.cpp) ------------------------

Task<Json> ensure_company_kb_workspace(App& app);
Task<KbSyncStatus> initialize_knowledge_base(App& app);

// The module's commands, for the dispatcher.
CommandList kb_commands();

}  // namespace quenza

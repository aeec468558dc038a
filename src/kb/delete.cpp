// Deleting Markdown files from the team's repository.
#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/pool.hpp"
#include "kb/kb.hpp"
#include "shell/app.hpp"
#include "shell/path_env.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

// Deletes the chosen files from the local clone, then commits and pushes the deletion.
// delete_kb_files settles the list of paths, takes the clone's lock and keeps it to the end; for
// each path it removes the file, drops its row and prunes folders left empty. Problems found
// before the removals are thrown, but once the files are gone a failed publish is told in the
// result's message instead.
bool lexically_below(const fs::path& path, const fs::path& root) {
  // Compares text only, so it also works for a path that no longer exists. Below "/c",
  // "/c/a/../b.md" gives "b.md" and passes; "/c/../x.md" gives "../x.md" and "/c" itself gives
  // ".", and both fail.
  fs::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// Removes one file (or the link standing at its path, never the link's
// target). False when nothing stood there any more.
bool remove_one(const fs::path& clone, const fs::path& root, const std::string& relative) {
  const std::string outside = fmt::format("Refusing to delete path outside knowledge repo: {}", relative);
  fs::path full = clone / relative;
  std::error_code ec;
  if (fs::symlink_status(full, ec).type() == fs::file_type::not_found) {
    // With nothing on disk there is nothing to resolve, so the text alone decides whether the path
    // is refused or merely gone.
    if (!lexically_below(full, clone)) throw Error(outside);
    return false;
  }
  // Follows the links on the way, so a folder link that leads out of the clone shows up in the
  // comparison with root. That root must be resolved too, or the two spellings would not match.
  fs::path resolved = fs::canonical(full, ec);
  if (ec) throw Error(os_error_text(ec));
  fs::path rel = resolved.lexically_relative(root);
  if (rel.empty() || *rel.begin() == ".." || rel == ".") throw Error(outside);
  // Takes full, not resolved: the resolved path would delete a link's target and leave the link.
  fs::remove(full, ec);
  if (ec) throw Error(fmt::format("Failed to delete {}: {}", relative, os_error_text(ec)));
  return true;
}

// Climbs from dir and stops at the first folder that still holds something or cannot be read.
// After a/b/x.md is deleted it tries a/b, then a; the clone itself is not below itself and stays.
void prune_empty_folders(const fs::path& clone, fs::path dir) {
  const fs::path top = clone.lexically_normal();
  while (lexically_below(dir, top)) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec || it != fs::directory_iterator()) return;
    // A failure needs no check: the folder then still stands in its parent, which the next round
    // finds not empty.
    fs::remove(dir, ec);
    dir = dir.parent_path();
  }
}

}  // namespace

Task<KbDeleteResult> delete_kb_files(App& app, std::vector<std::string> relative_paths) {
  co_await repair_search_path();
  if (relative_paths.empty()) throw Error("No files selected to delete");
  std::string url_key = setting_key::knowledge_repo_url;
  // Only the presence of an address is asked for here; the push goes to the clone's own origin.
  if (!(co_await load_setting(app, std::move(url_key)))) throw Error("No knowledge repository configured");
  std::vector<std::string> paths;
  for (const std::string& raw : relative_paths) {
    // Normalised before the comparison, so two spellings of one file count once. The order of the
    // selection is kept.
    std::string normalized = normalize_kb_delete_path(raw);
    if (std::find(paths.begin(), paths.end(), normalized) == paths.end())
      paths.push_back(std::move(normalized));
  }
  fs::path clone = get_kb_repo_dir(app);
  auto guard = co_await lock_kb_clone(app, clone);
  // Asked only under the lock, as the operation waited for may have changed the clone.
  if (!path_exists(clone)) throw Error("Knowledge repository is not cloned locally. Sync first.");
  std::error_code ec;
  fs::path root = fs::canonical(clone, ec);
  if (ec) root = clone;

  auto announce = fmt::format("Deleting {} file(s) from knowledge repo...", paths.size());
  emit_kb_progress(app, "delete", announce);
  // Fetched before the first removal, so that a database that cannot be opened ends the call with
  // the files still in place.
  DbPool pool = co_await get_pool(app);
  KbDeleteResult result;
  std::vector<std::string> gone;
  for (const std::string& relative : paths) {
    auto remove = [clone, root, relative] { return remove_one(clone, root, relative); };
    // A file already missing is no error. It is still counted, its row dropped and its path taken
    // out of git's index: with 3 chosen and 1 missing, deleted is 3 and gone holds 1.
    if (!(co_await run_blocking(std::move(remove)))) gone.push_back(relative);
    auto drop = [relative, key = kb_clone_key(clone)](sql::Connection& db) {
      auto st = db.prepare("DELETE FROM kb_files WHERE clone_dir = ?1 AND relative_path = ?2");
      st.bind_all(key, relative);
      st.run();
    };
    // The files are gone; a stale row is dropped by the next index run.
    auto dropping = pool.with(std::move(drop));
    co_await best_effort("Dropping a deleted file's row", std::move(dropping));
    result.paths.push_back(relative);
    auto prune = [clone, dir = (clone / relative).parent_path()] {
      prune_empty_folders(clone, dir);
      return 0;
    };
    co_await run_blocking(std::move(prune));
  }
  result.deleted = result.paths.size();

  std::string branch = co_await load_kb_branch(app);
  std::string message = result.paths.size() == 1
                            ? fmt::format("quenza: delete {}", result.paths.front())
                            : fmt::format("quenza: delete {} knowledge file(s)", result.paths.size());
  emit_kb_progress(app, "commit", "Committing deletions to knowledge repo...");
  // Staging only takes the paths out of the index, and a path git does not know is passed over, so
  // files already gone do no harm here.
  auto publishing = git_stage_paths_commit_and_push(app, clone, branch, result.paths, std::move(message));
  Expected<KbGitOutcome> outcome = co_await attempt(std::move(publishing));
  // The files are already removed, so the caller gets the count and the reason rather than an
  // exception. The index refresh and the saved message below are skipped.
  if (!outcome) {
    result.message = fmt::format("Removed locally but git publish failed: {}", outcome.error().what());
    co_return result;
  }
  emit_kb_progress(app, "index", "Refreshing knowledge index...");
  {
    auto indexing = index_kb_repo(app, clone);
    co_await best_effort("Indexing the clone after a delete", std::move(indexing));
  }
  result.committed = outcome->committed;
  result.pushed = outcome->pushed;
  // pushed alone does not mean this deletion went out: with nothing new to commit, a push may
  // still send earlier waiting commits. That case falls to the third branch, where waiting is
  // above 0.
  if (result.committed && result.pushed)
    result.message = fmt::format("Deleted {} file(s) and pushed to origin/{}.", result.deleted, branch);
  else if (result.committed)
    result.message = fmt::format("Deleted {} file(s) locally and committed, but push failed{}", result.deleted,
                                 refused_push_text(*outcome, " \u2014 check Git credentials."));
  else if (outcome->waiting > 0)
    result.message = fmt::format(
        "Removed {} file(s) from the local index (nothing new to commit); {}", result.deleted,
        waiting_push_text(outcome->waiting, outcome->pushed, branch,
                          outcome->changed_remotely ? &outcome->files : nullptr));
  else
    result.message =
        fmt::format("Removed {} file(s) from the local index (nothing new to push).", result.deleted);
  // Waiting was counted before this commit, so the suffix speaks of earlier commits only. Without
  // a commit, the branch above has already told of them.
  if (result.committed) {
    result.message += waiting_push_suffix(outcome->waiting, result.pushed);
    // Counted with the rest, but the user should know they were not there.
    if (!gone.empty()) result.message += fmt::format(" Already gone: {}.", fmt::join(gone, ", "));
  }
  if (std::string kept = kept_work_text(outcome->kept); !kept.empty()) result.message += " " + kept;
  {
    std::string key = "last_message";
    // Saved last, when the text has all its additions; if saving fails, the caller still gets the
    // result.
    auto saving = save_kb_state(app, std::move(key), result.message);
    co_await best_effort("Recording the delete's message", std::move(saving));
  }
  co_return result;
}

}  // namespace quenza

// Publishing a project's memory to the team's repository, by hand or after new
// knowledge was written.
#include <system_error>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kb/kb.hpp"
#include "knowledge/knowledge.hpp"
#include "shell/app.hpp"
#include "shell/path_env.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

// Copies a project's memory into its folder of the clone, commits, pushes and indexes it, on
// request or under a time limit. A publish runs open_project_kb, then ready_kb_clone_for_publish,
// then its own writes, then commit_publish_and_index; team notes take the same steps. The guard
// taken in the second step is handed to the caller and must be held until the push is over.
// Trouble before the copy throws, a git failure after it becomes part of the result's message, and
// try_auto_publish turns both into a result.
auto publish_log() { return log::get("quenza_lib::commands::kb"); }

}  // namespace

// Expects the caller to hold the clone's guard. Work that had to be set aside is reported through
// kept, which must outlive the call.
Task<void> prepare_kb_clone(App& app, std::string url, std::string branch, fs::path clone,
                            std::string pull_message, std::string clone_message, KbKeptWork* kept) {
  check_git_url(url);
  check_git_branch(branch);
  std::error_code ec;
  // The entry `.git` decides: a folder that exists without one takes the clone path below.
  if (path_exists(clone) && fs::symlink_status(clone / ".git", ec).type() != fs::file_type::not_found) {
    emit_kb_progress(app, "pull", pull_message);
    const std::string dir = text::to_valid_utf8(clone.string());
    // The publish goes on with the clone as it is when it cannot catch up;
    // its push then says why.
    auto catching_up = catch_up_with_remote(app, dir, branch, kept);
    co_await git_unless_abandoned(std::move(catching_up), "Catching up with the remote");
    co_return;
  }
  emit_kb_progress(app, "clone", clone_message);
  co_await sync_git_repo(app, std::move(url), std::move(branch), std::move(clone), kept);
}

Task<Expected<KbGitOutcome>> commit_publish_and_index(App& app, fs::path clone, std::string branch,
                                                      std::string folder, std::string message,
                                                      std::string commit_label, std::string index_label) {
  emit_kb_progress(app, "commit", commit_label);
  auto committing = git_commit_and_push(app, clone, std::move(branch), std::move(folder), std::move(message));
  // The failure is held as a value so that indexing still runs: the files are in the clone whether
  // or not git took them.
  Expected<KbGitOutcome> committed = co_await attempt(std::move(committing));
  // A cancelled git step can look like an ordinary failure once attempt has caught it. Asking the
  // state tells the two apart; without this an abandoned publish would go on to index the clone.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw Error("Publish abandoned");
  // Announced after a successful git step only, though the indexing below runs either way.
  if (committed) emit_kb_progress(app, "index", index_label);
  auto indexing = index_kb_repo(app, clone);
  co_await best_effort(publish_log(), "Indexing the clone after a publish", std::move(indexing));
  co_return committed;
}

// The organisation check comes first, before the clone's place or the URL is looked up. A missing
// URL is not refused here but in ready_kb_clone_for_publish.
Task<KbProjectRepo> open_project_kb(App& app, std::string project_id) {
  co_await check_project_org(app, project_id);
  co_await repair_search_path();
  KbProjectRepo repo;
  repo.clone = get_kb_repo_dir(app);
  std::string url_key = setting_key::knowledge_repo_url;
  repo.url = co_await load_setting(app, std::move(url_key));
  co_return repo;
}

Task<KbPublishClone> ready_kb_clone_for_publish(App& app, KbProjectRepo repo, std::string project_id,
                                                std::string pull_message, std::string clone_message) {
  if (!repo.url)
    throw Error("Knowledge repository URL is not configured. Add it in Settings before publishing.");
  std::string branch = co_await load_kb_branch(app);
  // Taken before the clone is refreshed and moved into the returned value, so there is no gap
  // between the refresh and the caller's writes in which another holder could change the clone.
  auto guard = co_await lock_kb_clone(app, repo.clone);
  KbKeptWork kept;
  co_await prepare_kb_clone(app, *repo.url, branch, repo.clone, std::move(pull_message),
                            std::move(clone_message), &kept);
  std::string folder = co_await ensure_project_kb_folder(app, std::move(project_id));
  KbPublishClone ready{std::move(guard), std::move(branch), std::move(folder), std::move(kept)};
  co_return ready;
}

Task<KbPublishResult> publish_project_memory_to_kb(App& app, std::string project_id) {
  KbProjectRepo repo = co_await open_project_kb(app, project_id);
  // Copied out because repo is moved into the next call.
  fs::path clone = repo.clone;
  std::string pull_message = "Refreshing knowledge repo before publish...";
  std::string clone_message = "Cloning knowledge repo before publish...";
  KbPublishClone opened = co_await ready_kb_clone_for_publish(app, std::move(repo), project_id,
                                                               std::move(pull_message), std::move(clone_message));
  const std::string& branch = opened.branch;
  const std::string& folder = opened.folder;
  fs::path target = kb_folder_in_clone(clone, folder);
  fs::path memory = co_await get_project_memory_dir(app, project_id);
  std::error_code ec;
  // The error is not looked at here; the path_exists test below catches a folder that could not be
  // made.
  fs::create_directories(memory, ec);
  auto readying = ensure_memory_ready_to_publish(app, project_id);
  // A failure while readying counts as zero files. That alone does not stop the publish, since
  // files already in the memory folder can still be copied.
  std::uint64_t ready =
      (co_await best_effort(publish_log(), "Readying the memory files to publish", std::move(readying))).value_or(0);
  if (ready == 0 && !path_exists(memory))
    throw Error("No local memory files to publish. Feed markdown or run analysis first.");

  auto announce = fmt::format("Copying memory files to KB folder `{}`...", folder);
  emit_kb_progress(app, "publish", announce);
  // A file a colleague changed while this member's version waited keeps the
  // colleague's text; the member's is beside it already.
  std::set<std::string> keep;
  // Kept paths start at the repository root, while copy_md_files wants them from the project's
  // folder. With folder `apps/web`, `apps/web/architecture.md` becomes `architecture.md`; the
  // slash in the prefix keeps `apps/web2/a.md` from matching.
  const std::string prefix = folder.empty() || folder == "." ? std::string() : folder + "/";
  for (const auto& [path, beside] : opened.kept.beside)
    if (path.rfind(prefix, 0) == 0) keep.insert(path.substr(prefix.size()));
  auto copy = [memory, target, keep] { return copy_md_files(memory, target, keep); };
  KbPublishResult result;
  result.folder = folder;
  result.files_copied = co_await run_blocking(std::move(copy));
  // Zero copies with entries in keep is not the empty case: the files may have been held back for
  // a colleague's text, so the commit still runs.
  if (result.files_copied == 0 && keep.empty()) {
    result.message =
        "No markdown files found in local memory to publish. If you pointed Local Path at a "
        "quenza-kb folder, open Company \u2192 Publish again after restart, or feed the folder into "
        "chat.";
    co_return result;
  }

  auto name = co_await project_name(app, project_id);
  std::string message = fmt::format("quenza: publish knowledge for {}", name ? *name : project_id);
  std::string commit_label = "Committing and pushing to knowledge repo...";
  std::string index_label = "Re-indexing knowledge repo...";
  // From here on the copied files stay in the clone whatever git does, so failures are worded into
  // the message instead of thrown.
  Expected<KbGitOutcome> outcome = co_await commit_publish_and_index(
      app, clone, branch, folder, std::move(message), std::move(commit_label), std::move(index_label));
  const std::uint64_t n = result.files_copied;
  if (!outcome) {
    result.message = fmt::format("Copied {} file(s) locally but git publish failed: {}", n,
                                 outcome.error().what());
  } else if (outcome->committed && outcome->pushed) {
    result.committed = result.pushed = true;
    result.message =
        fmt::format("Auto-published {} file(s) to `{}` and pushed to origin/{}.", n, folder, branch) +
        waiting_push_suffix(outcome->waiting, true);
  } else if (outcome->committed) {
    result.committed = true;
    result.message = fmt::format("Committed {} file(s) to `{}` locally, but push failed{}", n, folder,
                                 refused_push_text(*outcome, " \u2014 check Git credentials for the knowledge repo.")) +
                     waiting_push_suffix(outcome->waiting, false);
  } else if (outcome->waiting > 0) {
    // Nothing of this publish was committed, so pushed speaks of commits that were waiting from
    // before.
    result.pushed = outcome->pushed;
    result.message = fmt::format(
        "Copied {} file(s) into `{}` (nothing new to commit); {}", n, folder,
        waiting_push_text(outcome->waiting, outcome->pushed, branch,
                          outcome->changed_remotely ? &outcome->files : nullptr));
  } else {
    result.message = fmt::format(
        "Copied {} file(s) into `{}`, but nothing new was committed (files may already match the "
        "remote). Open Company \u2192 Sync, or click Publish local memory again.",
        n, folder);
  }
  KbKeptWork kept = std::move(opened.kept);
  // Work set aside during the push is known only when the git step returned an outcome. The work
  // from the refresh is reported in either case.
  if (outcome) kept.add(outcome->kept);
  if (std::string text = kept_work_text(kept); !text.empty()) result.message += " " + text;
  co_return result;
}

namespace {

using PublishOutcome = std::variant<KbPublishResult, std::string>;

// The publish with its failure as a value, so that a failure ends the race
// at once instead of waiting for the limit.
Task<PublishOutcome> publish_as_outcome(App& app, std::string project_id) {
  auto publishing = publish_project_memory_to_kb(app, std::move(project_id));
  Expected<KbPublishResult> published = co_await attempt(std::move(publishing));
  if (published) co_return PublishOutcome(std::move(*published));
  co_return PublishOutcome(std::string(published.error().what()));
}

}  // namespace

// An empty optional means no repository URL is set, and no event is sent then. Otherwise success,
// failure and timeout each give a result whose message tells them apart.
Task<std::optional<KbPublishResult>> try_auto_publish(App& app, std::string project_id,
                                                      std::chrono::milliseconds limit) {
  std::string url_key = setting_key::knowledge_repo_url;
  auto url = co_await load_setting(app, std::move(url_key));
  if (!url) co_return std::nullopt;

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The clock starts before the publish does, so waiting for the clone's guard, the refresh and
  // the copy count towards the limit as well as the push.
  timer.expires_after(limit);
  // The loser of the race is cancelled: an abandoned publish kills its git
  // child and releases the clone before the race ends.
  auto publish = publish_as_outcome(app, project_id);
  auto expire = timer.async_wait(asio::use_awaitable);
  // This operator waits for the first side to succeed, and a thrown error would not count as one.
  // That is why the publish side returns its failure as text.
  auto race = std::move(publish) || std::move(expire);
  auto outcome = co_await std::move(race);

  // The operator flattens the alternatives: result, failure text, limit.
  KbPublishResult r;
  if (outcome.index() == 0) {
    r = std::get<0>(outcome);
    publish_log()->info("KB auto-publish: {}", r.message);
  } else {
    // Without a result the folder is not known here, so the stored one is read; it may be unset,
    // which leaves the field empty.
    auto stored = co_await project_kb_folder(app, project_id);
    r.folder = stored ? *stored : std::string();
    if (outcome.index() == 1) {
      const std::string& e = std::get<1>(outcome);
      r.message = fmt::format("Auto-publish skipped: {}", e);
      publish_log()->warn("KB auto-publish skipped: {}", e);
    } else {
      // The third alternative: the timer finished first, and there is no error text to quote.
      r.message =
          "Auto-publish timed out (Git clone/push). Check knowledge repo URL and credentials in "
          "Settings.";
      publish_log()->warn("KB auto-publish timed out for {}", project_id);
    }
  }
  // An event nobody can receive is no failure of the publish.
  best_effort(publish_log(), "Sending the auto-publish outcome", [&] { app.emit("kb-auto-publish", to_json(r)); });
  co_return r;
}

}  // namespace quenza

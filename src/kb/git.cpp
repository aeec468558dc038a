// The only place where the knowledge repository talks to git.
#include <signal.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kb/kb.hpp"
#include "shell/app.hpp"
#include "shell/process.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/test_seams.hpp"
#include "util/text.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("quenza_lib::commands::kb"); }

std::mutex g_timeout_mutex;
std::optional<std::chrono::milliseconds> g_test_timeout;

std::chrono::milliseconds effective_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(g_timeout_mutex);
  return g_test_timeout ? *g_test_timeout : limit;
}

std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}", limit.count() / 1000);
  return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

// A folder such as ":/" or "*" must name itself, not widen what git touches.
ProcessSpec git_spec(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = std::move(args);
  spec.extra_env = {"GIT_LITERAL_PATHSPECS=1"};
  return spec;
}

std::string joined_redacted(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += redact_git_url(a);
  }
  return out;
}

std::string path_arg(const fs::path& p) { return text::to_valid_utf8(p.string()); }

// git ends on SIGTERM after removing its lock files; the kill follows in case
// it does not.
Task<void> stop_child(std::shared_ptr<ChildProcess> child) {
  child->kill(SIGTERM);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::seconds(2));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  child->kill(SIGKILL);
}

bool cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

// Collected output of a git run without a limit; throws the start failure.
Task<ProcessOutput> run_git_captured(std::vector<std::string> args) {
  ProcessSpec spec = git_spec(std::move(args));
  co_return co_await run_process(std::move(spec));
}

// Whether the clone holds nothing that exists only there: no uncommitted
// change and no commit missing from every remote branch. False when git
// cannot tell.
Task<bool> clone_has_nothing_of_its_own(fs::path clone) {
  std::vector<std::string> status_args{"-C", path_arg(clone), "status", "--porcelain"};
  auto asking_status = run_git_captured(std::move(status_args));
  std::optional<ProcessOutput> status =
      co_await best_effort(logger(), "Asking git for the clone's changes", std::move(asking_status));
  if (!status || !status->status.success() || !text::is_blank(status->out)) co_return false;
  std::vector<std::string> log_args{"-C", path_arg(clone), "log", "--branches", "--not",
                                    "--remotes", "--format=%H"};
  auto asking_log = run_git_captured(std::move(log_args));
  std::optional<ProcessOutput> unpushed =
      co_await best_effort(logger(), "Asking git for the clone's unpushed commits", std::move(asking_log));
  co_return unpushed && unpushed->status.success() && text::is_blank(unpushed->out);
}

// Another organisation's clone below this folder (the folder without an
// active organisation is the parent of every organisation's clone).
bool holds_other_clones(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sub;
    if (it->is_directory(sub) && !it->is_symlink(sub) &&
        fs::symlink_status(it->path() / ".git", sub).type() != fs::file_type::not_found)
      return true;
  }
  return false;
}

}  // namespace

void check_replaceable_clone(const fs::path& clone) {
  if (holds_other_clones(clone))
    throw Error(fmt::format(
        "Refusing to remove {}: it holds the knowledge clones of other organisations. Sign in to "
        "an organisation first.",
        path_arg(clone)));
}

namespace {

std::string backup_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return buf;
}

// Makes room for a fresh clone. A clone with work of its own is kept in a
// sibling backup folder instead of being deleted.
Task<void> discard_clone(fs::path clone) {
  std::error_code ec;
  if (fs::symlink_status(clone, ec).type() == fs::file_type::not_found) co_return;
  check_replaceable_clone(clone);
  bool is_clone = fs::symlink_status(clone / ".git", ec).type() != fs::file_type::not_found;
  bool keep = is_clone && !(co_await clone_has_nothing_of_its_own(clone));
  if (keep) {
    fs::path backup = clone;
    backup += ".backup-" + backup_stamp();
    for (int n = 2; path_exists(backup) || fs::is_symlink(backup, ec); ++n) {
      backup = clone;
      backup += fmt::format(".backup-{}-{}", backup_stamp(), n);
    }
    fs::rename(clone, backup, ec);
    if (ec) throw Error(os_error_text(ec));
    logger()->warn("Knowledge clone {} holds unpushed work; kept it as {}", path_arg(clone),
                   path_arg(backup));
    co_return;
  }
  fs::remove_all(clone, ec);
  if (ec) throw Error(os_error_text(ec));
}

}  // namespace

#ifdef QUENZA_TEST_HOOKS
void set_git_timeout_for_tests(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(g_timeout_mutex);
  g_test_timeout = limit;
}
#endif

std::string redact_git_url(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  std::string_view scheme_name = url.substr(0, scheme);
  std::string hidden;
  auto colon = userinfo.find(':');
  if (colon != std::string_view::npos)
    hidden = std::string(userinfo.substr(0, colon)) + ":***";
  else if (text::ascii_lower(scheme_name).rfind("http", 0) == 0)
    hidden = "***";  // a token given as the user name
  else
    return std::string(url);
  return std::string(url.substr(0, start)) + hidden + std::string(url.substr(start + at));
}

void check_git_branch(std::string_view branch) {
  auto bad = [&] {
    if (branch.empty() || branch.front() == '-' || branch == "@") return true;
    if (branch.front() == '/' || branch.back() == '/' || branch.back() == '.') return true;
    if (branch.find("..") != std::string_view::npos || branch.find("//") != std::string_view::npos ||
        branch.find("@{") != std::string_view::npos)
      return true;
    for (unsigned char c : branch)
      if (c < 0x20 || c == 0x7f || std::string_view(" ~^:?*[\\").find(static_cast<char>(c)) !=
                                        std::string_view::npos)
        return true;
    std::size_t start = 0;
    while (start <= branch.size()) {
      auto slash = branch.find('/', start);
      std::string_view part = branch.substr(start, slash == std::string_view::npos ? slash : slash - start);
      if (part.empty() || part.front() == '.') return true;
      if (part.size() >= 5 && part.substr(part.size() - 5) == ".lock") return true;
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    return false;
  };
  if (bad()) throw Error(fmt::format("Invalid knowledge repository branch: {}", branch));
}

void check_git_url(std::string_view url) {
  bool bad = url.empty() || url.front() == '-';
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) bad = true;
  if (bad) throw Error(fmt::format("Invalid knowledge repository URL: {}", redact_git_url(url)));
}

Task<bool> run_git_and_wait(App&, std::vector<std::string> args, std::chrono::milliseconds limit) {
  limit = effective_limit(limit);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cancelled(cs)) throw Error("Git call cancelled");
  std::string joined = joined_redacted(args);
  ProcessSpec spec = git_spec(std::move(args));
  spec.timeout = limit;
  auto child = ChildProcess::spawn(std::move(spec));
  ExitStatus status;
  try {
    status = co_await child->wait();
  } catch (...) {
    spawn_detached(stop_child(child), "git stop");
    throw;
  }
  if (cancelled(cs)) {
    spawn_detached(stop_child(child), "git stop");
    throw Error("Git call cancelled");
  }
  if (status.timed_out)
    throw Error(fmt::format("Git timed out after {}s ({})", seconds_text(limit), joined));
  co_return status.code && *status.code == 0;
}

Task<std::optional<bool>> git_unless_abandoned(Task<bool> step, std::string what) {
  std::exception_ptr failure;
  std::optional<bool> value;
  try {
    value = co_await std::move(step);
  } catch (...) {
    failure = std::current_exception();
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  if (failure && cancelled(cs)) std::rethrow_exception(failure);
  if (failure) logger()->debug("{}: {}", what, detail::as_error(failure).what());
  co_return value;
}

Task<std::optional<std::string>> current_remote_url(App&, fs::path clone) {
  std::vector<std::string> args{"-C", path_arg(clone), "remote", "get-url", "origin"};
  auto asking = run_git_captured(std::move(args));
  std::optional<ProcessOutput> out =
      co_await best_effort(logger(), "Asking git for the clone's remote", std::move(asking));
  if (!out || !out->status.code || *out->status.code != 0) co_return std::nullopt;
  std::string url(text::trim(text::to_valid_utf8(out->out)));
  if (url.empty()) co_return std::nullopt;
  co_return url;
}

Task<bool> sync_git_repo(App& app, std::string url, std::string branch, fs::path clone) {
  check_git_url(url);
  check_git_branch(branch);
  std::error_code ec;
  fs::path parent = clone.has_parent_path() ? clone.parent_path() : clone;
  fs::create_directories(parent, ec);
  if (ec) throw Error(os_error_text(ec));
  const std::string dir = path_arg(clone);
  if (path_exists(clone) && fs::symlink_status(clone / ".git", ec).type() != fs::file_type::not_found) {
    auto remote = co_await current_remote_url(app, clone);
    if (!remote || normalize_git_url(*remote) != normalize_git_url(url)) {
      emit_kb_progress(app, "switch", "Knowledge repository changed. Re-cloning...");
    } else {
      auto msg = fmt::format("Updating knowledge repo ({})...", branch);
      emit_kb_progress(app, "pull", msg);
      std::vector<std::string> fetch{"-C", dir, "fetch", "origin", branch};
      co_await run_git_and_wait(app, std::move(fetch));
      std::vector<std::string> checkout{"-C", dir, "checkout", branch};
      co_await run_git_and_wait(app, std::move(checkout));
      std::vector<std::string> pull{"-C", dir, "pull", "origin", branch};
      if (co_await run_git_and_wait(app, std::move(pull))) co_return true;
      logger()->warn("git pull failed, re-cloning knowledge repo");
    }
  }
  co_await discard_clone(clone);
  auto msg = fmt::format("Cloning knowledge repo (branch: {})...", branch);
  emit_kb_progress(app, "clone", msg);
  // No "--" before the address: check_git_url refused one that starts with
  // '-', and the folder is made to not look like an option either, so the
  // command reads (and a time-out names it) as the user would type it.
  std::string target = dir.empty() || dir.front() != '-' ? dir : "./" + dir;
  std::vector<std::string> args{"clone", "--depth", "1", "--branch", branch, url, target};
  if (!(co_await run_git_and_wait(app, std::move(args))))
    throw Error("git clone failed for knowledge repository. Check the URL, branch, and access.");
  co_return false;
}

Task<std::string> kb_committer_email(App& app) {
  std::string key = "kb_committer_email";
  auto stored = co_await load_setting(app, std::move(key));
  co_return stored ? std::string(text::trim(*stored)) : std::string(kDefaultCommitterEmail);
}

namespace {

// The commits of the checked-out branch that no remote-tracking branch holds:
// what a refused or failed push left behind. 0 when git cannot tell.
Task<std::uint64_t> count_waiting(std::string dir) {
  std::vector<std::string> args{"-C", dir, "rev-list", "--count", "HEAD", "--not", "--remotes"};
  auto counting = run_git_captured(std::move(args));
  std::optional<ProcessOutput> out =
      co_await best_effort(logger(), "Counting the waiting commits", std::move(counting));
  if (!out || !out->status.success()) co_return 0;
  std::string count(text::trim(out->out));
  if (count.empty()) co_return 0;
  co_return best_effort(logger(), "Reading the count of waiting commits", [&] { return std::stoull(count); })
      .value_or(0);
}

// Rebases the clone's commits onto the remote's, aborting a conflicting
// rebase: whether the pull went through.
Task<bool> pull_or_abort(App& app, std::string dir, std::string branch, std::string email) {
  std::vector<std::string> pull{"-C", dir, "-c", "user.name=Quenza", "-c", "user.email=" + email,
                                "pull", "--rebase", "origin", branch};
  if (co_await run_git_and_wait(app, std::move(pull))) co_return true;
  // A conflicting rebase would leave the clone half-way; the push then
  // fails and the commit stays for the next try.
  std::vector<std::string> abort{"-C", dir, "rebase", "--abort"};
  co_await run_git_and_wait(app, std::move(abort));
  co_return false;
}

// Catches up with the remote and pushes: whether the push went through.
Task<bool> pull_and_push(App& app, std::string dir, std::string branch) {
  // The rebase writes our commits again: with the same fixed identity, which
  // the machine's own git configuration may not have at all.
  std::string email = co_await kb_committer_email(app);
  // The pull's outcome is ignored, but an abandoned operation stops here.
  auto pulling = pull_or_abort(app, dir, branch, std::move(email));
  co_await git_unless_abandoned(std::move(pulling), "Catching up with the remote before a push");
  std::vector<std::string> push{"-C", dir, "push", "origin", branch};
  co_return co_await run_git_and_wait(app, std::move(push));
}

Task<bool> has_changes(std::string dir, std::vector<std::string> paths) {
  std::vector<std::string> args{"-C", dir, "status", "--porcelain", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  ProcessOutput out = co_await run_git_captured(std::move(args));
  co_return !text::is_blank(text::to_valid_utf8(out.out));
}

// After staging: commits what is staged below `paths` and pushes it with
// the commits still waiting from earlier; with nothing staged, pushes only
// those (nothing at all when none wait).
Task<KbGitOutcome> commit_and_push_staged(App& app, std::string dir, std::string branch,
                                          std::vector<std::string> paths, std::string message,
                                          std::string commit_failed) {
  KbGitOutcome outcome;
  outcome.waiting = co_await count_waiting(dir);
  if (!(co_await has_changes(dir, std::move(paths)))) {
    if (outcome.waiting == 0) co_return outcome;
    outcome.pushed = co_await pull_and_push(app, std::move(dir), std::move(branch));
    co_return outcome;
  }
  std::string email = co_await kb_committer_email(app);
  std::vector<std::string> commit{"-C", dir, "-c", "user.name=Quenza", "-c", "user.email=" + email,
                                  "commit", "-m", message};
  if (!(co_await run_git_and_wait(app, std::move(commit)))) throw Error(commit_failed);
  outcome.committed = true;
  outcome.pushed = co_await pull_and_push(app, std::move(dir), std::move(branch));
  co_return outcome;
}

}  // namespace

Task<KbGitOutcome> git_commit_and_push(App& app, fs::path clone, std::string branch,
                                       std::string folder, std::string message) {
  check_git_branch(branch);
  const std::string dir = path_arg(clone);
  std::string spec = kb_pathspec(folder);
  std::vector<std::string> add{"-C", dir, "add", "-A", "--", spec};
  if (!(co_await run_git_and_wait(app, std::move(add))))
    throw Error(fmt::format(
        "git add failed for `{}` \u2014 check the local knowledge clone and folder path", spec));
  std::vector<std::string> paths{spec};
  std::string failed = "git commit failed while publishing to knowledge repo";
  co_return co_await commit_and_push_staged(app, dir, std::move(branch), std::move(paths),
                                            std::move(message), std::move(failed));
}

Task<KbGitOutcome> git_stage_paths_commit_and_push(App& app, fs::path clone, std::string branch,
                                                   std::vector<std::string> paths,
                                                   std::string message) {
  check_git_branch(branch);
  const std::string dir = path_arg(clone);
  // Each removed path leaves the index on its own: "add -u" with a path git
  // never knew (or one already gone from the index) stages nothing at all.
  std::vector<std::string> rm{"-C", dir, "rm", "--cached", "--ignore-unmatch", "-q", "--"};
  rm.insert(rm.end(), paths.begin(), paths.end());
  if (!(co_await run_git_and_wait(app, std::move(rm))))
    throw Error("git rm failed while deleting from knowledge repo");
  std::string failed = "git commit failed while deleting from knowledge repo";
  co_return co_await commit_and_push_staged(app, dir, std::move(branch), std::move(paths),
                                            std::move(message), std::move(failed));
}

Task<KbWaitingPush> push_waiting_commits(App& app, fs::path clone, std::string url,
                                         std::string branch) {
  KbWaitingPush result;
  std::error_code ec;
  if (!path_exists(clone) || fs::symlink_status(clone / ".git", ec).type() == fs::file_type::not_found)
    co_return result;
  // A clone of another address is replaced by the sync (its work kept aside),
  // never pushed to the new one.
  auto remote = co_await current_remote_url(app, clone);
  if (!remote || normalize_git_url(*remote) != normalize_git_url(url)) co_return result;
  check_git_branch(branch);
  const std::string dir = path_arg(clone);
  result.count = co_await count_waiting(dir);
  if (result.count == 0) co_return result;
  auto msg = fmt::format("Pushing {} waiting commit(s) to origin/{}...", result.count, branch);
  emit_kb_progress(app, "publish", msg);
  // A push that cannot run now stays waiting for the next try; the sync goes on.
  auto pushing = pull_and_push(app, dir, std::move(branch));
  if (auto pushed = co_await git_unless_abandoned(std::move(pushing), "Pushing the waiting commits"))
    result.pushed = *pushed;
  co_return result;
}

Task<KeyedLock::Guard> lock_kb_clone(fs::path clone) {
  // Never destroyed: an operation may still hold it while the process exits.
  static auto* locks = new KeyedLock();
  std::string key = clone.lexically_normal().string();
  co_return co_await locks->lock(std::move(key));
}

}  // namespace quenza

// The only place where the knowledge repository talks to git.
#include <signal.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kb/git_internal.hpp"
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

namespace kb_git {

std::shared_ptr<spdlog::logger> logger() { return log::get("quenza_lib::commands::kb"); }

std::string path_arg(const fs::path& p) { return text::to_valid_utf8(p.string()); }

}  // namespace kb_git

using kb_git::logger;
using kb_git::path_arg;

namespace {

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

// When each git of this process started: a lock file older than all of them
// was left by a git that no longer runs.
std::mutex g_running_mutex;
std::multiset<fs::file_time_type>& running_starts() {
  static auto* starts = new std::multiset<fs::file_time_type>();
  return *starts;
}

class RunningGit {
 public:
  RunningGit() {
    std::lock_guard lock(g_running_mutex);
    m_it = running_starts().insert(fs::file_time_type::clock::now());
  }
  RunningGit(const RunningGit&) = delete;
  RunningGit& operator=(const RunningGit&) = delete;
  ~RunningGit() {
    std::lock_guard lock(g_running_mutex);
    running_starts().erase(m_it);
  }

 private:
  std::multiset<fs::file_time_type>::iterator m_it;
};

// The clone a git step works in ("-C" and the folder first).
std::optional<fs::path> clone_of(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "-C") return std::nullopt;
  return fs::path(args[1]);
}

// The lock file a failed step names ("Unable to create '<path>': File
// exists."), when it lies in the clone's git folder.
std::optional<fs::path> lock_named_in(std::string_view err, const fs::path& clone) {
  constexpr std::string_view kOpen = "Unable to create '";
  auto start = err.find(kOpen);
  if (start == std::string_view::npos) return std::nullopt;
  start += kOpen.size();
  auto end = err.find("': File exists", start);
  if (end == std::string_view::npos) return std::nullopt;
  fs::path lock(std::string(err.substr(start, end - start)));
  if (lock.is_relative()) lock = clone / lock;
  if (lock.extension() != ".lock") return std::nullopt;
  fs::path rel = lock.lexically_normal().lexically_relative((clone / ".git").lexically_normal());
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
  return lock;
}

// What git wrote, kept up to a bound per stream.
struct Collected {
  std::mutex mutex;
  std::string out;
  std::string err;
};
constexpr std::size_t kKeptOutput = 4 << 20;

Task<ProcessOutput> run_git_once(std::vector<std::string> args, std::optional<std::chrono::milliseconds> limit) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cancelled(cs)) throw Error("Git call cancelled");
  std::string joined = joined_redacted(args);
  ProcessSpec spec = git_spec(std::move(args));
  spec.timeout = limit;
  auto collected = std::make_shared<Collected>();
  spec.on_line = [collected](OutputStream stream, std::string_view line) {
    std::lock_guard lock(collected->mutex);
    std::string& to = stream == OutputStream::Stdout ? collected->out : collected->err;
    if (to.size() >= kKeptOutput) return;
    to.append(line);
    to += '\n';
  };
  RunningGit running;
  auto child = ChildProcess::spawn(std::move(spec));
  ProcessOutput out;
  try {
    out.status = co_await child->wait();
  } catch (...) {
    spawn_detached(stop_child(child), "git stop");
    throw;
  }
  if (cancelled(cs)) {
    spawn_detached(stop_child(child), "git stop");
    throw Error("Git call cancelled");
  }
  if (out.status.timed_out && limit)
    throw Error(fmt::format("Git timed out after {}s ({})", seconds_text(*limit), joined));
  std::lock_guard lock(collected->mutex);
  out.out = std::move(collected->out);
  out.err = std::move(collected->err);
  co_return out;
}

Task<ProcessOutput> run_git_retrying(std::vector<std::string> args,
                                     std::optional<std::chrono::milliseconds> limit) {
  std::optional<fs::path> clone = clone_of(args);
  // What a git killed mid-commit leaves makes every later step fail.
  if (clone) kb_git::remove_stale_lock(*clone / ".git" / "index.lock");
  if (!clone) co_return co_await run_git_once(std::move(args), limit);
  ProcessOutput out = co_await run_git_once(args, limit);
  if (out.status.success()) co_return out;
  auto lock = lock_named_in(out.err, *clone);
  if (lock && kb_git::remove_stale_lock(*lock)) out = co_await run_git_once(std::move(args), limit);
  co_return out;
}

}  // namespace

namespace kb_git {

bool remove_stale_lock(const fs::path& lock) {
  // Held while removing: a git starting meanwhile counts as running.
  std::lock_guard guard(g_running_mutex);
  std::error_code ec;
  auto written = fs::last_write_time(lock, ec);
  if (ec) return false;
  if (!running_starts().empty() && written >= *running_starts().begin()) return false;
  if (!fs::remove(lock, ec) || ec) return false;
  logger()->warn("Removed the lock file {} that a stopped git left", path_arg(lock));
  return true;
}

Task<ProcessOutput> run_git_output(std::vector<std::string> args, std::chrono::milliseconds limit) {
  co_return co_await run_git_retrying(std::move(args), effective_limit(limit));
}

Task<ProcessOutput> run_git_captured(std::vector<std::string> args) {
  co_return co_await run_git_retrying(std::move(args), std::nullopt);
}

Task<std::optional<std::string>> rev_parse(std::string dir, std::string rev) {
  std::vector<std::string> args{"-C", dir, "rev-parse", "--verify", "-q", rev + "^{commit}"};
  auto asking = run_git_captured(std::move(args));
  std::optional<ProcessOutput> out = co_await best_effort(logger(), "Asking git for a commit", std::move(asking));
  if (!out || !out->status.success()) co_return std::nullopt;
  std::string sha(text::trim(out->out));
  if (sha.empty()) co_return std::nullopt;
  co_return sha;
}

std::string tracking_ref(std::string_view branch) { return "refs/remotes/origin/" + std::string(branch); }

std::vector<std::string> nul_fields(std::string_view out) {
  // The line reader ends the output with a line feed of its own.
  if (!out.empty() && out.back() == '\n' && (out.size() == 1 || out[out.size() - 2] == '\0'))
    out.remove_suffix(1);
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    fields.emplace_back(out.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

}  // namespace kb_git

using kb_git::run_git_captured;

namespace {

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

// What a discarded clone left behind for the user: the backup of its own
// work, with the paths that work touches.
struct Discarded {
  std::optional<fs::path> backup;
  std::optional<std::vector<std::string>> paths;  // nothing when git could not tell
};

// Makes room for a fresh clone. A clone with work of its own is kept in a
// sibling backup folder instead of being deleted.
Task<Discarded> discard_clone(fs::path clone, std::optional<std::string> old_remote) {
  Discarded out;
  std::error_code ec;
  if (fs::symlink_status(clone, ec).type() == fs::file_type::not_found) co_return out;
  check_replaceable_clone(clone);
  bool is_clone = fs::symlink_status(clone / ".git", ec).type() != fs::file_type::not_found;
  std::optional<std::vector<std::string>> own;
  if (is_clone) own = co_await kb_git::own_work_paths(clone, std::move(old_remote));
  if (is_clone && (!own || !own->empty())) {
    auto moving = [clone] { return kb_git::back_up_clone(clone); };
    out.backup = co_await run_blocking(std::move(moving));
    out.paths = std::move(own);
    co_return out;
  }
  fs::remove_all(clone, ec);
  if (ec) throw Error(os_error_text(ec));
  co_return out;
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
  ProcessOutput out = co_await kb_git::run_git_output(std::move(args), limit);
  co_return out.status.code && *out.status.code == 0;
}

namespace {

template <typename T>
Task<std::optional<T>> unless_abandoned(Task<T> step, std::string what) {
  std::exception_ptr failure;
  std::optional<T> value;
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

}  // namespace

Task<std::optional<bool>> git_unless_abandoned(Task<bool> step, std::string what) {
  co_return co_await unless_abandoned(std::move(step), std::move(what));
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

Task<bool> sync_git_repo(App& app, std::string url, std::string branch, fs::path clone,
                         KbKeptWork* kept) {
  check_git_url(url);
  check_git_branch(branch);
  std::error_code ec;
  fs::path parent = clone.has_parent_path() ? clone.parent_path() : clone;
  fs::create_directories(parent, ec);
  if (ec) throw Error(os_error_text(ec));
  const std::string dir = path_arg(clone);
  std::optional<std::string> old_remote;
  if (path_exists(clone) && fs::symlink_status(clone / ".git", ec).type() != fs::file_type::not_found) {
    auto remote = co_await current_remote_url(app, clone);
    old_remote = co_await kb_git::rev_parse(dir, kb_git::tracking_ref(branch));
    if (!remote || normalize_git_url(*remote) != normalize_git_url(url)) {
      emit_kb_progress(app, "switch", "Knowledge repository changed. Re-cloning...");
    } else {
      auto msg = fmt::format("Updating knowledge repo ({})...", branch);
      emit_kb_progress(app, "pull", msg);
      std::vector<std::string> checkout{"-C", dir, "checkout", "-q", branch};
      co_await run_git_and_wait(app, std::move(checkout));
      // The clone's own commits are replayed onto what the remote holds now;
      // only a clone that cannot be joined with it is replaced. A remote out
      // of reach leaves the clone as it is.
      kb_git::KbCatchUp joined = co_await kb_git::catch_up(app, dir, branch, kept);
      if (joined == kb_git::KbCatchUp::joined) co_return true;
      if (joined == kb_git::KbCatchUp::unreachable)
        throw Error("git fetch failed for knowledge repository. Check the URL, branch, and access.");
      logger()->warn("git pull failed, re-cloning knowledge repo");
    }
  }
  Discarded discarded = co_await discard_clone(clone, std::move(old_remote));
  auto msg = fmt::format("Cloning knowledge repo (branch: {})...", branch);
  emit_kb_progress(app, "clone", msg);
  // No "--" before the address: check_git_url refused one that starts with
  // '-', and the folder is made to not look like an option either, so the
  // command reads (and a time-out names it) as the user would type it.
  std::string target = dir.empty() || dir.front() != '-' ? dir : "./" + dir;
  std::vector<std::string> args{"clone", "--depth", "1", "--branch", branch, url, target};
  bool cloned = co_await run_git_and_wait(app, std::move(args));
  if (discarded.backup) {
    fs::path backup = *discarded.backup;
    auto settle = [backup, clone, cloned, paths = discarded.paths] {
      // Work the new clone already holds needs no copy of its own.
      if (cloned && paths && kb_git::backup_already_in(backup, clone, *paths)) {
        std::error_code rm;
        fs::remove_all(backup, rm);
        return false;
      }
      prune_kb_clone_backups(clone);
      return true;
    };
    if (co_await run_blocking(std::move(settle))) {
      logger()->warn("Knowledge clone {} holds unpushed work; kept it as {}", dir, path_arg(backup));
      if (kept) kept->backup = path_arg(backup);
    }
  }
  if (!cloned)
    throw Error("git clone failed for knowledge repository. Check the URL, branch, and access.");
  co_return false;
}

Task<std::string> kb_committer_email(App& app) {
  std::string key = setting_key::kb_committer_email;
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

// The files the clone's commits on no remote branch touch.
Task<std::vector<std::string>> waiting_files(std::string dir) {
  std::vector<std::string> args{"-C", dir, "log", "--format=", "--name-only", "-z", "HEAD", "--not", "--remotes"};
  auto asking = run_git_captured(std::move(args));
  std::optional<ProcessOutput> out = co_await best_effort(logger(), "Listing the waiting files", std::move(asking));
  std::vector<std::string> files;
  if (!out || !out->status.success()) co_return files;
  for (std::string& f : kb_git::nul_fields(out->out)) {
    std::string name(text::trim(f));
    if (!name.empty() && std::find(files.begin(), files.end(), name) == files.end())
      files.push_back(std::move(name));
  }
  co_return files;
}

struct PushAnswer {
  bool pushed = false;
  bool changed_remotely = false;
  std::vector<std::string> files;
};

// Pushes the branch, telling a remote that moved on (git's "[rejected]",
// a non-fast-forward or a fetch-first) from every other refusal.
Task<PushAnswer> push_branch(std::string dir, std::string branch) {
  std::vector<std::string> push{"-C", dir, "push", "origin", branch};
  ProcessOutput out = co_await kb_git::run_git_output(std::move(push));
  PushAnswer answer;
  answer.pushed = out.status.success();
  if (answer.pushed) co_return answer;
  answer.changed_remotely = out.err.find("[rejected]") != std::string::npos ||
                            out.err.find("non-fast-forward") != std::string::npos ||
                            out.err.find("(fetch first)") != std::string::npos;
  if (answer.changed_remotely) answer.files = co_await waiting_files(dir);
  co_return answer;
}

// Catches up with the remote and pushes.
Task<PushAnswer> pull_and_push(App& app, std::string dir, std::string branch, KbKeptWork* kept) {
  // The outcome of catching up is ignored (the push then says what went
  // wrong), but an abandoned operation stops here.
  auto catching_up = catch_up_with_remote(app, dir, branch, kept);
  co_await git_unless_abandoned(std::move(catching_up), "Catching up with the remote before a push");
  co_return co_await push_branch(std::move(dir), std::move(branch));
}

void take_push(KbGitOutcome& outcome, PushAnswer answer) {
  outcome.pushed = answer.pushed;
  outcome.changed_remotely = answer.changed_remotely;
  outcome.files = std::move(answer.files);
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
    take_push(outcome, co_await pull_and_push(app, std::move(dir), std::move(branch), &outcome.kept));
    co_return outcome;
  }
  std::string email = co_await kb_committer_email(app);
  std::vector<std::string> commit{"-C", dir, "-c", "user.name=Quenza", "-c", "user.email=" + email,
                                  "commit", "-m", message};
  if (!(co_await run_git_and_wait(app, std::move(commit)))) throw Error(commit_failed);
  outcome.committed = true;
  take_push(outcome, co_await pull_and_push(app, std::move(dir), std::move(branch), &outcome.kept));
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
                                         std::string branch, KbKeptWork* kept) {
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
  auto pushing = pull_and_push(app, dir, std::move(branch), kept);
  if (auto pushed = co_await unless_abandoned(std::move(pushing), "Pushing the waiting commits")) {
    result.pushed = pushed->pushed;
    result.changed_remotely = pushed->changed_remotely;
    result.files = std::move(pushed->files);
  }
  co_return result;
}

Task<KbRefresh> refresh_kb_clone(App& app, std::string url, std::string branch, fs::path clone) {
  KbRefresh refresh;
  // Before the refresh: the commits a refused push left behind go out first,
  // replayed onto the remote when it moved on.
  refresh.waiting = co_await push_waiting_commits(app, clone, url, branch, &refresh.kept);
  refresh.in_place = co_await sync_git_repo(app, std::move(url), std::move(branch), clone, &refresh.kept);
  co_return refresh;
}

Task<KeyedLock::Guard> lock_kb_clone(App& app, fs::path clone) {
  // Never destroyed: an operation may still hold it while the process exits.
  static auto* locks = new KeyedLock();
  std::string key = clone.lexically_normal().string();
  std::optional<KeyedLock::Guard> held = locks->try_lock(key);
  if (!held) {
    emit_kb_progress(app, "wait", "Waiting for another knowledge repository operation to finish...");
    held.emplace(co_await locks->lock(std::move(key)));
  }
  // What a write killed mid-copy left must never be committed.
  auto sweep = [clone] { return sweep_app_temp_files(clone); };
  auto sweeping = run_blocking(std::move(sweep));
  co_await best_effort(logger(), "Sweeping temporary copies from the clone", std::move(sweeping));
  co_return std::move(*held);
}

}  // namespace quenza

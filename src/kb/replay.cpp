// The clone's own work when the remote moved on: replayed onto the remote's
// commits, kept beside the remote's version of a file both sides changed, or
// kept as a backup of the whole clone. Nothing a member committed is dropped.
#include <algorithm>
#include <ctime>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "kb/git_internal.hpp"
#include "kb/kb.hpp"
#include "shell/app.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace quenza {

namespace fs = std::filesystem;
using kb_git::KbCatchUp;
using kb_git::catch_up;
using kb_git::logger;
using kb_git::nul_fields;
using kb_git::path_arg;
using kb_git::rev_parse;
using kb_git::run_git_captured;
using kb_git::run_git_output;

namespace {

// "20261217T193339Z", from the app's clock.
std::string utc_stamp() {
  // The stamp comes from now() and not from the system clock directly, the same clock
  // prune_kb_clone_backups measures ages with.
  std::time_t t = std::chrono::system_clock::to_time_t(now());
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  // The width is fixed at 16 characters (8 digits, T, 6 digits, Z), so sorting names as text sorts
  // them by time. prune_kb_clone_backups cuts 16 characters and parses this same format, so the
  // two must change together.
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return buf;
}

// Reduces a git run to whether it succeeded and drops its output. Where the exit code itself
// matters, as with `diff --quiet`, run_git_captured is used instead.
Task<bool> git_ok(std::vector<std::string> args) {
  ProcessOutput out = co_await run_git_output(std::move(args));
  co_return out.status.success();
}

// Mode and object id are what `update-index --cacheinfo` needs to put a file's content under
// another name. The `taken` maps use the paths alone and hold blank entries.
struct TreeEntry {
  std::string mode;
  std::string sha;
};

// The entries of `commit` at the given paths (files only).
Task<std::optional<std::map<std::string, TreeEntry>>> entries_at(std::string dir, std::string commit,
                                                                 std::vector<std::string> paths) {
  std::map<std::string, TreeEntry> out;
  // With nothing after "--", ls-tree would list the whole tree, so an empty request is answered
  // here.
  if (paths.empty()) co_return out;
  // -z keeps names unquoted and NUL-separated, and --full-tree gives paths from the root of the
  // tree, so they compare equal to the paths from `git diff`.
  std::vector<std::string> args{"-C", dir, "ls-tree", "-r", "-z", "--full-tree", commit, "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  ProcessOutput listed = co_await run_git_captured(std::move(args));
  // No value means git failed. A path merely absent from the map does not exist as a file in that
  // commit.
  if (!listed.status.success()) co_return std::nullopt;
  // "<mode> <type> <object>\t<path>"
  for (const std::string& field : nul_fields(listed.out)) {
    auto tab = field.find('\t');
    // The cut is at the first tab, because the path after it may hold spaces: "100644 blob
    // <sha>\tnotes/a b.md" gives three parts and "notes/a b.md". Submodules are listed with type
    // "commit" and are skipped below.
    if (tab == std::string::npos) continue;
    auto parts = text::split_whitespace(std::string_view(field).substr(0, tab));
    if (parts.size() != 3 || parts[1] != "blob") continue;
    out[field.substr(tab + 1)] = TreeEntry{std::string(parts[0]), std::string(parts[2])};
  }
  co_return out;
}

// The files that changed between two commits, each with git's letter.
Task<std::optional<std::vector<std::pair<char, std::string>>>> changes_between(std::string dir, std::string from,
                                                                               std::string to) {
  // With --no-renames a rename arrives as a delete and an add, so a record is a status letter and
  // one path. The loop below steps in twos and depends on that.
  std::vector<std::string> args{"-C", dir, "diff", "--no-renames", "--name-status", "-z", from, to};
  ProcessOutput out = co_await run_git_captured(std::move(args));
  if (!out.status.success()) co_return std::nullopt;
  std::vector<std::string> fields = nul_fields(out.out);
  std::vector<std::pair<char, std::string>> changes;
  // The fields "M", "a.md", "D", "b.md" become ('M', "a.md") and ('D', "b.md"). A last field
  // without a partner is ignored.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    std::string_view status = text::trim(fields[i]);
    if (!status.empty()) changes.emplace_back(status.front(), fields[i + 1]);
  }
  co_return changes;
}

// A name for the member's version beside `path` that neither side uses:
// "notes/a.conflict-<stamp>.md".
std::string beside_name(const std::string& path, const std::string& stamp, const fs::path& clone,
                        const std::map<std::string, TreeEntry>& taken) {
  fs::path p(path);
  // Forward slashes are kept, as git writes them, so that the candidate can be compared with the
  // keys of `taken`.
  std::string dir = p.has_parent_path() ? p.parent_path().generic_string() + "/" : std::string();
  std::string ext = p.extension().string();
  std::string stem = p.stem().string();
  // The first try carries no number, and later ones get -2 up to -100:
  // "notes/a.conflict-<stamp>-2.md".
  for (int n = 1; n <= 100; ++n) {
    std::string tail = ".conflict-" + stamp + (n == 1 ? std::string() : fmt::format("-{}", n)) + ext;
    std::string candidate = dir + fit_file_name(stem, tail);
    std::error_code ec;
    // `taken` covers the remote's tree and the names given out earlier in the run; the look at the
    // disk covers untracked files, which git's trees do not know. symlink_status also sees a link
    // whose target is gone.
    if (!taken.count(candidate) &&
        fs::symlink_status(clone / candidate, ec).type() == fs::file_type::not_found)
      return candidate;
  }
  throw Error(fmt::format("No free name to keep your version of `{}` beside the remote's", path));
}

// The member's changes since `base` applied onto the remote's `theirs`, file
// by file: a file only the member changed takes the member's version; a file
// both changed keeps the remote's, with the member's beside it; a waiting
// delete of a file the remote changed is not applied. One commit holds it.
// False (the clone back on the member's commits) when it cannot be done.
Task<bool> keep_beside(std::string dir, std::string branch, std::string base, std::string mine,
                       std::string theirs, std::uint64_t waiting, std::string email, KbKeptWork& kept) {
  // Only committed work is moved; uncommitted changes would be overwritten.
  std::vector<std::string> status{"-C", dir, "status", "--porcelain", "--untracked-files=no"};
  ProcessOutput dirty = co_await run_git_captured(std::move(status));
  // A status that could not be read counts as dirty, because the checkouts below replace files in
  // the working tree.
  if (!dirty.status.success() || !text::is_blank(dirty.out)) co_return false;
  // Only paths the member changed are walked. What the remote alone changed arrives with the
  // checkout of `theirs` and needs no step.
  auto changes = co_await changes_between(dir, base, mine);
  if (!changes) co_return false;
  std::vector<std::string> paths;
  for (const auto& c : *changes) paths.push_back(c.second);
  // The same paths are read on three sides: the member's, the remote's and the common start.
  // Comparing the three tells who changed a file.
  auto ours = co_await entries_at(dir, mine, paths);
  auto remote = co_await entries_at(dir, theirs, paths);
  auto before = co_await entries_at(dir, base, paths);
  if (!ours || !remote || !before) co_return false;
  // Names the remote's tree already uses, for the beside names.
  std::vector<std::string> all{"-C", dir, "ls-tree", "-r", "-z", "--name-only", "--full-tree", theirs};
  ProcessOutput names = co_await run_git_captured(std::move(all));
  std::map<std::string, TreeEntry> taken;
  for (std::string& n : nul_fields(names.out)) taken[n] = TreeEntry{};

  // This moves the branch itself onto the remote's commit. Once it succeeds, every failure must go
  // through the forced checkout at the end, or the branch would no longer name the member's
  // commits. If it fails, git leaves the branch where it was.
  std::vector<std::string> onto{"-C", dir, "checkout", "-q", "-B", branch, theirs};
  if (!(co_await git_ok(std::move(onto)))) co_return false;
  KbKeptWork found;
  bool applied = true;
  // Taken once, so all files kept beside in one run carry the same stamp.
  const std::string stamp = utc_stamp();
  // An empty id stands for "no such file", which lets the comparisons below treat a delete like
  // any other change.
  auto sha_in = [](const std::map<std::string, TreeEntry>& m, const std::string& p) {
    auto it = m.find(p);
    return it == m.end() ? std::string() : it->second.sha;
  };
  for (const auto& [letter, path] : *changes) {
    std::string mine_sha = sha_in(*ours, path), theirs_sha = sha_in(*remote, path);
    if (mine_sha == theirs_sha) continue;  // the remote holds it already
    // The remote still has what the common start had, so the member's side wins outright. A file
    // the member added also lands here, as both ids are empty. `checkout <commit> -- path` updates
    // index and working tree together, and `rm` does the same for a delete.
    if (theirs_sha == sha_in(*before, path)) {
      std::vector<std::string> step = mine_sha.empty()
          ? std::vector<std::string>{"-C", dir, "rm", "-q", "-f", "--ignore-unmatch", "--", path}
          : std::vector<std::string>{"-C", dir, "checkout", mine, "--", path};
      // One failed step undoes the whole run: the reset below also discards the steps that worked.
      if (!(co_await git_ok(std::move(step)))) applied = false;
      continue;
    }
    // The member deleted what the remote edited. The remote's file stays, and the path is reported
    // instead.
    if (mine_sha.empty()) {
      found.not_deleted.push_back(path);
      continue;
    }
    auto naming = [&] { return beside_name(path, stamp, fs::path(dir), taken); };
    // beside_name throws when it runs out of names. Caught here, that becomes an empty value and
    // leads to the reset; an exception leaving this coroutine would skip it.
    std::optional<std::string> beside = best_effort(logger(), "Naming the kept version", naming);
    if (!beside) {
      applied = false;
      break;
    }
    taken[*beside] = TreeEntry{};
    // at() finds the path, since a non-empty mine_sha came from this same map.
    const TreeEntry& entry = ours->at(path);
    // The member's blob enters the index under its new name with its old mode, as in
    // "100644,<sha>,notes/a.conflict-<stamp>.md". The checkout after it writes the file from that
    // index entry, so the order cannot be swapped.
    std::vector<std::string> add{"-C", dir, "update-index", "--add", "--cacheinfo",
                                 entry.mode + "," + entry.sha + "," + *beside};
    std::vector<std::string> write{"-C", dir, "checkout", "--", *beside};
    if (!(co_await git_ok(std::move(add))) || !(co_await git_ok(std::move(write)))) {
      applied = false;
      break;
    }
    found.beside.emplace_back(path, *beside);
  }
  if (applied) {
    std::vector<std::string> staged{"-C", dir, "diff", "--cached", "--quiet"};
    ProcessOutput diff = co_await run_git_captured(std::move(staged));
    // `diff --cached --quiet` exits with 1 when something is staged. Nothing is staged when, for
    // example, the only change was a delete that was not applied; `git commit` would then fail and
    // undo a run that was fine.
    if (diff.status.code && *diff.status.code == 1) {
      // The -c options give the identity for this one command and leave the clone's configuration
      // alone.
      std::vector<std::string> commit{"-C", dir, "-c", "user.name=Quenza", "-c",
                                      "user.email=" + email, "commit", "-q",
                                      "-m", fmt::format("quenza: replay {} waiting commit(s) onto the remote's changes", waiting)};
      applied = co_await git_ok(std::move(commit));
    }
  }
  if (!applied) {
    // Back onto the member's own commits, as before.
    std::vector<std::string> back{"-C", dir, "checkout", "-q", "-f", "-B", branch, mine};
    co_await git_ok(std::move(back));
    co_return false;
  }
  // Filled in only after success, so the caller does not report files of a run that was undone.
  kept.add(std::move(found));
  co_return true;
}

}  // namespace

// Folds the three results into one: an unreachable remote and a clone left apart both come out as
// false. kb_git::catch_up tells them apart.
Task<bool> catch_up_with_remote(App& app, std::string dir, std::string branch, KbKeptWork* kept) {
  co_return co_await catch_up(app, std::move(dir), std::move(branch), kept) == KbCatchUp::joined;
}

// Tries the least intrusive way first: nothing to do, then a rebase, then keep_beside file by
// file. `unreachable` means the fetch failed; `apart` means that a commit could not be read or
// that the clone's commits could not be joined to the remote's.
Task<KbCatchUp> kb_git::catch_up(App& app, std::string dir, std::string branch, KbKeptWork* kept) {
  check_git_branch(branch);
  const std::string tracking = kb_git::tracking_ref(branch);
  // Read before the fetch, which moves this ref. `old` then marks where the remote's earlier
  // history ends and the clone's own commits begin; it is empty when the ref does not exist yet.
  auto old = co_await rev_parse(dir, tracking);
  std::vector<std::string> fetch{"-C", dir, "fetch", "origin", branch};
  if (!(co_await run_git_and_wait(app, std::move(fetch)))) co_return KbCatchUp::unreachable;
  auto theirs = co_await rev_parse(dir, tracking);
  auto mine = co_await rev_parse(dir, "HEAD");
  if (!theirs || !mine) co_return KbCatchUp::apart;
  if (*mine == *theirs) co_return KbCatchUp::joined;
  // Counts commits reachable from `mine` but not from `old`: with `old` at A and a clone of A-B-C
  // the count is 2. A count that cannot be read stays 0, which rules out keep_beside below.
  std::vector<std::string> counting{"-C", dir, "rev-list", "--count", *mine, "--not", old ? *old : *theirs};
  ProcessOutput counted = co_await run_git_captured(std::move(counting));
  std::uint64_t waiting = 0;
  if (counted.status.success())
    waiting = best_effort(logger(), "Reading the count of waiting commits",
                          [&] { return std::stoull(std::string(text::trim(counted.out))); })
                  .value_or(0);

  // Only the commits made since the remote branch stood at `old` are the
  // clone's own: after a force-push the old history is no work of ours.
  std::string email = co_await kb_committer_email(app);
  // Replays the commits after `old` onto `theirs`: with `old` at A, a clone of A-B-C and a remote
  // now at X, the result is X-B'-C'. --autostash sets uncommitted changes aside for the rebase and
  // brings them back afterwards.
  std::vector<std::string> rebase{"-C", dir, "-c", "user.name=Quenza", "-c", "user.email=" + email,
                                  "rebase", "-q", "--autostash", "--onto", *theirs, old ? *old : *theirs};
  if (co_await run_git_and_wait(app, std::move(rebase))) co_return KbCatchUp::joined;
  // A rebase stopped by a conflict leaves HEAD detached halfway. The abort returns to the branch
  // at `mine`, where keep_beside has to start.
  std::vector<std::string> abort{"-C", dir, "rebase", "--abort"};
  co_await run_git_and_wait(app, std::move(abort));
  if (waiting == 0) co_return KbCatchUp::apart;
  std::string base = old ? *old : std::string();
  // Without an earlier tracking ref the common ancestor serves as the start. Histories that share
  // none make merge-base fail, and the clone stays apart.
  if (base.empty()) {
    std::vector<std::string> merge_base{"-C", dir, "merge-base", *mine, *theirs};
    ProcessOutput mb = co_await run_git_captured(std::move(merge_base));
    if (!mb.status.success()) co_return KbCatchUp::apart;
    base = std::string(text::trim(mb.out));
  }
  // Collected in a local first, because `kept` may be null.
  KbKeptWork found;
  bool joined = co_await keep_beside(dir, branch, base, *mine, *theirs, waiting, email, found);
  if (joined && kept) kept->add(std::move(found));
  co_return joined ? KbCatchUp::joined : KbCatchUp::apart;
}

namespace kb_git {

// Lists what the clone alone holds: uncommitted and untracked files first, then files touched by
// unpushed commits. No value means git could not answer, which differs from an empty list.
Task<std::optional<std::vector<std::string>>> own_work_paths(fs::path clone, std::optional<std::string> old_remote) {
  const std::string dir = path_arg(clone);
  std::vector<std::string> paths;
  // With -z a rename would add a second field that has no status letters. --no-renames avoids
  // that, so the same cut fits all entries.
  std::vector<std::string> status_args{"-C", dir, "status", "--porcelain", "-z", "--no-renames"};
  auto asking_status = run_git_captured(std::move(status_args));
  std::optional<ProcessOutput> status =
      co_await best_effort(logger(), "Asking git for the clone's changes", std::move(asking_status));
  if (!status || !status->status.success()) co_return std::nullopt;
  // An entry is two status letters, a space and the path: " M notes/a.md" gives "notes/a.md".
  for (const std::string& entry : nul_fields(status->out))
    if (entry.size() > 3) paths.push_back(entry.substr(3));
  // Commits on no remote branch, counted from where the remote branch stood
  // before the fetch: a force-push makes the old history nobody's work.
  std::vector<std::string> log_args{"-C", dir, "log", "--format=", "--name-only", "-z", "--branches", "--not"};
  // Whatever follows --not is excluded, so both the old remote commit and --remotes must come
  // after it.
  if (old_remote) log_args.push_back(*old_remote);
  log_args.push_back("--remotes");
  auto asking_log = run_git_captured(std::move(log_args));
  std::optional<ProcessOutput> unpushed =
      co_await best_effort(logger(), "Asking git for the clone's unpushed commits", std::move(asking_log));
  if (!unpushed || !unpushed->status.success()) co_return std::nullopt;
  for (std::string& f : nul_fields(unpushed->out)) {
    std::string name(text::trim(f));
    // Several commits may touch one file, and the status may have named it already; it is listed
    // once.
    if (!name.empty() && std::find(paths.begin(), paths.end(), name) == paths.end()) paths.push_back(std::move(name));
  }
  co_return paths;
}

// Renames the folder instead of copying it, so the clone's path is free afterwards. When no name
// is free or the rename fails it throws, and the clone stays in place.
fs::path back_up_clone(const fs::path& clone) {
  std::error_code ec;
  const std::string stamp = utc_stamp();
  fs::path backup = clone;
  // += extends the last name, so "/data/kb" becomes "/data/kb.backup-<stamp>", a sibling; /= would
  // point inside the clone. kb_clone_backups looks for this same prefix.
  backup += ".backup-" + stamp;
  for (int n = 2; fs::symlink_status(backup, ec).type() != fs::file_type::not_found; ++n) {
    if (n > 100) throw Error(fmt::format("No free name to keep {} aside", path_arg(clone)));
    backup = clone;
    backup += fmt::format(".backup-{}-{}", stamp, n);
  }
  fs::rename(clone, backup, ec);
  if (ec) throw Error(os_error_text(ec));
  return backup;
}

// True when each path is in the same state on both sides: absent from both, or with equal bytes.
// An empty list is therefore true.
bool backup_already_in(const fs::path& backup, const fs::path& clone, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // An empty path would name the folder itself and prove nothing about a file.
    if (path.empty()) return false;
    std::error_code a, b;
    bool in_backup = fs::symlink_status(backup / path, a).type() != fs::file_type::not_found;
    bool in_clone = fs::symlink_status(clone / path, b).type() != fs::file_type::not_found;
    if (in_backup != in_clone) return false;
    if (!in_backup) continue;
    auto mine = read_file(backup / path);
    auto theirs = read_file(clone / path);
    // A file that cannot be read counts as different, so true rests on contents that were really
    // compared.
    if (!mine || !theirs || *mine != *theirs) return false;
  }
  return true;
}

}  // namespace kb_git

std::vector<fs::path> kb_clone_backups(const fs::path& clone) {
  std::vector<fs::path> out;
  const std::string prefix = clone.filename().string() + ".backup-";
  std::error_code ec;
  // A bare relative name has no parent part; its siblings are in the current directory.
  fs::path parent = clone.has_parent_path() ? clone.parent_path() : fs::path(".");
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sub;
    // rfind with position 0 tests for the prefix at the start. Links are left out, so pruning acts
    // on real folders.
    if (it->path().filename().string().rfind(prefix, 0) == 0 && it->is_directory(sub) && !it->is_symlink(sub))
      out.push_back(it->path());
  }
  // The stamp in the name orders them, newest first.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
  return out;
}

// A backup goes only when it is both beyond the newest kKeptBackups and older than kBackupAge.
// Starting at that index relies on the newest-first order of the list.
void prune_kb_clone_backups(const fs::path& clone) {
  std::vector<fs::path> backups = kb_clone_backups(clone);
  const std::string prefix = clone.filename().string() + ".backup-";
  for (std::size_t i = kKeptBackups; i < backups.size(); ++i) {
    // The cut drops a counter such as "-2", so "20261217T193339Z-2" is read as the same moment. A
    // name whose stamp does not parse is left alone.
    std::string stamp = backups[i].filename().string().substr(prefix.size(), 16);
    std::tm made{};
    if (!strptime(stamp.c_str(), "%Y%m%dT%H%M%SZ", &made)) continue;
    // timegm reads the fields as UTC, matching gmtime_r in utc_stamp; mktime would shift them by
    // the local zone.
    auto when = std::chrono::system_clock::from_time_t(timegm(&made));
    if (now() - when < kBackupAge) continue;
    std::error_code ec;
    fs::remove_all(backups[i], ec);
    if (ec) logger()->warn("Could not remove the old backup {}: {}", path_arg(backups[i]), ec.message());
  }
}

}  // namespace quenza

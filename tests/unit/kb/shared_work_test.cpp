// Two members of one team on one repository: whatever one of them saved is on
// the remote, in a named file beside a colleague's version, or in a backup
// the result names; never dropped without a word.
#include <gtest/gtest.h>

#include <set>

#include "kb_env.hpp"
#include "shell/path_env.hpp"
#include "util/test_seams.hpp"
#include "util/time.hpp"

namespace quenza::testing {
namespace {

SysTime at(std::int64_t unix_seconds) { return SysTime(std::chrono::seconds(unix_seconds)); }
// Conflict copies and backup folders carry the time in their names, so the tests pin the clock to
// this second.
constexpr std::int64_t kNoon = 1797534000;  // 2026-12-17T19:00:00Z
// The same instant as kNoon in the form used in file and folder names; change the two together, or
// each expected name below stops matching.
const std::string kStamp = "20261217T190000Z";

// Member B is the app; member A pushes with a clone of their own.
class KbMembers : public ::testing::Test {
 protected:
  // Leaves B with a clone that holds "base" while the memory folder of p1 already holds "mine".
  // The first publish in a test therefore has one real change to commit, and a colleague's later
  // push of the same file collides with it. The clock is pinned first so that nothing is stamped
  // with the real time.
  void SetUp() override {
    set_now_override(at(kNoon));
    url = env.make_remote("team", {{"README.md", "readme"}, {"projects/team-wiki-2/overview.md", "base"}});
    env.set_setting("knowledge_repo_url", url);
    env.add_named_project("p1", "Team Wiki 2");
    write_file(env.default_memory_dir("p1") / "overview.md", "mine");
    env.ok("sync_knowledge_repo", Json::object());
  }
  // The override outlives the fixture object, so it is taken back here; otherwise later tests in
  // the same process would run at the pinned time.
  void TearDown() override { set_now_override(std::nullopt); }

  void allow_pushes() { fs::remove(fs::path(url.substr(7)) / "hooks" / "pre-receive"); }
  // Backups lie next to the clone, not in it, hence the walk over the parent folder. The order of
  // the walk is unspecified, so compare the result by content or size only.
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(env.clone().parent_path()))
      if (e.path().filename().string().find(".backup-") != std::string::npos) out.push_back(e.path().string());
    return out;
  }
  // A fake git first on the search path whose fetch fetches nothing: the
  // clone then never learns that the remote moved on.
  void blind_fetches() {
    fs::path script = env.bin() / "git";
    // The pattern needs a space on both sides, so it catches `git -C dir fetch origin` but not a
    // call whose first argument is fetch. Exit 0 makes the caller believe the fetch worked.
    // Everything else goes to git by its absolute path, since a plain `git` could find this script
    // again and loop.
    write_file(script, "#!/bin/sh\ncase \"$*\" in\n  *\" fetch \"*) exit 0 ;;\nesac\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    fix_path_env();
  }

  // A colleague's force-push: the branch replaced by one unrelated commit.
  void force_push(const std::map<std::string, std::string>& files) {
    // A fresh repository shares no commit with the remote, which is what makes the histories
    // unrelated; the folder is gone again when the method returns.
    TempDir work;
    fs::path dir = work.path() / "w";
    env.git({"init", "-q", "-b", "main", dir.string()});
    for (const auto& [path, content] : files) write_file(dir / path, content);
    env.git({"-C", dir.string(), "add", "-A"});
    // The identity is given on the command line, so the commit does not depend on a git
    // configuration of the machine.
    env.git({"-C", dir.string(), "-c", "user.name=A", "-c", "user.email=a@example.com", "commit", "-q", "-m", "rewritten"});
    // Without --force the remote would refuse this, because its present tip is not an ancestor of
    // the new commit.
    env.git({"-C", dir.string(), "push", "-q", "--force", url, "main"});
  }

  KbEnv env;
  std::string url;
};

TEST_F(KbMembers, RefusedThenConflictingWorkIsKeptBesideTheColleagues) {
  // B's publish and delete are refused; the commits wait in B's clone.
  env.reject_pushes(url);
  Json published = env.ok("publish_memory_to_kb", {{"projectId", "p1"}});
  EXPECT_EQ(published.at("message"),
            "Committed 1 file(s) to `projects/team-wiki-2` locally, but push failed \u2014 check Git "
            "credentials for the knowledge repo.");
  // A second waiting commit on top of the publish, this one a delete, so the later replay meets
  // both kinds of conflict.
  Json deleted = env.ok("delete_kb_files", {{"relativePaths", {"README.md"}}});
  EXPECT_EQ(deleted.at("pushed"), false);
  // A changes both files.
  allow_pushes();
  // Both sides now differ from the common base: overview.md went from "base" to "mine" here and to
  // "theirs" there, and README.md was deleted here but edited there.
  env.push_files(url, {{"projects/team-wiki-2/overview.md", "theirs"}, {"README.md", "readme v2"}}, "A");

  env.clear_events();
  Json status = env.ok("sync_knowledge_repo", Json::object());
  // The stamp goes between stem and extension, so the copy still ends in .md and is indexed and
  // listed like other Markdown files.
  const std::string beside = "projects/team-wiki-2/overview.conflict-" + kStamp + ".md";
  // The numbers follow from the set-up: the 2 commits are the publish and the delete, and the 3
  // files are the changed overview.md, the changed README.md and the new conflict copy.
  EXPECT_EQ(status.at("lastMessage"),
            "Sync complete. 3 file(s) indexed, 0 RAG chunk(s). 2 waiting commit(s) were pushed to "
            "origin/main. `projects/team-wiki-2/overview.md` was changed by a colleague too: your "
            "version is kept as `" + beside + "` beside theirs. `README.md` was changed by a colleague, "
            "so your delete of it was not applied.");
  EXPECT_EQ(env.remote_file(url, "projects/team-wiki-2/overview.md"), "theirs");
  EXPECT_EQ(env.remote_file(url, beside), "mine");
  EXPECT_EQ(env.remote_file(url, "README.md"), "readme v2");
  EXPECT_EQ(read_file(env.clone() / beside), "mine");
  EXPECT_TRUE(backups().empty());
  // Reads the newest commit of the bare repository directly. `%cn` is the committer, "Quenza", and
  // the rest is the subject, so both waiting commits arrive under one replay commit at the tip.
  EXPECT_EQ(env.git({"--git-dir", url.substr(7), "log", "-1", "--format=%cn %s"}),
            "Quenza quenza: replay 2 waiting commit(s) onto the remote's changes\n");
  std::vector<std::string> listed;
  for (const Json& f : env.ok("list_kb_files", Json::object())) listed.push_back(f.at("relativePath"));
  // The sync must have indexed the copy as well, so that B can find the kept version from the app
  // and not only on disk.
  EXPECT_NE(std::find(listed.begin(), listed.end(), beside), listed.end());
}

TEST_F(KbMembers, APublishAfterAColleaguesChangeKeepsBoth) {
  env.reject_pushes(url);
  EXPECT_EQ(env.ok("publish_memory_to_kb", {{"projectId", "p1"}}).at("pushed"), false);
  allow_pushes();
  env.push_files(url, {{"projects/team-wiki-2/overview.md", "theirs"}}, "A");
  // The next publish replays the waiting commit before its own push.
  write_file(env.default_memory_dir("p1") / "more.md", "more");
  // Only more.md counts as published now. The earlier overview.md travels in the waiting commit
  // and is reported separately, so the message has both a 1 for files and a 1 for commits.
  Json r = env.ok("publish_memory_to_kb", {{"projectId", "p1"}});
  const std::string beside = "projects/team-wiki-2/overview.conflict-" + kStamp + ".md";
  EXPECT_EQ(r.at("pushed"), true);
  EXPECT_EQ(r.at("message"),
            "Auto-published 1 file(s) to `projects/team-wiki-2` and pushed to origin/main. 1 earlier "
            "waiting commit(s) went with it. `projects/team-wiki-2/overview.md` was changed by a colleague too: your version is kept "
            "as `" + beside + "` beside theirs.");
  // The memory folder still holds "mine" at this point. The publish must not copy it over the
  // colleague's text once the replay has set it aside.
  EXPECT_EQ(env.remote_file(url, "projects/team-wiki-2/overview.md"), "theirs");
  EXPECT_EQ(env.remote_file(url, beside), "mine");
  EXPECT_EQ(env.remote_file(url, "projects/team-wiki-2/more.md"), "more");
}

TEST_F(KbMembers, ARemoteThatMovedOnReadsAsAChangeNotAsCredentials) {
  env.push_files(url, {{"projects/team-wiki-2/overview.md", "theirs"}}, "A");
  blind_fetches();
  // The fetch reports success but brings nothing, so the clone commits on an outdated tip and the
  // remote turns the push down. The message has to name the changed file instead of blaming
  // credentials as it does for a refusing hook.
  Json r = env.ok("publish_memory_to_kb", {{"projectId", "p1"}});
  EXPECT_EQ(r.at("committed"), true);
  EXPECT_EQ(r.at("pushed"), false);
  EXPECT_EQ(r.at("message"),
            "Committed 1 file(s) to `projects/team-wiki-2` locally, but push failed: The knowledge "
            "repository changed since your copy (projects/team-wiki-2/overview.md); sync to bring "
            "your commit onto it.");
  // Adds a second waiting commit. The search text stops at the folder, so the check does not
  // depend on which file in it the message names.
  Json note = env.ok("publish_note_to_kb", {{"projectId", "p1"}, {"title", "N"}, {"noteType", ""}, {"content", "c"}});
  EXPECT_NE(note.at("message").get<std::string>().find(
                "push failed: The knowledge repository changed since your copy (projects/team-wiki-2/"),
            std::string::npos)
      << note.at("message");

  // Once the clone sees the remote again, the sync brings both commits onto it.
  fs::remove(env.bin() / "git");
  Json status = env.ok("sync_knowledge_repo", Json::object());
  EXPECT_NE(status.at("lastMessage").get<std::string>().find("2 waiting commit(s) were pushed to origin/main."),
            std::string::npos)
      << status.at("lastMessage");
  // The refused publish ends like any other conflict: the colleague keeps the file name and B's
  // text moves to the stamped one.
  EXPECT_EQ(env.remote_file(url, "projects/team-wiki-2/overview.md"), "theirs");
  EXPECT_EQ(env.remote_file(url, "projects/team-wiki-2/overview.conflict-" + kStamp + ".md"), "mine");
}

TEST_F(KbMembers, AStaleLockNoLongerBlocksPublishOrDelete) {
  // What a git killed mid-commit leaves.
  write_file(env.clone() / ".git" / "index.lock", "");
  Json r = env.ok("publish_memory_to_kb", {{"projectId", "p1"}});
  EXPECT_EQ(r.at("pushed"), true) << r.at("message");
  EXPECT_EQ(env.remote_file(url, "projects/team-wiki-2/overview.md"), "mine");
  write_file(env.clone() / ".git" / "index.lock", "");
  Json deleted = env.ok("delete_kb_files", {{"relativePaths", {"README.md"}}});
  EXPECT_EQ(deleted.at("message"), "Deleted 1 file(s) and pushed to origin/main.");
  EXPECT_EQ(env.remote_file(url, "README.md"), "");
  write_file(env.clone() / ".git" / "index.lock", "");
  // Publish and delete have already brought the index up to date. Changed and removed files would
  // count here, so 0 shows that neither was left for the sync to find.
  EXPECT_EQ(env.ok("sync_knowledge_repo", Json::object()).at("lastMessage"),
            "Sync complete. 0 file(s) indexed, 0 RAG chunk(s).");
  EXPECT_FALSE(fs::exists(env.clone() / ".git" / "index.lock"));
}

TEST_F(KbMembers, AForcePushWithoutLocalWorkLeavesNoBackup) {
  force_push({{"fresh.md", "fresh"}});
  Json status = env.ok("sync_knowledge_repo", Json::object());
  // One file new, two gone.
  EXPECT_EQ(status.at("lastMessage"), "Sync complete. 3 file(s) indexed, 0 RAG chunk(s).");
  // Checked twice on purpose: the number the status reports and the folders really on disk must
  // agree.
  EXPECT_EQ(status.at("backups"), 0);
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(read_file(env.clone() / "fresh.md"), "fresh");
  EXPECT_FALSE(fs::exists(env.clone() / "README.md"));

  // With work of its own on top of the old history, the work is replayed
  // onto the new one.
  env.reject_pushes(url);
  // This commit sits on the history that holds fresh.md; the next force-push discards that
  // history, so the commit's parent is no longer on the remote.
  EXPECT_EQ(env.ok("publish_memory_to_kb", {{"projectId", "p1"}}).at("pushed"), false);
  allow_pushes();
  force_push({{"again.md", "again"}});
  status = env.ok("sync_knowledge_repo", Json::object());
  EXPECT_NE(status.at("lastMessage").get<std::string>().find("1 waiting commit(s) were pushed"), std::string::npos)
      << status.at("lastMessage");
  // The rewritten branch has no overview.md, so nothing collides and the file keeps its plain
  // name.
  EXPECT_EQ(env.remote_file(url, "projects/team-wiki-2/overview.md"), "mine");
  EXPECT_EQ(env.remote_file(url, "again.md"), "again");
  EXPECT_TRUE(backups().empty());
}

TEST_F(KbMembers, WorkForAnotherAddressIsKeptInANamedBackup) {
  env.reject_pushes(url);
  EXPECT_EQ(env.ok("publish_memory_to_kb", {{"projectId", "p1"}}).at("pushed"), false);
  std::string other = env.make_remote("other", {{"b.md", "b"}});
  // Same clone folder, different remote: the waiting commit belongs to the first address and must
  // not be pushed to the second.
  env.set_setting("knowledge_repo_url", other);
  Json status = env.ok("sync_knowledge_repo", Json::object());
  fs::path backup = env.clone();
  // `+=` appends to the name itself and gives a sibling of the clone; `/` would give a path inside
  // it.
  backup += ".backup-" + kStamp;
  // The 1 is b.md. Files of the replaced clone are not counted as gone, unlike after a force-push
  // on the same address.
  EXPECT_EQ(status.at("lastMessage"),
            "Sync complete. 1 file(s) indexed, 0 RAG chunk(s). Your unpushed work could not be joined "
            "with the remote's and is kept in `" + backup.string() + "`.");
  EXPECT_EQ(status.at("backups"), 1);
  EXPECT_EQ(read_file(backup / "projects/team-wiki-2/overview.md"), "mine");

  // A clone with nothing of its own is simply replaced.
  env.set_setting("knowledge_repo_url", url);
  status = env.ok("sync_knowledge_repo", Json::object());
  EXPECT_EQ(status.at("lastMessage"), "Sync complete. 2 file(s) indexed, 0 RAG chunk(s).");
  // Still the one backup from the first switch; going back replaced a clone without unpushed
  // commits and added none.
  EXPECT_EQ(status.at("backups"), 1);
}

TEST_F(KbMembers, ARemoteOutOfReachLeavesTheCloneAsItIs) {
  fs::path bare = url.substr(7);
  fs::path away = bare;
  away += ".away";
  // Moving the bare repository away makes the fetch fail without touching the address or the
  // clone.
  fs::rename(bare, away);
  CallOutcome r = env.call("sync_knowledge_repo", Json::object());
  const std::string failed = "git fetch failed for knowledge repository. Check the URL, branch, and access.";
  EXPECT_EQ(r.error, failed);
  // The stored text is the returned error behind "Sync failed: ", so a later status can still tell
  // why.
  EXPECT_EQ(env.column("SELECT value FROM kb_sync_state WHERE key = 'last_message'"),
            (std::vector<std::string>{"Sync failed: " + failed}));
  EXPECT_EQ(read_file(env.clone() / "README.md"), "readme");
  EXPECT_TRUE(backups().empty());
  fs::rename(away, bare);
  // The same clone syncs again once the remote is back, so the failure left no state that blocks
  // it.
  EXPECT_TRUE(env.call("sync_knowledge_repo", Json::object()).ok);
}

TEST_F(KbMembers, OldBackupsBeyondTheNewestThreeAreRemoved) {
  fs::path clone = env.clone();
  // All folders are written within moments of each other, so only the stamp in the name can tell
  // their ages apart.
  auto backup = [&](const std::string& stamp) {
    fs::path p = clone;
    p += ".backup-" + stamp;
    write_file(p / "x.md", "x");
    return p;
  };
  // The newest three are kept whatever their age (the third is a year old);
  // of the rest, the one younger than 30 days.
  std::vector<fs::path> made = {backup("20261216T000000Z"), backup("20261215T000000Z"),
                                backup("20250101T000000Z"), backup("20261120T000000Z"),
                                backup("20261101T000000Z"), backup("20261214T000000Z")};
  EXPECT_EQ(env.ok("get_kb_sync_status", Json::object()).at("backups"), 6);
  prune_kb_clone_backups(clone);
  std::vector<bool> kept;
  for (const fs::path& p : made) kept.push_back(fs::exists(p));
  // Seen from 17 December 2026, the 16th, 15th and 14th are the newest three and stay. 20 November
  // is 27 days old and stays too; 1 November, at 46 days, and January 2025 go. The list is
  // unsorted, so the results stand in the order of `made`.
  EXPECT_EQ(kept, (std::vector<bool>{true, true, false, true, false, true}));
  EXPECT_EQ(env.ok("get_kb_sync_status", Json::object()).at("backups"), 4);
}

TEST_F(KbMembers, AKilledCopyIsNeverCommitted) {
  fs::path folder = env.clone() / "projects/team-wiki-2";
  // Two forms of temporary name, one with a full UUID and one with only its first 8 digits; the
  // publish has to clear away both.
  write_file(folder / ".overview.md.0f8fad5b-d9cb-469f-a165-70867728950e.part", "half");
  write_file(folder / ".overview.md.0f8fad5b.part", "half");
  Json r = env.ok("publish_memory_to_kb", {{"projectId", "p1"}});
  EXPECT_EQ(r.at("pushed"), true);
  EXPECT_FALSE(fs::exists(folder / ".overview.md.0f8fad5b-d9cb-469f-a165-70867728950e.part"));
  EXPECT_FALSE(fs::exists(folder / ".overview.md.0f8fad5b.part"));
  std::string files = env.git({"--git-dir", url.substr(7), "ls-tree", "-r", "--name-only", "main"});
  EXPECT_EQ(files.find(".part"), std::string::npos) << files;
  // A copy being written while git runs is never staged.
  write_file(folder / ".more.md.0f8fad5b.part", "half");
  EXPECT_EQ(env.git({"-C", env.clone().string(), "status", "--porcelain"}), "");
}

TEST_F(KbMembers, AnOperationWaitingForTheCloneSaysSo) {
  // Returns the guard in an optional so that the callback below can release the lock early with
  // reset().
  auto take = [&]() -> Task<std::optional<KeyedLock::Guard>> {
    std::optional<KeyedLock::Guard> guard;
    guard.emplace(co_await lock_kb_clone(env.app(), env.clone()));
    co_return guard;
  };
  std::optional<KeyedLock::Guard> held = run_sync(take());
  std::mutex mutex;
  std::vector<std::string> steps;
  // The holder lets go once the waiter has said that it waits.
  env.app().set_emitter([&](const std::string& event, const Json& payload) {
    if (event != "kb-sync-progress") return;
    std::lock_guard lock(mutex);
    steps.push_back(payload.at("step"));
    if (payload.at("step") == "wait") {
      EXPECT_EQ(payload.at("message"), "Waiting for another knowledge repository operation to finish...");
      // The sync below does not return until it gets the lock, so releasing it here is what lets
      // the test finish.
      held.reset();
    }
  });
  env.ok("sync_knowledge_repo", Json::object());
  std::lock_guard lock(mutex);
  // An assertion that ends the test, because front() and back() on an empty vector are undefined.
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), "wait");
  EXPECT_EQ(steps.back(), "rag");
}

TEST(KbOrganisations, BothListTheSharedPathAfterAnyOrderOfSyncs) {
  KbEnv env;
  // Path and text are the same in both remotes, so index rows told apart by path or content alone
  // would collide.
  std::string a = env.make_remote("org-a", {{"shared/guide.md", "same text"}});
  std::string b = env.make_remote("org-b", {{"shared/guide.md", "same text"}});
  const std::map<std::string, std::string> urls = {{"org-a", a}, {"org-b", b}};
  // Switches the active organisation as a side effect, which is why the loop sets it again before
  // each sync. The filepath check makes sure the row points into this organisation's own clone.
  auto lists = [&](const std::string& org) {
    env.set_org(ActiveOrg{org, "smb", "", ""});
    Json files = env.ok("list_kb_files", Json::object());
    return files.size() == 1 && files[0].at("relativePath") == "shared/guide.md" &&
           files[0].at("filepath") == (env.clone() / "shared/guide.md").string();
  };
  // Both rounds share one environment, so the second starts with both organisations already
  // synced. Its doubled org-b covers a repeated sync with nothing new.
  for (const std::vector<std::string>& order :
       {std::vector<std::string>{"org-a", "org-b", "org-a"}, {"org-b", "org-a", "org-b", "org-b"}}) {
    std::set<std::string> synced;
    for (const std::string& org : order) {
      SCOPED_TRACE(org);
      env.set_org(ActiveOrg{org, "smb", "", ""});
      env.set_setting("knowledge_repo_url", urls.at(org));
      env.ok("sync_knowledge_repo", Json::object());
      synced.insert(org);
      // Asks every organisation synced so far in this round, not just the current one, so a sync
      // that takes over another's rows shows up at once.
      for (const std::string& listed : synced) EXPECT_TRUE(lists(listed)) << listed;
    }
    env.set_org(ActiveOrg{"org-a", "smb", "", ""});
    EXPECT_EQ(env.ok("get_kb_sync_status", Json::object()).at("fileCount"), 1);
  }
}

TEST(KbOrganisations, ADeletedCloneReadsAsMissing) {
  KbEnv env;
  env.set_org(ActiveOrg{"org-a", "smb", "", ""});
  env.set_setting("knowledge_repo_url", env.make_remote("team", {{"guide.md", "g"}}));
  env.ok("sync_knowledge_repo", Json::object());
  // Only the folder goes; the index rows stay in the database, so the commands must look at the
  // disk before they answer from it.
  fs::remove_all(env.clone());
  const std::string missing = "The knowledge repository copy is missing; sync to restore it";
  EXPECT_EQ(env.call("list_kb_files", Json::object()).error, missing);
  EXPECT_EQ(env.call("read_kb_file", {{"relativePath", "guide.md"}}).error, missing);
  // The status still succeeds, unlike list and read: it carries the same text as its message and
  // counts 0 files.
  Json status = env.ok("get_kb_sync_status", Json::object());
  EXPECT_EQ(status.at("lastMessage"), missing);
  EXPECT_EQ(status.at("fileCount"), 0);
  env.ok("sync_knowledge_repo", Json::object());
  EXPECT_EQ(env.ok("read_kb_file", {{"relativePath", "guide.md"}}), "g");
}

}  // namespace
}  // namespace quenza::testing

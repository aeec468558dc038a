#include <gtest/gtest.h>

#include "kb_env.hpp"
#include "shell/path_env.hpp"
#include "support/outcome.hpp"
#include "util/test_seams.hpp"

namespace quenza::testing {
namespace {

std::string sync(KbEnv& env, const std::string& url, const std::string& branch = "main") {
  return outcome([&] {
    bool in_place = run_sync(sync_git_repo(env.app(), url, branch, env.clone()));
    return std::string(in_place ? "in place" : "fresh");
  });
}

std::string commit(KbEnv& env, const std::string& folder) {
  return outcome([&] {
    KbGitOutcome o = run_sync(git_commit_and_push(env.app(), env.clone(), "main", folder, "quenza: test"));
    return std::string(o.committed ? "committed" : "-") + "/" + (o.pushed ? "pushed" : "-") +
           (o.waiting ? "/waited " + std::to_string(o.waiting) : "");
  });
}

TEST(KbGit, SyncRefreshesInPlaceOrClonesAgain) {
  KbEnv env;
  std::string url = env.make_remote("team", {{"a.md", "a"}});
  EXPECT_EQ(sync(env, url), "fresh");
  EXPECT_EQ(env.steps(), (std::vector<std::string>{"clone"}));
  EXPECT_EQ(env.messages().front(), "Cloning knowledge repo (branch: main)...");
  for (const std::string& same : {url, url + "/", url + ".git", " " + url + " "}) {
    SCOPED_TRACE(same);
    env.clear_events();
    EXPECT_EQ(sync(env, same), "in place");
    EXPECT_EQ(env.steps(), (std::vector<std::string>{"pull"}));
  }
  std::string other = env.make_remote("other", {{"b.md", "b"}});
  env.clear_events();
  EXPECT_EQ(sync(env, other), "fresh");
  EXPECT_EQ(env.steps(), (std::vector<std::string>{"switch", "clone"}));
  EXPECT_TRUE(fs::exists(env.clone() / "b.md"));

  // A folder without .git is cloned again without "switch".
  fs::remove_all(env.clone() / ".git");
  env.clear_events();
  EXPECT_EQ(sync(env, other), "fresh");
  EXPECT_EQ(env.steps(), (std::vector<std::string>{"clone"}));

  // A failing checkout (no such local branch yet) with a good pull is in place.
  env.git({"-C", env.clone().string(), "checkout", "-q", "-b", "side"});
  EXPECT_EQ(sync(env, other), "in place");

  fs::remove_all(env.clone());
  EXPECT_EQ(sync(env, other, "nope"),
            "error: git clone failed for knowledge repository. Check the URL, branch, and access.");
}

TEST(KbGit, RefusesOptionsAsBranchOrAddress) {
  KbEnv env;
  std::string url = env.make_remote("team", {{"a.md", "a"}});
  fs::path marker = env.root() / "marker";
  std::string branch = "--upload-pack=touch " + marker.string();
  EXPECT_EQ(sync(env, url, branch), "error: Invalid knowledge repository branch: " + branch);
  EXPECT_EQ(sync(env, url), "fresh");
  EXPECT_EQ(sync(env, url, branch), "error: Invalid knowledge repository branch: " + branch);
  for (const char* bad : {"a..b", "a b", "x.lock", "-x", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(outcome([&] {
                check_git_branch(bad);
                return std::string("ok");
              }),
              std::string("error: Invalid knowledge repository branch: ") + bad);
  }
  EXPECT_EQ(sync(env, "--upload-pack=x"), "error: Invalid knowledge repository URL: --upload-pack=x");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(redact_git_url("https://user:s3cret@host/x.git"), "https://user:***@host/x.git");
  EXPECT_EQ(redact_git_url("https://ghp_token@host/x.git"), "https://***@host/x.git");
  EXPECT_EQ(redact_git_url("ssh://git@host/x.git"), "ssh://git@host/x.git");
}

TEST(KbGit, CommitAndPush) {
  KbEnv env;
  std::string url = env.make_remote("team", {{"a.md", "a"}});
  ASSERT_EQ(sync(env, url), "fresh");
  EXPECT_EQ(commit(env, "."), "-/-");
  std::string head = env.git({"-C", env.clone().string(), "rev-parse", "HEAD"});

  write_file(env.clone() / "projects/alpha/x.md", "x");
  write_file(env.clone() / "elsewhere.md", "e");
  EXPECT_EQ(commit(env, "projects/alpha/"), "committed/pushed");
  EXPECT_EQ(env.remote_file(url, "projects/alpha/x.md"), "x");
  EXPECT_EQ(env.remote_file(url, "elsewhere.md"), "");
  std::string log = env.git({"--git-dir", url.substr(7), "log", "-1", "--format=%cn <%ce> %s"});
  EXPECT_EQ(log, "Quenza <" + std::string(kDefaultCommitterEmail) + "> quenza: test\n");

  // A folder "*" names itself only.
  write_file(env.clone() / "other.md", "o");
  EXPECT_EQ(commit(env, "*"),
            "error: git add failed for `*` \u2014 check the local knowledge clone and folder path");
  EXPECT_EQ(env.git({"-C", env.clone().string(), "diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(commit(env, "."), "committed/pushed");
  EXPECT_EQ(env.remote_file(url, "elsewhere.md"), "e");
  EXPECT_NE(env.git({"-C", env.clone().string(), "rev-parse", "HEAD"}), head);

  env.reject_pushes(url);
  write_file(env.clone() / "late.md", "l");
  EXPECT_EQ(commit(env, ""), "committed/-");
  EXPECT_EQ(env.git({"-C", env.clone().string(), "log", "-1", "--format=%s"}), "quenza: test\n");
}

// A step's value as a test step answers: 1 yes, 0 no, 2 a failure, 3 a throw
// of something that is no exception.
Task<bool> answering(int how) {
  if (how == 2) throw Error("git could not be started");
  if (how == 3) throw how;
  co_return how == 1;
}

TEST(KbGit, AGitStepGoesOnAfterAnyFailureOfItsOwn) {
  struct Case {
    int how;
    std::optional<bool> want;
  };
  for (const Case& c : {Case{1, true}, Case{0, false}, Case{2, std::nullopt}, Case{3, std::nullopt}}) {
    SCOPED_TRACE(c.how);
    auto run = [how = c.how]() -> Task<std::optional<bool>> {
      auto step = answering(how);
      co_return co_await git_unless_abandoned(std::move(step), "Answering");
    };
    EXPECT_EQ(run_sync(run()), c.want);
  }
}

TEST(KbGit, HangingGitIsKilled) {
  KbEnv env;
  std::string url = env.make_remote("team", {{"a.md", "a"}});
  ASSERT_EQ(sync(env, url), "fresh");
  env.fake_git_hanging_on("*push*");
  fix_path_env();
  set_git_timeout_for_tests(std::chrono::seconds(2));
  write_file(env.clone() / "x.md", "x");
  std::string result = commit(env, ".");
  set_git_timeout_for_tests(std::nullopt);
  EXPECT_EQ(result, "error: Git timed out after 2s (-C " + env.clone().string() + " push origin main)");
  auto pids = env.hung_pids();
  ASSERT_EQ(pids.size(), 1u);
  for (int pid : pids) EXPECT_TRUE(process_ends_within(pid, std::chrono::seconds(10)));

  // The clone is named as typed: no "--" before the address, its password hidden.
  env.fake_git_hanging_on("clone*");
  fs::remove_all(env.clone());
  set_git_timeout_for_tests(std::chrono::seconds(2));
  result = sync(env, "http://user:s3cret@127.0.0.1:9/team.git");
  set_git_timeout_for_tests(std::nullopt);
  EXPECT_EQ(result, "error: Git timed out after 2s (clone --depth 1 --branch main "
                    "http://user:***@127.0.0.1:9/team.git " + env.clone().string() + ")");
  for (int pid : env.hung_pids()) EXPECT_TRUE(process_ends_within(pid, std::chrono::seconds(10)));
}

TEST(KbGit, ReplacedCloneKeepsUnpushedWork) {
  KbEnv env;
  std::string url = env.make_remote("team", {{"a.md", "a"}});
  ASSERT_EQ(sync(env, url), "fresh");
  // A commit of our own that the remote refused, then the remote moved on:
  // the commit is replayed onto the remote's, in place.
  env.reject_pushes(url);
  write_file(env.clone() / "mine.md", "mine");
  ASSERT_EQ(commit(env, "."), "committed/-");
  EXPECT_EQ(commit(env, "."), "-/-/waited 1");
  fs::remove(fs::path(url.substr(7)) / "hooks" / "pre-receive");
  env.push_files(url, {{"a.md", "changed"}}, "theirs");
  EXPECT_EQ(sync(env, url), "in place");
  EXPECT_EQ(read_file(env.clone() / "mine.md"), "mine");
  EXPECT_EQ(read_file(env.clone() / "a.md"), "changed");

  // Work that cannot go to a changed address is kept beside the clone.
  std::string other = env.make_remote("other", {{"b.md", "b"}});
  EXPECT_EQ(sync(env, other), "fresh");
  EXPECT_FALSE(fs::exists(env.clone() / "mine.md"));
  std::vector<fs::path> backups = kb_clone_backups(env.clone());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].filename().string().rfind("knowledge-repo.backup-", 0), 0u);
  EXPECT_EQ(read_file(backups[0] / "mine.md"), "mine");

  // A clone with nothing of its own is simply replaced.
  EXPECT_EQ(sync(env, url), "fresh");
  EXPECT_EQ(kb_clone_backups(env.clone()).size(), 1u);
}

TEST(KbGit, NoOrganisationNeverRemovesOtherClones) {
  KbEnv env;
  std::string url = env.make_remote("team", {{"a.md", "a"}});
  env.set_org(ActiveOrg{"org1", "smb", "", "admin"});
  ASSERT_EQ(sync(env, url), "fresh");
  fs::path org_clone = env.clone();
  env.set_org(std::nullopt);
  fs::path root = env.clone();
  EXPECT_EQ(sync(env, url),
            "error: Refusing to remove " + root.string() +
                ": it holds the knowledge clones of other organisations. Sign in to an organisation "
                "first.");
  EXPECT_TRUE(fs::exists(org_clone / ".git"));
  EXPECT_TRUE(fs::exists(root));
}

}  // namespace
}  // namespace quenza::testing

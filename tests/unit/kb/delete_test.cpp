#include <gtest/gtest.h>

#include "kb_env.hpp"

namespace quenza::testing {
namespace {

class KbDelete : public ::testing::Test {
 protected:
  void SetUp() override {
    url = env.make_remote("team", {{"notes/old.md", "old"}, {"deep/a/b/last.md", "last"},
                                   {"keep.md", "keep"}, {"README.MD", "r"}});
    env.set_setting("knowledge_repo_url", url);
    env.ok("sync_knowledge_repo", Json::object());
  }
  CallOutcome del(std::vector<std::string> paths) {
    return env.call("delete_kb_files", {{"relativePaths", paths}});
  }

  KbEnv env;
  std::string url;
};

TEST_F(KbDelete, RefusesBeforeTouchingAnything) {
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "No files selected to delete"},
      {{" "}, "Empty path"},
      {{"."}, "Path traversal not allowed: ."},
      {{"./"}, "Path traversal not allowed: ./"},
      {{"keep.md", "a/../b.md"}, "Path traversal not allowed: a/../b.md"},
      {{"README.MD"}, "Only markdown files can be deleted: README.MD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(del(c.paths).error, c.error);
  }
  EXPECT_TRUE(fs::exists(env.clone() / "keep.md"));

  env.set_org(ActiveOrg{"org1", "smb", "", "member"});
  EXPECT_EQ(del({"keep.md"}).error, "Admin role required");
  env.set_org(std::nullopt);
  EXPECT_TRUE(fs::exists(env.clone() / "keep.md"));

  env.exec("DELETE FROM settings");
  EXPECT_EQ(del({"keep.md"}).error, "No knowledge repository configured");
  env.set_setting("knowledge_repo_url", url);
  fs::remove_all(env.clone());
  EXPECT_EQ(del({"keep.md"}).error, "Knowledge repository is not cloned locally. Sync first.");
}

TEST_F(KbDelete, DeletesCommitsAndPrunes) {
  env.clear_events();
  CallOutcome r = del({"notes\\old.md", "./notes//old.md", "deep/a/b/last.md"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(dump_json(r.value),
            R"({"deleted":2,"paths":["notes/old.md","deep/a/b/last.md"],"committed":true,"pushed":true,"message":"Deleted 2 file(s) and pushed to origin/main."})");
  EXPECT_EQ(env.steps(), (std::vector<std::string>{"delete", "commit", "index"}));
  EXPECT_EQ(env.remote_file(url, "notes/old.md"), "");
  EXPECT_EQ(env.remote_file(url, "keep.md"), "keep");
  EXPECT_FALSE(fs::exists(env.clone() / "deep"));
  EXPECT_FALSE(fs::exists(env.clone() / "notes"));
  EXPECT_TRUE(fs::exists(env.clone()));
  EXPECT_EQ(env.column("SELECT value FROM kb_sync_state WHERE key = 'last_message'"),
            (std::vector<std::string>{"Deleted 2 file(s) and pushed to origin/main."}));
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM kb_files WHERE relative_path = 'notes/old.md'"), 0);

  // Already gone: counted, nothing new to push.
  r = del({"notes/old.md"});
  EXPECT_EQ(r.value.at("message"), "Removed 1 file(s) from the local index (nothing new to push).");
  EXPECT_EQ(r.value.at("committed"), false);
}

TEST_F(KbDelete, MixedPresentAndMissingPathsCommitWhatWasRemoved) {
  CallOutcome r = del({"notes/old.md", "gone/x.md"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(dump_json(r.value),
            R"({"deleted":2,"paths":["notes/old.md","gone/x.md"],"committed":true,"pushed":true,"message":"Deleted 2 file(s) and pushed to origin/main. Already gone: gone/x.md."})");
  EXPECT_EQ(env.remote_file(url, "notes/old.md"), "");
  EXPECT_EQ(env.remote_file(url, "keep.md"), "keep");
  EXPECT_EQ(env.git({"-C", env.clone().string(), "status", "--porcelain"}), "");

  // A file removed by hand is still tracked: deleting it commits the removal.
  fs::remove(env.clone() / "deep/a/b/last.md");
  r = del({"deep/a/b/last.md", "keep.md"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.at("message"),
            "Deleted 2 file(s) and pushed to origin/main. Already gone: deep/a/b/last.md.");
  EXPECT_EQ(env.remote_file(url, "deep/a/b/last.md"), "");
  EXPECT_EQ(env.remote_file(url, "keep.md"), "");
}

TEST_F(KbDelete, RefusedPushIsPushedByTheNextDeletion) {
  env.reject_pushes(url);
  CallOutcome r = del({"notes/old.md"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.at("message"),
            "Deleted 1 file(s) locally and committed, but push failed \u2014 check Git credentials.");
  // Still refused, nothing new: the waiting commit is named, not forgotten.
  r = del({"notes/old.md"});
  EXPECT_EQ(r.value.at("message"),
            "Removed 1 file(s) from the local index (nothing new to commit); 1 waiting commit(s) are "
            "still not pushed \u2014 check Git credentials.");
  EXPECT_EQ(env.remote_file(url, "notes/old.md"), "old");

  fs::remove(fs::path(url.substr(7)) / "hooks" / "pre-receive");
  r = del({"notes/old.md"});
  EXPECT_EQ(dump_json(r.value),
            R"({"deleted":1,"paths":["notes/old.md"],"committed":false,"pushed":true,"message":"Removed 1 file(s) from the local index (nothing new to commit); 1 waiting commit(s) were pushed to origin/main."})");
  EXPECT_EQ(env.remote_file(url, "notes/old.md"), "");
  r = del({"keep.md"});
  EXPECT_EQ(r.value.at("message"), "Deleted 1 file(s) and pushed to origin/main.");
}

TEST_F(KbDelete, LinksAreRemovedNeverFollowed) {
  TempDir outside;
  write_file(outside / "secret.md", "secret");
  fs::create_symlink(outside / "secret.md", env.clone() / "out.md");
  EXPECT_EQ(del({"out.md"}).error, "Refusing to delete path outside knowledge repo: out.md");
  EXPECT_TRUE(fs::exists(outside / "secret.md"));

  fs::create_symlink(env.clone() / "keep.md", env.clone() / "in.md");
  CallOutcome r = del({"in.md"});
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(fs::is_symlink(env.clone() / "in.md"));
  EXPECT_EQ(read_file(env.clone() / "keep.md"), "keep");
}

TEST_F(KbDelete, ReuseStatus) {
  env.add_named_project("p1", "Alpha", R"({"kbFolderPath":"notes"})");
  env.add_named_project("p2", "Upper", R"({"kbFolderPath":"upper"})");
  write_file(env.clone() / "upper" / "X.MD", "x");
  env.add_named_project("p3", "Nothing");
  auto status = [&](const std::string& id) { return dump_json(env.ok("get_kb_reuse_status", {{"projectId", id}})); };
  EXPECT_EQ(status("p1"),
            R"({"configured":true,"folder":"notes","fileCount":1,"hasDocs":true,"message":"Shared docs available in `notes` (1 file(s)). You can import instead of re-analyzing."})");
  EXPECT_EQ(status("p2"),
            R"({"configured":true,"folder":"upper","fileCount":0,"hasDocs":false,"message":"No shared docs yet in `upper`. Analyze and publish so others can reuse them."})");
  EXPECT_EQ(status("missing"),
            R"({"configured":true,"folder":null,"fileCount":0,"hasDocs":false,"message":"No shared docs yet in `?`. Analyze and publish so others can reuse them."})");
  EXPECT_FALSE(run_sync(has_shared_kb_docs(env.app(), "p2")));
  EXPECT_TRUE(run_sync(has_shared_kb_docs(env.app(), "p1")));
  write_file(env.clone() / "projects" / "project" / "architecture.md", "a");
  EXPECT_TRUE(run_sync(has_shared_kb_docs(env.app(), "missing")));
  env.exec("DELETE FROM settings");
  EXPECT_EQ(env.ok("get_kb_reuse_status", {{"projectId", "p1"}}).at("message"),
            "Configure a company knowledge Git repo in Settings to share analysis across the team.");
  EXPECT_EQ(env.ok("get_kb_reuse_status", {{"projectId", "p1"}}).at("fileCount"), 1);
}

}  // namespace
}  // namespace quenza::testing

/*
 * Runs the sync, status and disconnect commands of the knowledge repository, and the project that
 * stands for it, in a fresh KbEnv per test. A test typically makes a remote, stores its address as
 * a setting, calls a command and compares the returned status with the emitted steps and the
 * kb_sync_state rows. The clone's path depends on the active organisation, so set_org has to come
 * before env.clone() or a command that is meant for that organisation.
 */
#include <gtest/gtest.h>

#include "kb_env.hpp"

namespace quenza::testing {
namespace {

std::string state(KbEnv& env, const std::string& key) {
  auto v = env.column("SELECT value FROM kb_sync_state WHERE key = '" + key + "'");
  return v.empty() ? "<none>" : v.front();
}

TEST(KbSync, SyncWithoutAddressChangesNothing) {
  KbEnv env;
  CallOutcome r = env.call("sync_knowledge_repo", Json::object());
  EXPECT_EQ(r.error, "Knowledge repository URL is not configured. Add it in Settings.");
  // The address is checked before anything is written or emitted, so a refused sync leaves no
  // "syncing" row behind.
  EXPECT_EQ(state(env, "syncing"), "<none>");
  EXPECT_TRUE(env.events().empty());
}

TEST(KbSync, FirstAndSecondSync) {
  KbEnv env;
  std::string url = env.make_remote("team", {{"a.md", "a"}, {"projects/x/b.md", "b"}, {"c.txt", "c"}});
  env.set_setting("knowledge_repo_url", url);
  Json status = env.ok("sync_knowledge_repo", Json::object());
  EXPECT_EQ(env.steps(), (std::vector<std::string>{"clone", "index", "rag", "done"}));
  // Two of the three files: c.txt is not Markdown and is left out.
  EXPECT_EQ(status.at("fileCount"), 2);
  EXPECT_EQ(status.at("lastMessage"), "Sync complete. 2 file(s) indexed, 0 RAG chunk(s).");
  EXPECT_EQ(status.at("syncing"), false);
  EXPECT_EQ(status.at("repoUrl"), url);
  EXPECT_TRUE(status.at("lastSyncedAt").is_string());
  env.clear_events();
  status = env.ok("sync_knowledge_repo", Json::object());
  // With a clone in place the first step is "pull" instead of "clone".
  EXPECT_EQ(env.steps(), (std::vector<std::string>{"pull", "index", "rag", "done"}));
  // This number counts changes since the last sync, not files; the total is in fileCount.
  EXPECT_EQ(status.at("lastMessage"), "Sync complete. 0 file(s) indexed, 0 RAG chunk(s).");
}

TEST(KbSync, FailedCloneIsRecorded) {
  KbEnv env;
  env.set_setting("knowledge_repo_url", "file://" + (env.root() / "missing.git").string());
  CallOutcome r = env.call("sync_knowledge_repo", Json::object());
  const std::string clone_failed =
      "git clone failed for knowledge repository. Check the URL, branch, and access.";
  EXPECT_EQ(r.error, clone_failed);
  // The flag must fall back on failure too, or the repository would look busy for good.
  EXPECT_EQ(state(env, "syncing"), "false");
  EXPECT_EQ(state(env, "last_message"), "Sync failed: " + clone_failed);
  // The closing step is sent after a failure as well, so a listener can stop waiting.
  EXPECT_EQ(env.steps().back(), "done");
}

TEST(KbSync, CompanyKnowledgeProject) {
  KbEnv env;
  env.set_org(ActiveOrg{"org1", "school", "", ""});
  auto id = run_sync(ensure_company_kb_project(env.app()));
  ASSERT_TRUE(id);
  EXPECT_EQ(env.column("SELECT name || '|' || type || '|' || status || '|' || metadata || '|' || org_id "
                       "FROM projects"),
            (std::vector<std::string>{R"(School Knowledge|kb|ready|{"isCompanyKb":true,"kbFolderPath":""}|org1)"}));
  // The second call finds the existing project and returns its id instead of adding another.
  EXPECT_EQ(run_sync(ensure_company_kb_project(env.app())), id);

  // A segment change renames the project.
  env.set_org(ActiveOrg{"org1", "business", "", ""});
  EXPECT_EQ(run_sync(ensure_company_kb_project(env.app())), id);
  EXPECT_EQ(env.column("SELECT name FROM projects"), (std::vector<std::string>{"Company Knowledge"}));

  // Deleted by the user: never created again.
  env.exec("DELETE FROM projects");
  // The table is empty now, so the fact that the project once existed must be kept somewhere other
  // than in it.
  EXPECT_EQ(run_sync(ensure_company_kb_project(env.app())), std::nullopt);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM projects"), 0);

  // IT: only once an address is set or the clone holds Markdown.
  env.set_org(ActiveOrg{"org2", "it", "", ""});
  EXPECT_EQ(run_sync(ensure_company_kb_project(env.app())), std::nullopt);
  // A plain file is enough, no git repository needed; since it lies at the top of the clone, the
  // stored folder is ".".
  write_file(env.clone() / "doc.md", "d");
  ASSERT_TRUE(run_sync(ensure_company_kb_project(env.app())));
  EXPECT_EQ(env.column("SELECT metadata FROM projects WHERE org_id = 'org2'"),
            (std::vector<std::string>{R"({"isCompanyKb":true,"kbFolderPath":"."})"}));
  EXPECT_EQ(run_sync(ensure_company_kb_project(env.app())) .has_value(), true);
  env.set_org(std::nullopt);
  EXPECT_EQ(run_sync(ensure_company_kb_project(env.app())), std::nullopt);
}

TEST(KbSync, DisconnectKeepsOtherOrganisations) {
  KbEnv env;
  std::string url = env.make_remote("team", {{"a.md", "a"}});
  env.set_setting("knowledge_repo_url", url);
  env.set_setting("knowledge_repo_branch", "main");
  env.set_org(ActiveOrg{"org2", "smb", "", ""});
  env.ok("sync_knowledge_repo", Json::object());
  // Taken while org2 is active; after the switch env.clone() gives the path of org1.
  fs::path other = env.clone();
  env.set_org(ActiveOrg{"org1", "smb", "", ""});
  env.ok("sync_knowledge_repo", Json::object());
  fs::path mine = env.clone();
  Json status = env.ok("clear_knowledge_repo", Json::object());
  // Compares the whole text, so key order counts. The address is gone while the branch setting
  // stays.
  EXPECT_EQ(dump_json(status), R"({"repoUrl":null,"branch":"main","localPath":")" + mine.string() +
                                   R"(","lastSyncedAt":"","fileCount":0,"lastMessage":"Knowledge repository disconnected.","syncing":false,"backups":0})");
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(other / "a.md"));

  env.set_org(std::nullopt);
  CallOutcome r = env.call("clear_knowledge_repo", Json::object());
  // Without an organisation env.clone() is the folder above the clones of org1 and org2, so
  // removing it would take org2's files along.
  EXPECT_EQ(r.error, "Refusing to remove " + env.clone().string() +
                         ": it holds the knowledge clones of other organisations. Sign in to an "
                         "organisation first.");
  EXPECT_TRUE(fs::exists(other / "a.md"));
}

TEST(KbSync, AdminRoleTable) {
  KbEnv env;
  std::string url = env.make_remote("team", {{"a.md", "a"}});
  struct Case {
    std::string segment;
    std::string role;
    bool allowed;
  };
  // The role decides for smb and school; a member of a personal segment is let through, and so is
  // an smb user with an empty role.
  const std::vector<Case> cases = {{"smb", "member", false}, {"smb", "student", false},
                                   {"smb", "admin", true},   {"school", "teacher", true},
                                   {"smb", "", true},        {"personal", "member", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segment + "/" + c.role);
    // An allowed case ends with the address cleared, so it is set again for each round.
    env.set_setting("knowledge_repo_url", url);
    env.set_org(ActiveOrg{"org-" + c.segment + c.role, c.segment, "", c.role});
    // Sync comes first so that an allowed clear has a clone to remove.
    for (const char* command : {"sync_knowledge_repo", "clear_knowledge_repo"}) {
      CallOutcome r = env.call(command, Json::object());
      if (c.allowed) {
        EXPECT_TRUE(r.ok) << command << ": " << r.error;
      } else {
        EXPECT_EQ(r.error, "Admin role required") << command;
        EXPECT_FALSE(fs::exists(env.clone()));
      }
    }
    // Clearing deletes the setting, hence 0 when allowed; a refused clear must leave it, hence 1.
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM settings WHERE key = 'knowledge_repo_url'"),
              c.allowed ? 0 : 1);
  }
}

}  // namespace
}  // namespace quenza::testing

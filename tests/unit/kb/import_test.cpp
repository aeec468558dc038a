// Importing a project's shared documents from the team's repository into its
// memory folder, with real git and file:// remotes.
#include <gtest/gtest.h>

#include "kb_env.hpp"

namespace quenza::testing {
namespace {

class KbImport : public ::testing::Test {
 protected:
  CallOutcome import_docs() { return env.call("import_kb_to_memory", {{"projectId", "p1"}}); }
  bool has_docs() { return run_sync(has_shared_kb_docs(env.app(), "p1")); }
  fs::path memory() const { return env.default_memory_dir("p1"); }

  KbEnv env;
};

TEST_F(KbImport, AStoredFolderWithOneDocumentIsImportedTwice) {
  std::string url = env.make_remote("team", {{"shared/shop/architecture.md", "# Architecture\n"}});
  env.set_setting("knowledge_repo_url", url);
  env.add_named_project("p1", "Shop", R"({"kbFolderPath":"shared/shop"})");
  env.ok("sync_knowledge_repo", Json::object());
  EXPECT_TRUE(has_docs());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    env.clear_events();
    CallOutcome out = import_docs();
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.value, Json::parse(R"({"folder":"shared/shop","filesCopied":1,"committed":false,"pushed":false,)"
                                     R"("message":"Imported 1 file(s) from company KB (`shared/shop`). Full analysis skipped."})"));
    std::vector<std::string> steps = env.steps();
    EXPECT_EQ(steps.back(), "done");
    EXPECT_EQ(std::count(steps.begin(), steps.end(), std::string("import")), 1);
  }
  EXPECT_EQ(read_file(memory() / "architecture.md"), "# Architecture\n");
  EXPECT_EQ(env.column("SELECT filename FROM knowledge_files WHERE project_id = 'p1'"),
            std::vector<std::string>{"architecture.md"});
  EXPECT_EQ(env.column("SELECT status || ' ' || memory_path FROM projects WHERE id = 'p1'"),
            std::vector<std::string>{"ready " + memory().string()});
}

TEST_F(KbImport, FoldersWithoutSharedDocuments) {
  std::string url = env.make_remote("team", {{"projects/shop/NOTES.MD", "upper"}, {"projects/project/x.md", "x"}});
  env.set_setting("knowledge_repo_url", url);
  env.add_named_project("p1", "Shop");
  env.ok("sync_knowledge_repo", Json::object());
  EXPECT_FALSE(has_docs());
  env.clear_events();
  EXPECT_EQ(import_docs().error, "No shared docs found in KB folder `projects/shop`. Someone needs to analyze and publish first.");
  std::vector<std::string> steps = env.steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), std::string("done")), 0);

  env.exec("UPDATE projects SET metadata = '{\"kbFolderPath\":\"../../x\"}' WHERE id = 'p1'");
  EXPECT_EQ(import_docs().error,
            "Invalid knowledge folder: use a relative folder inside the knowledge repository");
}

TEST_F(KbImport, ALeftoverCloneWorksWithoutAnAddress) {
  std::string url = env.make_remote("team", {{"projects/shop/project-overview.md", "# Overview\n"}});
  env.set_setting("knowledge_repo_url", url);
  env.add_named_project("p1", "Shop");
  env.ok("sync_knowledge_repo", Json::object());
  env.set_setting("knowledge_repo_url", std::nullopt);
  CallOutcome out = import_docs();
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.value["filesCopied"], 1);
  EXPECT_EQ(read_file(memory() / "project-overview.md"), "# Overview\n");
}

}  // namespace
}  // namespace quenza::testing

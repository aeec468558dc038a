// The running binary: an import rebuilds the project's retrieval index,
// because retrieval installs its rebuild at start-up.
#include <gtest/gtest.h>

#include "support/app_process.hpp"
#include "support/temp_env.hpp"

using namespace quenza::testing;
using quenza::Json;

// Nothing asks for a rebuild here: the import is the only call that could have filled the index.
TEST(Retrieval, ImportIndexesTheImportedFile) {
  AppProcess app;
  TempDir src;
  write_file(src / "runbook.md", "# Restart\nRun the restart script twice.\n");
  ASSERT_EQ(app.post_ipc("set_active_org", {{"orgId", "org1"}, {"segment", "it"}}), Json::parse(R"({"ok":null})"));
  Json project = app.post_ipc("add_project", {{"project", {{"name", "Ops"}, {"type", "git_local"}}}});
  ASSERT_TRUE(project.contains("ok")) << project.dump();
  std::string id = project["ok"]["id"];
  Json imported = app.post_ipc("import_knowledge_files",
                               {{"projectId", id}, {"sourcePaths", Json::array({(src / "runbook.md").string()})}});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  Json status = app.post_ipc("get_rag_status", {{"projectId", id}});
  // Asked for right after the import has answered, so the index must be ready by then. The heading
  // and its one line make a single chunk, and the imported file counts as memory, not as company
  // KB or code.
  EXPECT_EQ(status["ok"]["projectChunks"], 1) << status.dump();
  EXPECT_EQ(status["ok"]["message"], "1 chunk(s) indexed (1 memory, 0 company KB, 0 code).");
}

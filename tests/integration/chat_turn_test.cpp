// The running binary: an imported note answers a question through the fake
// claude runner on the search path, every event in order on /events.
#include <gtest/gtest.h>

#include "fakes/fake_http.hpp"
#include "fakes/fake_runner.hpp"
#include "support/app_process.hpp"
#include "support/temp_env.hpp"

using namespace quenza::testing;
using quenza::Json;

TEST(ChatTurn, AnImportedNoteAnswersThroughTheFakeClaude) {
  TempDir root;
  install_fake_runners(root / "bin");
  std::filesystem::remove(root / "bin" / "gemini");
  std::filesystem::remove(root / "bin" / "ollama");
  RunnerSearchEnv search(root.path(), root / "bin");
  ScopedEnv vars;
  vars.set("FAKE_RUNNER_DIR", root.path().string());
  // The version probe of the fake claude may be slow on a busy machine.
  vars.set("QUENZA_PROBE_TIMEOUT_MS", "20000");
  // "deploy" reads as a market symbol: its quote request stays on loopback.
  FakeHttpServer market;
  vars.set("QUENZA_MARKET_BASE_URL", market.base_url());
  AppProcess app;

  TempDir src;
  write_file(src / "deploys.md", "# Nightly deploy\nThe nightly deploy runs at 02:00 UTC.\n");
  ASSERT_EQ(app.post_ipc("set_active_org", {{"orgId", "org1"}, {"segment", "it"}}), Json::parse(R"({"ok":null})"));
  Json project = app.post_ipc("add_project", {{"project", {{"name", "Ops"}, {"type", "git_local"}}}});
  ASSERT_TRUE(project.contains("ok")) << project.dump();
  std::string id = project["ok"]["id"];
  Json imported = app.post_ipc("import_knowledge_files",
                               {{"projectId", id}, {"sourcePaths", Json::array({(src / "deploys.md").string()})}});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  Json conversation = app.post_ipc("create_conversation", {{"projectId", id}, {"title", "Deploys"}});
  ASSERT_TRUE(conversation.contains("ok")) << conversation.dump();
  std::string cid = conversation["ok"]["id"];

  auto events = app.client().connect_events();
  for (const char* prefix : {"rag-citations-", "agent-step-", "chat-model-", "claude-chunk-", "claude-done-",
                             "claude-error-"})
    events->listen(prefix + cid);
  Json answer = app.post_ipc("chat_with_claude",
                             {{"projectId", id}, {"conversationId", cid}, {"prompt", "When does the nightly deploy run?"}});
  EXPECT_EQ(answer, Json::parse(R"({"ok":null})"));

  std::vector<std::string> names;
  std::vector<Json> payloads;
  while (names.empty() || (names.back() != "claude-done-" + cid && names.back() != "claude-error-" + cid)) {
    Json got = events->receive();
    names.push_back(got["event"]);
    payloads.push_back(got["payload"]);
  }
  std::vector<std::string> expected;
  for (const char* prefix : {"rag-citations-", "agent-step-", "chat-model-", "claude-chunk-", "claude-chunk-",
                             "claude-done-"})
    expected.push_back(prefix + cid);
  ASSERT_EQ(names, expected) << payloads.back().dump();
  EXPECT_EQ(payloads[0][0]["sourcePath"], "deploys.md");
  EXPECT_EQ(payloads[1]["message"], "Task: faq — shaping answer format");
  EXPECT_EQ(payloads[3], "Line one from claude about the nightly deploy\n");
  EXPECT_EQ(payloads[4], "Line two\n");

  auto argv = recorded_argv(root.path(), "claude");
  ASSERT_TRUE(argv && argv->size() > 1);
  EXPECT_NE((*argv)[1].find("The nightly deploy runs at 02:00 UTC."), std::string::npos);
}

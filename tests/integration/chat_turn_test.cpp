// The running binary: an imported note answers a question through the fake
// claude runner on the search path, every event in order on /events; the
// answer's sources stay with it across a restart and come back with the
// cached answer.
#include <gtest/gtest.h>

#include "fakes/fake_http.hpp"
#include "fakes/fake_runner.hpp"
#include "support/app_process.hpp"
#include "support/temp_env.hpp"

using namespace quenza::testing;
using quenza::Json;

namespace {

constexpr const char* kQuestion = "When does the nightly deploy run?";

// The fake claude alone first on the search path, and the market fake.
struct ClaudeOnly {
  ClaudeOnly() {
    install_fake_runners(root / "bin");
    std::filesystem::remove(root / "bin" / "gemini");
    std::filesystem::remove(root / "bin" / "ollama");
    vars.set("FAKE_RUNNER_DIR", root.path().string());
    // The version probe of the fake claude may be slow on a busy machine.
    vars.set("QUENZA_PROBE_TIMEOUT_MS", "20000");
    // "deploy" reads as a market symbol: its quote request stays on loopback.
    vars.set("QUENZA_MARKET_BASE_URL", market.base_url());
  }

  TempDir root;
  RunnerSearchEnv search{root.path(), root / "bin"};
  ScopedEnv vars;
  FakeHttpServer market;
};

struct OpsChat {
  std::string project_id;
  std::string conversation_id;
};

// Project "Ops" with the note deploys.md imported, and a conversation.
OpsChat ops_chat(const AppProcess& app, const TempDir& src) {
  write_file(src / "deploys.md", "# Nightly deploy\nThe nightly deploy runs at 02:00 UTC.\n");
  EXPECT_EQ(app.post_ipc("set_active_org", {{"orgId", "org1"}, {"segment", "it"}}), Json::parse(R"({"ok":null})"));
  Json project = app.post_ipc("add_project", {{"project", {{"name", "Ops"}, {"type", "git_local"}}}});
  EXPECT_TRUE(project.contains("ok")) << project.dump();
  std::string id = project["ok"]["id"];
  Json imported = app.post_ipc("import_knowledge_files",
                               {{"projectId", id}, {"sourcePaths", Json::array({(src / "deploys.md").string()})}});
  EXPECT_TRUE(imported.contains("ok")) << imported.dump();
  Json conversation = app.post_ipc("create_conversation", {{"projectId", id}, {"title", "Deploys"}});
  EXPECT_TRUE(conversation.contains("ok")) << conversation.dump();
  return {id, conversation["ok"]["id"]};
}

// The events of one turn, up to its done or error, with their payloads.
struct Turn {
  std::vector<std::string> names;
  std::vector<Json> payloads;
};

Turn ask(const AppProcess& app, const OpsChat& chat, const std::string& prompt) {
  const std::string& cid = chat.conversation_id;
  auto events = app.client().connect_events();
  for (const char* prefix : {"rag-citations-", "agent-step-", "chat-model-", "qa-cache-hit-", "claude-chunk-",
                             "claude-done-", "claude-error-"})
    events->listen(prefix + cid);
  Json answer = app.post_ipc("chat_with_claude", {{"projectId", chat.project_id}, {"conversationId", cid}, {"prompt", prompt}});
  EXPECT_EQ(answer, Json::parse(R"({"ok":null})"));
  Turn turn;
  while (turn.names.empty() || (turn.names.back() != "claude-done-" + cid && turn.names.back() != "claude-error-" + cid)) {
    Json got = events->receive();
    turn.names.push_back(got["event"]);
    turn.payloads.push_back(got["payload"]);
  }
  return turn;
}

std::vector<std::string> suffixed(std::initializer_list<const char*> prefixes, const std::string& cid) {
  std::vector<std::string> out;
  for (const char* prefix : prefixes) out.push_back(prefix + cid);
  return out;
}

}  // namespace

TEST(ChatTurn, AnImportedNoteAnswersThroughTheFakeClaude) {
  ClaudeOnly claude;
  AppProcess app;
  TempDir src;
  OpsChat chat = ops_chat(app, src);

  Turn turn = ask(app, chat, kQuestion);
  ASSERT_EQ(turn.names, suffixed({"rag-citations-", "agent-step-", "chat-model-", "claude-chunk-", "claude-chunk-",
                                  "claude-done-"},
                                 chat.conversation_id))
      << turn.payloads.back().dump();
  EXPECT_EQ(turn.payloads[0][0]["sourcePath"], "deploys.md");
  EXPECT_EQ(turn.payloads[1]["message"], "Task: faq — shaping answer format");
  EXPECT_EQ(turn.payloads[3], "Line one from claude about the nightly deploy\n");
  EXPECT_EQ(turn.payloads[4], "Line two\n");

  auto argv = recorded_argv(claude.root.path(), "claude");
  ASSERT_TRUE(argv && argv->size() > 1);
  EXPECT_NE((*argv)[1].find("The nightly deploy runs at 02:00 UTC."), std::string::npos);
}

// The page saves the answer with the sources it was sent; after a restart the
// conversation lists them with it, and the same question, now answered from
// the Q&A cache, brings the same sources before the cached answer.
TEST(ChatTurn, SourcesOutliveARestartAndComeBackWithTheCachedAnswer) {
  ClaudeOnly claude;
  TempDir home;
  TempDir src;
  AppProcess::Options options;
  options.home = home.path();
  auto app = std::make_unique<AppProcess>(options);
  OpsChat chat = ops_chat(*app, src);
  const std::string& cid = chat.conversation_id;

  Turn first = ask(*app, chat, kQuestion);
  ASSERT_EQ(first.names.front(), "rag-citations-" + cid);
  const Json sources = first.payloads.front();
  ASSERT_EQ(sources[0]["sourcePath"], "deploys.md");
  Json answer{{"id", "a1"}, {"conversationId", cid}, {"role", "assistant"},
              {"content", "Line one from claude about the nightly deploy\nLine two"},
              {"createdAt", "2026-01-01T10:00:01.000Z"}, {"citations", sources}};
  ASSERT_EQ(app->post_ipc("save_message", {{"message", answer}}), Json::parse(R"({"ok":null})"));

  app->stop();
  app = std::make_unique<AppProcess>(options);
  ASSERT_TRUE(app->post_ipc("set_active_org", {{"orgId", "org1"}, {"segment", "it"}}).contains("ok"));
  Json listed = app->post_ipc("list_messages", {{"conversationId", cid}});
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["citations"], sources);

  Turn cached = ask(*app, chat, kQuestion);
  ASSERT_EQ(cached.names,
            suffixed({"chat-model-", "qa-cache-hit-", "rag-citations-", "claude-chunk-", "claude-done-"}, cid))
      << cached.payloads.back().dump();
  EXPECT_EQ(cached.payloads[1]["message"], "Answer served from Q&A cache (exact match).");
  EXPECT_EQ(cached.payloads[2], sources);
  EXPECT_EQ(cached.payloads[3], "Line one from claude about the nightly deploy\nLine two");
}

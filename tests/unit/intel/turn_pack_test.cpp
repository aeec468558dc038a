// The living context pack as a chat turn sends it: the turn runs through the
// command table with the start-up hooks, the answer comes from the loopback
// fake OpenAI, and the request body shows where the pack stands.
#include <gtest/gtest.h>

#include "app/hooks.hpp"
#include "retrieval/rag.hpp"
#include "support/event_recorder.hpp"
#include "support/intel_env.hpp"
#include "support/temp_env.hpp"

namespace quenza {
namespace {

using testing::FakeAnswer;
using testing::run_sync;

// The expected pack is built directly from the seeded rows first, then the same question goes
// through a chat turn and the captured prompt is compared with it.
TEST(TurnPack, TheRequestBodyStartsTheKnowledgeBlockWithThePack) {
  testing::IntelEnv env;
  testing::TempDir root;
  testing::RunnerSearchEnv search{root.path(), root.path() / "bin"};
  install_hooks(env.app());
  env.app().manage(std::make_shared<RecentImportsState>());
  // The recorder has to exist before the command is called, or the finishing event could pass
  // before anyone listens.
  testing::EventRecorder events{env.app()};

  // The project is put in o1, the organisation that the artifact and the link below also belong
  // to.
  env.exec("UPDATE projects SET org_id = 'o1' WHERE id = 'p1'");
  env.exec("INSERT INTO conversations (id, project_id, title, user_id) VALUES ('c1', 'p1', 'Deploys', 'u1')");
  // This sentence serves as the retrieved file's trace: it occurs in neither the topic nor the
  // artifact, so finding it in the prompt shows that file search ran.
  env.memory_file("ops.md", "# Nightly deploy\nThe nightly deploy runs at 02:00 UTC from the release branch.\n");
  KnowledgeContext topic = env.topic("nightly deploy", "release windows");
  env.exec("INSERT INTO artifacts (id, org_id, kind, title, content_preview, created_at, updated_at) "
           "VALUES ('a1', 'o1', 'document', 'Release runbook', 'Freeze at 01:30, deploy at 02:00.', 't', 't')");
  // The topic's id is generated, so it is bound as a parameter while the other values are fixed
  // text.
  env.db()
      .prepare("INSERT INTO context_links (id, org_id, context_id, artifact_id, score, link_source, status, "
               "created_at, updated_at) VALUES ('l1', 'o1', ?1, 'a1', 0.9, 'auto', 'active', 't', 't')")
      .bind_all(topic.id)
      .run();

  env.use_key();
  env.set_setting("agent_mode", "gpt-4o-mini");
  Json reply = {{"choices", Json::array({{{"message", {{"content", "At 02:00 UTC."}}}}})}};
  env.openai().on("POST", "/v1/chat/completions", FakeAnswer{.body = reply.dump()});

  const std::string question = "When does the nightly deploy run?";
  std::string pack = run_sync(intel::build_living_context_pack(env.app(), question, 10000));
  ASSERT_TRUE(pack.starts_with("# Living context pack\n\n## Context: nightly deploy (relevance ")) << pack;
  ASSERT_NE(pack.find("### [document] Release runbook\nFreeze at 01:30, deploy at 02:00.\n\n"), std::string::npos);

  Json args = {{"projectId", "p1"}, {"conversationId", "c1"}, {"prompt", question}};
  CallOutcome outcome = env.call("chat_with_claude", std::move(args));
  ASSERT_TRUE(outcome.ok) << outcome.error;
  // The command's own result does not mean the turn is over; the request is examined after the
  // done event for conversation c1.
  ASSERT_TRUE(events.wait_for("claude-done-c1"));

  std::vector<std::string> prompts;
  // The fake server records other endpoints too, so the path is checked before the body is read as
  // a chat.
  for (const auto& r : env.openai().requests())
    if (r.path() == "/v1/chat/completions") {
      Json body = Json::parse(r.body);
      for (const auto& m : body["messages"]) prompts.push_back(m["content"].get<std::string>());
    }
  // One request with one message is expected, so the pack and the question travel in the same
  // text.
  ASSERT_EQ(prompts.size(), 1u);
  const std::string& sent = prompts[0];
  std::size_t block = sent.find("# Retrieved / live knowledge\n\n");
  ASSERT_NE(block, std::string::npos) << sent;
  // 30 is the length of the block heading with its two line breaks, so the pack must start
  // directly after it and match byte for byte.
  EXPECT_EQ(sent.compare(block + 30, pack.size(), pack), 0) << sent.substr(block, 400);
  // The retrieved file follows the pack inside the same block.
  EXPECT_GT(sent.find("The nightly deploy runs at 02:00 UTC"), block + 30 + pack.size());
  // The search starts one byte past the pack's first character and so skips that copy; any hit
  // would be a second pack.
  EXPECT_EQ(sent.find("# Living context pack", block + 31), std::string::npos);
}

}  // namespace
}  // namespace quenza

// The chat turn command through the command table on a real database: the
// fake claude runner on the search path or a loopback fake OpenAI, the
// events as the app sends them, the prompt as the runner receives it.
#include <gtest/gtest.h>

#include <future>

#include "app/hooks.hpp"
#include "chat/answer_pipeline.hpp"
#include "chat/turn.hpp"
#include "chat/turn_prompt.hpp"
#include "fakes/fake_http.hpp"
#include "fakes/fake_runner.hpp"
#include "named_blocks.hpp"
#include "net/endpoints.hpp"
#include "providers/models.hpp"
#include "retrieval/rag.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_provider_suite.hpp"
#include "support/temp_env.hpp"
#include "trading/strategy.hpp"
#include "util/test_seams.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::EventRecorder;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::run_sync;
using testing::write_file;
using Names = std::vector<std::string>;

// ops.md, which SetUp writes, answers this question, so a turn asking it comes back with a
// citation.
const std::string kQuestion = "When does the nightly deploy run?";
// The fake claude's two lines joined by a newline, with no newline at the end. That is how the
// cache row holds the answer.
const std::string kTwoLines = "Line one from claude about the nightly deploy\nLine two";
// One line of text, which a turn sends as a single chunk, whereas the two lines of the fake claude
// make two.
const std::string kApiAnswer = "The nightly deploy runs at 02:00 UTC from the release branch.";

// Runs whole chat turns. turn() makes the call and waits for the closing event; a test then reads
// what the turn left behind: the recorded events, the arguments the fake claude was started with,
// and the rows of qa_cache. Without an agent_mode setting the fake claude answers; tests that want
// the API set a key and a model name and register a reply on s_server.
class ChatTurn : public quenza::testing::FakeProviderSuite {
 protected:
  static void SetUpTestSuite() {
    // Quotes of the symbols a question names come from here too.
    start_fake_providers({"QUENZA_OPENAI_BASE_URL", "QUENZA_MARKET_BASE_URL"});
  }

  void SetUp() override {
    FakeProviderSuite::SetUp();
    // The trading test relies on these hooks: its strategy, market and playbook blocks come from
    // the app's own code, whereas TurnPrompt below installs marked blocks instead.
    install_hooks(env.app());
    env.app().manage(std::make_shared<RecentImportsState>());
    // Only claude is installed, so "auto" lists the Anthropic rows through it.
    testing::install_fake_runners(bin());
    fs::remove(bin() / "gemini");
    fs::remove(bin() / "ollama");
    vars.set("FAKE_RUNNER_DIR", root.path().string());
    vars.set("QUENZA_RUNNER_IDLE_MS", "20000");
    // The version probe of the fake claude may be slow on a busy machine.
    vars.set("QUENZA_PROBE_TIMEOUT_MS", "20000");
    env.add_project("p1");
    // The id c1 matters beyond the row: a turn's events end in "-c1", and the tests filter on that
    // suffix.
    env.exec("INSERT INTO conversations (id, project_id, title) VALUES ('c1', 'p1', 'Deploys')");
    write_file(env.default_memory_dir("p1") / "ops.md",
               "# Nightly deploy\nThe nightly deploy runs at 02:00 UTC from the release branch.\n");
    // This counter is not part of the fixture, so a value left by an earlier test would carry over
    // and could change which model "auto" tries first. The tests that expect a certain --model
    // need it to start at zero.
    AUTO_MODE_RR = 0;
  }

  // Holds just the three arguments that the tests always send. Optional ones such as recentTurns,
  // planningMode and voiceMode are added by key, so leaving them out is tested as well.
  Json args(const std::string& prompt) {
    return Json{{"projectId", "p1"}, {"conversationId", "c1"}, {"prompt", prompt}};
  }

  // One turn to its last event.
  CallOutcome turn(Json arguments) {
    // A refused call is returned at once. It brings no closing event, so waiting for one would
    // only run into the timeout.
    CallOutcome outcome = env.call("chat_with_claude", std::move(arguments));
    if (outcome.ok) {
      // The call itself returns null. The answer, and also a failure of the models, reaches the
      // page through events alone.
      EXPECT_EQ(outcome.value, nullptr);
      // Either closing event ends the wait, so a caller that cares must still check which one
      // came. The search covers what was recorded since the last clear: before a second turn in
      // the same test call events.clear(), or the done event of the first turn ends the wait too
      // early.
      EXPECT_TRUE(events.wait_until([](const std::vector<testing::RecordedEvent>& all) {
        for (const auto& e : all)
          if (e.name == "claude-done-c1" || e.name == "claude-error-c1") return true;
        return false;
      }));
    }
    return outcome;
  }

  // The prompt the fake claude was given, and its --model.
  std::string runner_prompt() {
    // The prompt is the second recorded argument. The size check keeps the index in range, and the
    // text "<not run>" makes a failed comparison explain itself.
    auto argv = testing::recorded_argv(root.path(), "claude");
    return argv && argv->size() > 1 ? (*argv)[1] : std::string("<not run>");
  }
  std::string runner_model() {
    auto argv = testing::recorded_argv(root.path(), "claude");
    if (!argv) return "<not run>";
    // The model is the argument after the flag. A flag that stands last has no value, so std::next
    // is checked against the end before it is read.
    auto model = std::find(argv->begin(), argv->end(), "--model");
    return model != argv->end() && std::next(model) != argv->end() ? *std::next(model) : std::string("<no model>");
  }
  Names cached() { return env.column("SELECT answer FROM qa_cache ORDER BY created_at"); }

  void openai_named(std::string content) {
    env.set_setting("openai_api_key", "sk-test");
    env.set_setting("agent_mode", "gpt-4o-mini");
    Json body = {{"choices", Json::array({{{"message", {{"content", content}}}}})}};
    s_server->on("POST", "/v1/chat/completions", FakeAnswer{.body = body.dump()});
  }

  // The order of these members matters. search is built from root, and events from the app inside
  // env. Members are destroyed in reverse order, so events is gone before the app it was built
  // with.
  testing::KnowledgeEnv env;
  testing::TempDir root;
  fs::path bin() const { return root.path() / "bin"; }
  testing::RunnerSearchEnv search{root.path(), root.path() / "bin"};
  testing::ScopedEnv vars;
  EventRecorder events{env.app()};
};

TEST_F(ChatTurn, AKnowledgeQuestionSendsCitationsAndTheTaskStepThenStreams) {
  ASSERT_TRUE(turn(args(kQuestion)).ok);
  // names("-c1") gives the events of this conversation with the suffix taken off. There are two
  // claude-chunk events because the fake claude prints two lines.
  ASSERT_EQ(events.names("-c1"), (Names{"rag-citations", "agent-step", "chat-model", "claude-chunk",
                                        "claude-chunk", "claude-done"}));
  auto recorded = events.events();
  // This has to be an ASSERT: the next check indexes the first citation, which an empty list does
  // not have.
  ASSERT_FALSE(recorded[0].payload.empty());
  // The score is computed, so its own text is pasted into the expected string. The rest is
  // compared byte for byte, including the order of the keys.
  EXPECT_EQ(recorded[0].payload[0].dump(),
            R"({"source":"memory","sourcePath":"ops.md","heading":"Nightly deploy","score":)" +
                recorded[0].payload[0]["score"].dump() + R"(,"startLine":2,"endLine":2})");
  EXPECT_EQ(recorded[1].payload.dump(),
            R"({"step":"task","message":"Task: faq — shaping answer format","progress":1,"total":2})");

  std::string prompt = runner_prompt();
  EXPECT_NE(prompt.find("The nightly deploy runs at 02:00 UTC"), std::string::npos);
  // The heading and the question are searched for as one string, so nothing may slip in between
  // them.
  EXPECT_NE(prompt.find("# User Question\n\n" + kQuestion), std::string::npos);
  EXPECT_NE(prompt.find(resolve_answer_policy(kQuestion, "personal", false).text), std::string::npos);
  EXPECT_NE(prompt.find(web_search_off_block()), std::string::npos);
  // This is the model "auto" picks for a plain question when its counter starts at zero.
  EXPECT_EQ(runner_model(), "haiku");
  EXPECT_EQ(cached(), Names{kTwoLines});
}

// Holds the API's reply back with a promise, to show that the command returns while the answer is
// still outstanding. Were the call to wait for the answer, it would never return here, since
// release.set_value() comes after it.
TEST_F(ChatTurn, TheCallResolvesBeforeTheAnswerAndARepeatIsReplayedFromTheCache) {
  env.set_setting("openai_api_key", "sk-test");
  env.set_setting("agent_mode", "gpt-4o-mini");
  std::promise<void> release;
  // The handler keeps its own copy of the shared future. If an ASSERT leaves the test early,
  // destroying the promise makes the future ready as well, so the handler is not left waiting.
  std::shared_future<void> released = release.get_future().share();
  Json body = {{"choices", Json::array({{{"message", {{"content", kApiAnswer}}}}})}};
  s_server->on("POST", "/v1/chat/completions", [released, body](const testing::RecordedRequest&) {
    released.wait();
    return FakeAnswer{.body = body.dump()};
  });
  // Calls the command directly instead of through turn(), which would wait for a closing event
  // that cannot come before the release.
  CallOutcome first = env.call("chat_with_claude", args(kQuestion));
  ASSERT_TRUE(first.ok) << first.error;
  // These two events are sent before the model is asked, so they are already there when the call
  // returns. chat-model is not among them.
  EXPECT_EQ(events.names("-c1"), (Names{"rag-citations", "agent-step"}));
  release.set_value();
  ASSERT_TRUE(events.wait_for("claude-done-c1"));
  EXPECT_EQ(events.names("-c1"), (Names{"rag-citations", "agent-step", "chat-model", "claude-chunk",
                                        "claude-done"}));
  ASSERT_EQ(cached(), Names{kApiAnswer});
  // Kept for the comparison with the replay. Index 0 is the rag-citations event, as the list of
  // names above shows.
  Json first_citations = events.events()[0].payload;
  ASSERT_FALSE(first_citations.empty());

  // The replay gives the cached answer the sources it was first given.
  events.clear();
  ASSERT_TRUE(turn(args(kQuestion)).ok);
  // A replay has its own order: the model and the cache hit come first and the citations third,
  // with no agent-step. The indexes 2 and 3 below follow from this list.
  EXPECT_EQ(events.names("-c1"),
            (Names{"chat-model", "qa-cache-hit", "rag-citations", "claude-chunk", "claude-done"}));
  EXPECT_EQ(events.events()[2].payload, first_citations);
  EXPECT_EQ(events.events()[3].payload, kApiAnswer);
  std::size_t completions = 0;
  // Each comparison adds 0 or 1. A total of 1 after two turns shows that the second never reached
  // the API.
  for (const auto& r : s_server->requests()) completions += r.path() == "/v1/chat/completions";
  EXPECT_EQ(completions, 1u);
}

// A greeting skips retrieval, so there is no rag-citations event and no text from ops.md in the
// prompt. The conversation's history still goes in.
TEST_F(ChatTurn, AGreetingIsChatOnly) {
  env.exec("INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES "
           "('m1', 'c1', 'user', 'stored question', '2026-01-01T00:00:00Z'), "
           "('m2', 'c1', 'assistant', 'stored answer', '2026-01-01T00:00:01Z')");
  Json page = args("hi");
  // Each turn is a pair of role and text. The same page object serves both calls, so the only
  // difference between them is whether messages has rows.
  page["recentTurns"] = Json::array({Json::array({"user", "page question"})});
  ASSERT_TRUE(turn(page).ok);
  EXPECT_EQ(events.names("-c1"), (Names{"agent-step", "chat-model", "claude-chunk", "claude-chunk", "claude-done"}));
  EXPECT_EQ(events.events()[0].payload["message"], "Task: faq — shaping answer format");
  std::string prompt = runner_prompt();
  EXPECT_EQ(prompt.find("The nightly deploy runs at"), std::string::npos);
  // The stored history wins over the page's turns.
  EXPECT_NE(prompt.find("- User: stored question\n- Assistant: stored answer\n"), std::string::npos);
  EXPECT_EQ(prompt.find("page question"), std::string::npos);

  // A conversation with nothing stored takes the page's turns.
  env.exec("DELETE FROM messages");
  events.clear();
  ASSERT_TRUE(turn(page).ok);
  EXPECT_NE(runner_prompt().find("- User: page question\n"), std::string::npos);
}

// Neither prompt names the file or its subject, so a match on words could hardly find it. What
// links them to the file is that it was just imported, which is why SetUp registers
// RecentImportsState.
TEST_F(ChatTurn, ShortTurnsAboutAJustImportedFileGetTheFile) {
  testing::TempDir src;
  write_file(src / "Q3 Plan.txt", "Q3 plan: hire two engineers and ship the billing revamp by September.\n");
  CallOutcome imported = env.call("import_knowledge_files",
                                  {{"projectId", "p1"}, {"sourcePaths", Json::array({(src / "Q3 Plan.txt").string()})}});
  ASSERT_TRUE(imported.ok) << imported.error;
  struct Case {
    const char* prompt;
    const char* wanted;
  };
  for (const Case& c : {Case{"what's this?", "hire two engineers and ship the billing revamp"},
                        Case{"give me the exact json", "hire two engineers and ship the billing revamp"}}) {
    SCOPED_TRACE(c.prompt);
    events.clear();
    ASSERT_TRUE(turn(args(c.prompt)).ok);
    // The file arrives as a citation, so the turn opens with rag-citations, unlike the greeting
    // below.
    EXPECT_EQ(events.names("-c1").front(), "rag-citations");
    EXPECT_NE(runner_prompt().find(c.wanted), std::string::npos) << runner_prompt();
  }
  // A greeting stays chat-only.
  events.clear();
  ASSERT_TRUE(turn(args("hi there")).ok);
  EXPECT_EQ(runner_prompt().find("hire two engineers"), std::string::npos);
}

// A project without a source tree never asks for a dive: no dive step, and
// a sentence with a full stop is served from the cache the second time.
// With a tree, a question about code dives and says when no file matched.
TEST_F(ChatTurn, OnlyAProjectWithASourceTreeDives) {
  auto dive_step = [&]() -> std::string {
    for (const auto& e : events.events())
      if (e.name == "agent-step-c1" && e.payload["step"] == "deep-dive") return e.payload["message"];
    return "<none>";
  };
  // Each question names something that looks like code: an odd word, a function call, a method.
  // Even so, without a tree none of them may cause a dive.
  for (const std::string question : {"Where is the zebrafrobnicator wired up?", "Where is parse_config() called?",
                                     "What does OrderService.submit do?"}) {
    SCOPED_TRACE(question);
    events.clear();
    ASSERT_TRUE(turn(args(question)).ok);
    EXPECT_EQ(dive_step(), "<none>");
  }
  const std::string sentence = "Tell me when the nightly deploy runs.";
  for (int round = 0; round < 2; ++round) {
    events.clear();
    ASSERT_TRUE(turn(args(sentence)).ok);
    EXPECT_EQ(dive_step(), "<none>");
    EXPECT_EQ(events.names("-c1").front(), round == 0 ? "rag-citations" : "chat-model");
    // Has to hold in both directions: a hit in round 1 and none in round 0. The size is checked
    // first so that index 1 exists.
    EXPECT_EQ(events.names("-c1").size() > 1 && events.names("-c1")[1] == "qa-cache-hit", round == 1);
  }

  testing::TempDir tree;
  // The tree's only file defines main and nothing else, so the first question below finds no match
  // and the second does.
  write_file(tree / "src" / "main.py", "def main():\n    print('hello')\n");
  // From here on the project has a source tree. The zebrafrobnicator question ran without a dive
  // in the loop above, so this column is what makes the difference.
  env.db().prepare("UPDATE projects SET local_path = ?1 WHERE id = 'p1'").bind_all(tree.path().string()).run();
  events.clear();
  ASSERT_TRUE(turn(args("Where is the zebrafrobnicator wired up?")).ok);
  EXPECT_EQ(dive_step(), "Deep-dive found no matching file in the local source tree \u2014 using docs/RAG only.");
  events.clear();
  ASSERT_TRUE(turn(args("Where is main() called?")).ok);
  // Only the opening words are compared; the rest of the message is printed if they are missing.
  EXPECT_NE(dive_step().find("Multi-step source dive"), std::string::npos) << dive_step();
}

// Every model fails: the OpenAI key is refused by a provider whose message
// repeats it, and claude exits with an error line that names it too. The
// page reads the last one's reason, and the key nowhere.
TEST_F(ChatTurn, WhenEveryModelFailsThePageReadsTheLastReasonWithoutTheKey) {
  // Unlike the "sk-" keys of other tests, this one has no telling shape. It can be recognised in a
  // message only by comparing it with the stored setting.
  const std::string key = "office-laptop-openai";
  env.set_setting("openai_api_key", key);
  Json refused = {{"error", {{"message", "Incorrect API key provided: " + key + "."}}}};
  s_server->on("POST", "/v1/chat/completions", FakeAnswer{.status = 401, .body = refused.dump()});
  // The fake claude prints its error line on stderr and exits, and FAKE_RUNNER_KEY hands it the
  // key to repeat. Both sources of error text therefore contain the key.
  vars.set("FAKE_RUNNER_CLAUDE", "stderr-fail");
  vars.set("FAKE_RUNNER_KEY", key);
  // The call still succeeds although no model answers. That failure is reported by the
  // claude-error event.
  ASSERT_TRUE(turn(args(kQuestion)).ok);
  ASSERT_EQ(events.names("-c1").back(), "claude-error");
  auto recorded = events.events();
  // The reason shown belongs to the last model tried, not to the 401 from the API. The key stood
  // in it twice and is replaced in both places.
  EXPECT_EQ(recorded.back().payload,
            "All AI models failed. Check your API keys in Settings or CLI login. Last error (Claude Opus 4): Error: "
            "API key [redacted] rejected (key=[redacted])");
  // Looks through the full payload of each event, not just the final one, since a step sent along
  // the way could leak the key as well.
  for (const auto& e : recorded) EXPECT_EQ(e.payload.dump().find(key), std::string::npos) << e.name;
}

// Shows which input decides what. The wording of a typed plan request makes the turn planned and
// picks sonnet, even against planningMode false. Spoken, the same words give haiku and an
// unplanned turn despite planningMode true. The argument or the setting alone makes a turn planned
// but leaves the model at haiku.
TEST_F(ChatTurn, PlanningVoiceAndTheRoute) {
  struct Case {
    std::string name;
    std::string prompt;
    // An empty optional leaves the argument out of the call, which is not the same as sending
    // false: only then can the setting decide.
    std::optional<bool> planning;
    std::optional<bool> voice;
    std::optional<std::string> setting;
    bool planned;  // planning turns are never cached
    std::string model;
  };
  const Case cases[] = {
      {"spoken plan request is fast and not planned", "make a plan for the nightly deploy migration", true, true,
       std::nullopt, false, "haiku"},
      {"planning argument", kQuestion, true, std::nullopt, std::nullopt, true, "haiku"},
      {"plan request beats false", "make a plan for the nightly deploy migration", false, false, std::nullopt,
       true, "sonnet"},
      {"setting TRUE is not true", kQuestion, std::nullopt, std::nullopt, "TRUE", false, "haiku"},
      {"setting true", kQuestion, std::nullopt, std::nullopt, "true", true, "haiku"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three cases ask the same question. Without this a later one would be answered from the
    // cache: the runner would not start, and the row left behind would upset the check below.
    env.exec("DELETE FROM qa_cache");
    env.set_setting("planning_mode", c.setting);
    events.clear();
    AUTO_MODE_RR = 0;
    Json a = args(c.prompt);
    if (c.planning) a["planningMode"] = *c.planning;
    if (c.voice) a["voiceMode"] = *c.voice;
    ASSERT_TRUE(turn(a).ok);
    // An empty cache is the outward sign of a planned turn; an unplanned one leaves its answer
    // there.
    EXPECT_EQ(cached().empty(), c.planned);
    EXPECT_EQ(runner_model(), c.model);
    bool spoken = c.voice.value_or(false);
    // The voice rules close the prompt, so its last words tell whether they were added. Comparing
    // with spoken also catches a typed turn that gets them.
    EXPECT_EQ(runner_prompt().ends_with("like a teammate speaking."), spoken);
  }

  // "Auto" is a model id like any other: no such model.
  env.set_setting("agent_mode", "Auto");
  events.clear();
  ASSERT_TRUE(turn(args(kQuestion)).ok);
  EXPECT_EQ(events.names("-c1").back(), "claude-error");
}

TEST(ChatTurnVoice, TheContextIsCutAtWholeCharacters) {
  const std::string marker = "\n\u2026(truncated for voice)";
  // The sizes are bytes: 1 for the newline, 3 for the ellipsis in UTF-8 and 21 for the text in
  // brackets.
  ASSERT_EQ(marker.size(), 25u);
  struct Case {
    std::string name;
    std::string context;
    std::string expected;
  };
  const Case cases[] = {
      {"6000 stays", std::string(6000, 'a'), std::string(6000, 'a')},
      {"6001 is cut", std::string(6001, 'a'), std::string(6000, 'a') + marker},
      {"straddling character dropped", std::string(5999, 'a') + "\u00e9" + "b", std::string(5999, 'a') + marker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_for_voice(c.context), c.expected);
  }
}

TEST_F(ChatTurn, RejectionsComeBeforeAnyEventExceptTheProviderContext) {
  env.exec("INSERT INTO projects (id, name, type, org_id) VALUES ('p2', 'Theirs', 'docs', 'org2')");
  env.exec("INSERT INTO conversations (id, project_id, title, user_id) VALUES ('c2', 'p1', 'Other', 'u2')");
  // Gives c1 to the same user who is made active below, so the conversation in args() is not the
  // reason for a rejection. Only the field changed in each case is.
  env.exec("UPDATE conversations SET user_id = 'u1' WHERE id = 'c1'");
  env.set_org(ActiveOrg{"org1", "it", "u1", "owner"});
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  Json other_user = args(kQuestion);
  other_user["conversationId"] = "c2";
  Json other_org = args(kQuestion);
  other_org["projectId"] = "p2";
  Json null_project = args(kQuestion);
  // Sends the key with a null value, which is refused like a bad argument.
  null_project["projectId"] = nullptr;
  const Case cases[] = {
      {"another user's conversation", other_user, "Conversation not found"},
      {"another organisation's project", other_org, "Project not found"},
      {"no project", null_project, "invalid args `projectId` for command `chat_with_claude`: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallOutcome outcome = env.call("chat_with_claude", c.args);
    EXPECT_FALSE(outcome.ok);
    // Only the start is compared, because the message about bad arguments goes on with a detail
    // after the colon.
    EXPECT_TRUE(outcome.error.starts_with(c.error)) << outcome.error;
    // names() takes no suffix here, so an event for any conversation, such as c2, would be noticed
    // too.
    EXPECT_EQ(events.names(), Names{});
  }

  env.set_org(std::nullopt);
  // Makes the next read of a setting fail. That happens after the task step has gone out, which is
  // the exception in this test's name: the call is refused, yet one event was sent. A greeting is
  // used because it sends no citations before that step.
  env.exec("DROP TABLE settings");
  CallOutcome outcome = env.call("chat_with_claude", args("hi"));
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "error returned from database: (code: 1) no such table: settings");
  EXPECT_EQ(events.names("-c1"), Names{"agent-step"});
}

TEST_F(ChatTurn, ATradingQuestionGetsTheStartUpTradingBlocks) {
  // The slots are pasted into a quoted SQL literal, so their JSON must not contain a single quote.
  env.exec("INSERT INTO practice_strategies (id, project_id, name, domain, rules, slots_json, active, created_at, "
           "updated_at, timezone) VALUES ('s1', 'p1', 'Opening range', 'trading', 'Wait for the retest.', '" +
           dump_json(trading::to_json(trading::default_trading_slots())) + "', 1, 't', 't', 'Asia/Dubai')");
  env.set_setting("live_market_enabled", "true");
  // The path is the symbol EURUSD=X with "=" escaped as %3D. The prices give the market line
  // checked below: 1.08345 - 1.0821 = 0.00135, and 0.00135 / 1.0821 is 0.1248 percent, shown as
  // +0.12%.
  s_server->on("GET", "/v8/finance/chart/EURUSD%3DX",
               FakeAnswer{.body = R"({"chart":{"result":[{"meta":{"currency":"USD","regularMarketPrice":1.08345,)"
                                  R"("chartPreviousClose":1.0821}}]}})"});
  ASSERT_TRUE(turn(args("Should I take EUR/USD at the open?")).ok);
  ASSERT_EQ(events.names("-c1").back(), "claude-done");
  std::string prompt = runner_prompt();
  std::size_t strategy = prompt.find("**Name:** Opening range\n**Domain:** trading\n**Timezone:** Asia/Dubai\n");
  std::size_t market = prompt.find("- **EURUSD** (`EURUSD=X`): 1.08345 USD \u00b7 day \u0394 0.00135 (+0.12%)\n");
  std::size_t playbook = prompt.find("- Suggested expiration: insufficient samples \u2014 default **1m**\n");
  std::size_t stance = prompt.find(trading_stance_block("Quenza"));
  // The order checks below compare positions, and npos is the largest value, so a missing block
  // could pass as the later one. Each block must therefore be found first.
  ASSERT_NE(strategy, std::string::npos) << prompt;
  ASSERT_NE(market, std::string::npos) << prompt;
  ASSERT_NE(playbook, std::string::npos) << prompt;
  ASSERT_NE(stance, std::string::npos);
  // The trading blocks follow the user's question: strategy, live market, playbook, then the
  // stance.
  EXPECT_LT(prompt.find("# User Question"), strategy);
  EXPECT_LT(strategy, market);
  EXPECT_LT(market, playbook);
  EXPECT_LT(playbook, stance);
  // The playbook's rating inside a turn is never logged as an assist.
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM playbook_assists"), 0);
  // One request for the one symbol, shared by the live block and the
  // playbook; "should" names no pair.
  Names charts;
  for (const auto& r : s_server->requests())
    if (r.path().starts_with("/v8/finance/chart/")) charts.push_back(r.path());
  EXPECT_EQ(charts, Names{"/v8/finance/chart/EURUSD%3DX"});

  // A plain question gets the strategy only: no quote is fetched. (Its
  // words are shorter than six letters, which could read as a pair.)
  std::size_t quotes = s_server->requests().size();
  events.clear();
  ASSERT_TRUE(turn(args("What is in the ops notes?")).ok);
  prompt = runner_prompt();
  EXPECT_NE(prompt.find("**Name:** Opening range\n"), std::string::npos);
  EXPECT_EQ(prompt.find("- Suggested expiration:"), std::string::npos);
  EXPECT_EQ(prompt.find(trading_stance_block("Quenza")), std::string::npos);
  // Counts requests of any kind to the loopback server, so an unexpected call to the model API
  // would show here as well.
  EXPECT_EQ(s_server->requests().size(), quotes);
}

// ---- the prompt's blocks -----------------------------------------------------

class TurnPrompt : public ::testing::Test {
 protected:
  // The blocks write their names to asked as they are requested. similar_mark can still be changed
  // after this call, and a later assemble() sees the change.
  void SetUp() override {
    testing::install_named_blocks(env.app(), asked, similar_mark);
  }

  // Builds the inputs of one turn and runs the assembly to its end, without a model or a command
  // call. An empty search means that the question searched for is the prompt itself.
  std::string assemble(std::string prompt, bool web_enabled = false, bool web_wanted = false, bool voice = false,
                       std::string search = {}) {
    TurnPromptInputs in;
    in.project_id = "p1";
    // Must come before the next line, which moves prompt away.
    in.search_question = search.empty() ? prompt : search;
    in.prompt = std::move(prompt);
    in.knowledge_context = context;
    // Tied to the context here, so a test that clears context also gets a turn without citations.
    in.has_citations = !context.empty();
    in.segment = "personal";
    in.web_enabled = web_enabled;
    in.web_wanted = web_wanted;
    in.voice = voice;
    return run_sync(assemble_turn_prompt(env.app(), std::move(in)));
  }

  // The blocks' names in the order they stand in the prompt.
  static Names order(const std::string& prompt, const Names& names) { return testing::names_in_order(prompt, names); }

  // The bytes from `head` to the end of the first `tail` after it.
  static std::size_t block_size(const std::string& prompt, const std::string& head, const std::string& tail) {
    // With the head missing, start is npos, the second search finds nothing either, and the result
    // is 0. Otherwise both ends count: a head at 10 and a 4-byte tail at 30 give 24.
    std::size_t start = prompt.find(head);
    std::size_t end = prompt.find(tail, start);
    if (start == std::string::npos || end == std::string::npos) return 0;
    return end + tail.size() - start;
  }

  testing::CommandEnv env;
  Names asked;
  std::string similar_mark;
  std::string context = "[1] Some context.";
};

// Bracketed marks come from the installed blocks, and the "#" headings from the prompt code. The
// brackets stay open so that a match does not depend on what follows the name.
const Names kBlocks = {"[strategy", "[digest", "[scorecard", "[similar", "[market", "[playbook",
                       "# Trading coach stance", "# Fundamentals / news", "# Web search confirmed",
                       "# Voice reply rules"};

TEST_F(TurnPrompt, APlainQuestionAsksForTheStrategyAndSimilarEntriesOnly) {
  // Five words are enough for the similar block; the four of "how is the week" are not, unless the
  // block has something shared to report, as it does once similar_mark is set.
  std::string four = assemble("how is the week going");
  // Checked before the next assemble(), because asked keeps growing across calls.
  EXPECT_EQ(asked, (Names{"strategy", "similar"}));
  EXPECT_EQ(order(four, kBlocks), (Names{"[strategy", "[similar"}));
  EXPECT_EQ(order(assemble("how is the week"), kBlocks), (Names{"[strategy"}));
  similar_mark = " shared: focus";
  EXPECT_EQ(order(assemble("how is the week"), kBlocks), (Names{"[strategy", "[similar"}));
}

TEST_F(TurnPrompt, ATradingQuestionGetsItsBlocksInOrder) {
  std::string prompt = assemble("Should I take EURUSD now", true);
  EXPECT_EQ(order(prompt, kBlocks), (Names{"[strategy", "[digest", "[scorecard", "[similar", "[market", "[playbook",
                                           "# Trading coach stance", "# Fundamentals / news"}));
  EXPECT_NE(prompt.find(trading_stance_block("Quenza")), std::string::npos);
  EXPECT_EQ(trading_stance_block("Quenza").size(), 470u);
  // A blank name falls back to the default one.
  EXPECT_EQ(trading_stance_block("  "), trading_stance_block("Quenza"));

  // With web_wanted set, the confirmed-search block takes the place of the fundamentals block; the
  // two do not appear together.
  prompt = assemble("Should I take EURUSD now", true, true);
  EXPECT_EQ(order(prompt, kBlocks), (Names{"[strategy", "[digest", "[scorecard", "[similar", "[market", "[playbook",
                                           "# Trading coach stance", "# Web search confirmed"}));
}

TEST_F(TurnPrompt, ConsentSpeechAndFixedSizes) {
  // The prompt is a bare "yes", while the searched question is the earlier one. The earlier
  // question then stands in the prompt, with the reply quoted in a note.
  std::string prompt = assemble("yes", false, false, false, "What changed in the deploy?");
  EXPECT_NE(prompt.find("What changed in the deploy?\n\n(User follow-up: \"yes\" \u2014 they confirmed. Answer that "
                        "prior question now. Fix obvious typos using knowledge context. Do not ask them to clarify "
                        "the word \"yes\".)"),
            std::string::npos);
  // Apart from its spaces the searched question equals the prompt, so there is no earlier question
  // to point to and no note.
  EXPECT_EQ(assemble("yes", false, false, false, " yes ").find("(User follow-up"), std::string::npos);

  std::string typed = assemble("how is the week going");
  std::string spoken = assemble("how is the week going", false, false, true);
  // The voice rules are 186 bytes appended at the end. The typed prompt stays unchanged as the
  // start of the spoken one.
  EXPECT_EQ(spoken.size() - typed.size(), 186u);
  EXPECT_TRUE(spoken.starts_with(typed));
  EXPECT_EQ(internet_access_block().size(), 366u);

  std::string news = assemble("Should I take EURUSD now", true);
  std::string confirmed = assemble("Should I take EURUSD now", true, true);
  EXPECT_EQ(block_size(news, "\n\n# Fundamentals / news", "the search results.\n"), 323u);
  EXPECT_EQ(block_size(confirmed, "\n\n# Web search confirmed", "whether to search.\n"), 252u);

  // A greeting with web search on: the social block only without knowledge.
  EXPECT_EQ(assemble("hi", true).find("# Social chat"), std::string::npos);
  // assemble() reads this field, so from here on the turn has neither knowledge nor citations, and
  // the social block appears.
  context.clear();
  EXPECT_EQ(block_size(assemble("hi", true), "\n\n# Social chat", "are empty.\n"), 125u);
}

}  // namespace
}  // namespace quenza

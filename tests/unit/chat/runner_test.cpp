// The candidate runner against fake runners on the search path and loopback
// fake providers, on a real database; the cache replay; the progress payloads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "chat/agent.hpp"
#include "chat/runner.hpp"
#include "retrieval/qa_cache.hpp"
#include "fakes/fake_http.hpp"
#include "fakes/fake_runner.hpp"
#include "net/endpoints.hpp"
#include "shell/bridge_server.hpp"
#include "shell/events.hpp"
#include "support/app_process.hpp"
#include "shell/path_env.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_provider_suite.hpp"
#include "support/listening_page.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"
#include "util/test_seams.hpp"
#include "util/text.hpp"

namespace quenza {
namespace {

using testing::EventRecorder;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::LogCapture;
using testing::run_sync;
using Names = std::vector<std::string>;

// The question under which answers are cached; the replay tests look them up by the same words.
constexpr const char* kRunnerQuestion = "When does the nightly deploy run?";
constexpr const char* kLog = "quenza_lib::commands::chat";

// The id joins provider and model, as the page gets it in chat-model: "claude:haiku". The first
// flag, unlike in api(), sends the candidate to a program on the search path instead of an HTTP
// provider.
ModelCandidate cli(std::string provider, std::string model, std::string label) {
  return {provider + ":" + model, provider, model, label, true, false};
}
ModelCandidate api(std::string provider, std::string model, std::string label) {
  return {model, provider, model, label, false, false};
}

// Fixture for one turn of conversation c1. The fake programs stand in bin() and write their
// arguments, folder and process id under records(), where a test reads what was started. The
// recorder is declared after the app it listens to, so it is destroyed first.
class Runner : public quenza::testing::FakeProviderSuite {
 protected:
  static void SetUpTestSuite() {
    start_fake_providers({"QUENZA_OPENAI_BASE_URL", "QUENZA_ANTHROPIC_BASE_URL", "QUENZA_GOOGLE_BASE_URL"});
  }

  void SetUp() override {
    FakeProviderSuite::SetUp();
    // The runner makes its work folders below this directory, so tests can tell where they were
    // and that they are gone.
    env.set("XDG_RUNTIME_DIR", runtime.path().string());
    testing::install_fake_runners(bin());
    env.set("FAKE_RUNNER_DIR", records().string());
    // Far beyond any answer's pause on a loaded machine; the test of the
    // bound itself sets a short one for a runner that never answers.
    env.set("QUENZA_RUNNER_IDLE_MS", "120000");
    env.set("QUENZA_CHILD_EXIT_GRACE_MS", "200");
    fix_path_env();
  }

  std::filesystem::path bin() const { return root.path() / "bin"; }
  std::filesystem::path records() const { return root.path(); }

  // Input that can reach the fake OpenAI and Anthropic providers. Google has no key, and
  // ApiCandidates counts on that for its missing-key case.
  RunnerInput input(std::vector<ModelCandidate> candidates, std::string mode = "auto") {
    RunnerInput in;
    in.candidates = std::move(candidates);
    in.conversation_id = "c1";
    in.prompt = "PROMPT: when is the deploy?";
    in.project_id = "p1";
    in.question = kRunnerQuestion;
    in.model_mode = std::move(mode);
    in.keys.openai_api_key = "sk-test";
    in.keys.anthropic_api_key = "ak-test";
    in.max_tokens = 512;
    return in;
  }

  // Returns when the coroutine has ended, so a test can read the events at once; the replay runs
  // in the background and needs wait_for instead.
  void run(RunnerInput in) { run_sync(run_candidates(commands.app(), std::move(in))); }

  // With a status other than 200 the content is ignored and the body is a provider error. A later
  // call replaces the answer, which lets one test go from a failure to a blank answer.
  void openai_answers(std::string content, unsigned status = 200) {
    Json body = {{"choices", Json::array({{{"message", {{"content", content}}}}})}};
    FakeAnswer answer;
    answer.status = status;
    answer.body = status == 200 ? body.dump() : R"({"error":{"message":"server exploded"}})";
    server().on("POST", "/v1/chat/completions", answer);
  }

  std::vector<std::string> cached_answers() {
    return commands.column("SELECT answer FROM qa_cache WHERE project_id = 'p1'");
  }

  testing::CommandEnv commands;
  testing::TempDir root;
  testing::TempDir runtime;
  testing::RunnerSearchEnv search{root.path(), bin()};
  testing::ScopedEnv env;
  EventRecorder events{commands.app()};
};

// Checks each command line twice: as runner_command builds it, and as the started program recorded
// it.
TEST_F(Runner, CommandLinesOfTheThreeRunners) {
  struct Case {
    ModelCandidate candidate;
    std::string program;
    Names argv;  // "{policy}" stands for the run's gemini policy file
  };
  const std::string p = "PROMPT: when is the deploy?";
  // What follows the model in each claude run: no MCP servers beyond those given, no prompts for
  // permission, no slash commands, and a deny rule naming the file, shell and web tools.
  const Names claude_off = {
      "--tools", "", "--strict-mcp-config", "--permission-mode", "dontAsk", "--disable-slash-commands", "--settings",
      R"({"permissions":{"deny":["Read","Glob","Grep","Bash","Edit","Write","NotebookEdit","WebFetch","WebSearch"]}})"};
  // The policy file lies in a folder made anew for each run, so its path is filled in by placed()
  // once the folder is known.
  const Names gemini_off = {"--approval-mode", "default", "--admin-policy", "{policy}"};
  auto with = [](Names head, const Names& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // An empty model leaves out gemini's --model, while ollama takes the model by position and keeps
  // the empty argument. Provider names are matched by case: "Ollama" isn't ollama and falls to
  // claude.
  const Case cases[] = {
      {cli("claude", "haiku", "Claude Haiku"), "claude",
       with({"-p", p, "--output-format", "text", "--model", "haiku"}, claude_off)},
      {cli("gemini", "", "Gemini"), "gemini", with({"--prompt", p}, gemini_off)},
      {cli("gemini", "gemini-2.5-pro", "Gemini Pro"), "gemini",
       with({"--prompt", p, "--model", "gemini-2.5-pro"}, gemini_off)},
      {cli("ollama", "", "Ollama"), "ollama", {"run", "", p}},
      {cli("Ollama", "llama3", "Custom"), "claude",
       with({"-p", p, "--output-format", "text", "--model", "llama3"}, claude_off)},
  };
  auto placed = [](Names argv, const std::filesystem::path& root) {
    for (std::string& a : argv)
      if (a == "{policy}") a = (root / "no-tools.toml").string();
    return argv;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate.label);
    // Old records go first, or a program that failed to start could pass on the arguments of the
    // case before.
    for (const char* name : {"claude", "gemini", "ollama"}) std::filesystem::remove(records() / (std::string(name) + ".argv"));
    std::filesystem::path made;
    {
      // The block ends the folder's life: the check after it shows that the destructor removes the
      // whole tree, policy included.
      RunnerWorkdir workdir;
      made = workdir.root();
      ProcessSpec spec = runner_command(c.candidate, p, workdir);
      EXPECT_EQ(spec.program, c.program);
      EXPECT_EQ(spec.args, placed(c.argv, workdir.root()));
      EXPECT_EQ(spec.cwd, workdir.work());
      // A headless gemini starts only in a folder it trusts; this one is its own.
      EXPECT_EQ(spec.extra_env, c.program == "gemini" ? Names{"GEMINI_CLI_TRUST_WORKSPACE=true"} : Names{});
    }
    EXPECT_FALSE(std::filesystem::exists(made));
    // This run makes a second folder with another name, so the policy path expected below comes
    // from the folder the program recorded, not from the one above.
    run(input({c.candidate}));
    // Each run starts in an empty folder of its own, which is gone after it.
    auto cwd = testing::recorded_cwd(records(), c.program);
    ASSERT_TRUE(cwd && cwd->size() == 1) << (cwd ? cwd->size() : 0);
    // The layout is <runtime>/quenza-runner-<suffix>/work, so the parent of the parent is the
    // runtime folder and the parent is what must vanish.
    std::filesystem::path work = cwd->front();
    EXPECT_EQ(work.filename(), "work");
    EXPECT_EQ(work.parent_path().parent_path(), runtime.path());
    EXPECT_TRUE(work.parent_path().filename().string().starts_with("quenza-runner-"));
    EXPECT_FALSE(std::filesystem::exists(work.parent_path()));
    EXPECT_EQ(testing::recorded_argv(records(), c.program), placed(c.argv, work.parent_path()));
  }
}

TEST_F(Runner, TheWorkFolderIsPrivateAndHoldsOnlyThePolicyBesideIt) {
  RunnerWorkdir workdir;
  // Open to the owner alone, so other users of the machine can't list or change what a run leaves
  // there.
  EXPECT_EQ(testing::file_mode(workdir.root()), 0700);
  EXPECT_EQ(testing::file_mode(workdir.work()), 0700);
  EXPECT_TRUE(std::filesystem::is_empty(workdir.work()));
  // One rule denies each tool by wildcard. It lies beside the work folder and not in it, so the
  // program still starts in an empty one.
  EXPECT_EQ(testing::read_file(workdir.gemini_policy()),
            "[[rule]]\ntoolName = \"*\"\ndecision = \"deny\"\npriority = 999\n");
  // Without a runtime folder the temporary folder holds it.
  env.set("XDG_RUNTIME_DIR", "");
  // TMPDIR names the same directory as before, so the expected parent stays the same while the way
  // to it differs. An empty XDG_RUNTIME_DIR counts as none.
  env.set("TMPDIR", runtime.path().string());
  RunnerWorkdir fallback;
  EXPECT_EQ(fallback.root().parent_path(), runtime.path());
  // A runtime folder that is gone (a stale XDG_RUNTIME_DIR): the temporary
  // folder again, and the candidate runs.
  env.set("XDG_RUNTIME_DIR", (runtime / "missing").string());
  // This form hands back a pointer that may be null, hence the check before it is used.
  std::unique_ptr<RunnerWorkdir> stale = make_runner_workdir(cli("claude", "haiku", "Claude Haiku"), kLog);
  ASSERT_NE(stale, nullptr);
  EXPECT_EQ(stale->root().parent_path(), runtime.path());
}

// claude reads the file an "@" mention names into the prompt before the model
// speaks; the runner's prompt holds none.
TEST(RunnerPrompt, NoFileMentionReachesClaude) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // An "@" gets a backslash at the start of the text or after white space, a no-break space or an
  // opening bracket. Inside a word, as in a mail address, it stays. One already escaped isn't
  // escaped twice, so the function can run again on its own result.
  const Case cases[] = {
      {"@~/.ssh/id_ed25519", "\\@~/.ssh/id_ed25519"},
      {"see @/etc/passwd now", "see \\@/etc/passwd now"},
      {"line\n@../x", "line\n\\@../x"},
      {"tab\t@\"~/x y\"", "tab\t\\@\"~/x y\""},
      {"(@/abs) and \u00a0@/abs", "(\\@/abs) and \u00a0\\@/abs"},
      {"mail ops@example.com", "mail ops@example.com"},
      {"already \\@/abs", "already \\@/abs"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(without_file_mentions(c.in), c.want);
  }
}

TEST_F(Runner, LinesStreamAsChunksAndTheJoinedOutputIsCached) {
  // skip_cache affects the store alone: the events must be the same in both rounds.
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    // The row of the round before would otherwise pass for this round's.
    commands.exec("DELETE FROM qa_cache");
    events.clear();
    auto in = input({cli("claude", "haiku", "Claude Haiku")});
    in.skip_cache = skip;
    run(std::move(in));
    auto recorded = events.events();
    ASSERT_EQ(events.names(), (Names{"chat-model-c1", "claude-chunk-c1", "claude-chunk-c1", "claude-done-c1"}));
    EXPECT_EQ(recorded[0].payload.dump(), R"({"label":"Claude Haiku","id":"claude:haiku","provider":"claude"})");
    // A chunk keeps its line end, so the page can join chunks as they come. The stored answer has
    // lost the last one.
    EXPECT_EQ(recorded[1].payload, "Line one from claude about the nightly deploy\n");
    EXPECT_EQ(recorded[2].payload, "Line two\n");
    EXPECT_EQ(recorded[3].payload, nullptr);
    EXPECT_EQ(cached_answers(), skip ? Names{} : Names{"Line one from claude about the nightly deploy\nLine two"});
  }
}

TEST_F(Runner, FailedCandidatesHandOverToTheNext) {
  LogCapture logs({kLog});
  struct Case {
    const char* scenario;
    Names names;
  };
  // chat-model goes out with a candidate's first output, not at its start. So silent-ok leaves no
  // trace, while fail-after-output has already shown its model and one chunk, and these stay when
  // gemini takes over. The text of model-unavailable is held back and isn't shown as an answer.
  const Case cases[] = {
      {"silent-ok", {"chat-model", "claude-chunk", "claude-chunk", "claude-done"}},
      {"fail-after-output", {"chat-model", "claude-chunk", "chat-model", "claude-chunk", "claude-chunk", "claude-done"}},
      {"model-unavailable", {"chat-model", "claude-chunk", "claude-chunk", "claude-done"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    events.clear();
    env.set("FAKE_RUNNER_CLAUDE", c.scenario);
    run(input({cli("claude", "haiku", "Claude Haiku"), cli("gemini", "", "Gemini")}));
    EXPECT_EQ(events.names("-c1"), c.names);
    auto recorded = events.events();
    // The last three events are gemini's two chunks and the done event, so size - 3 is its first
    // line whatever claude sent before.
    EXPECT_EQ(recorded[recorded.size() - 3].payload, "Line one from gemini about the nightly deploy\n");
  }
  // The capture spans the loop, which gives one line for each of the three scenarios.
  EXPECT_EQ(logs.matching("failed. Trying").size(), 3u);
  EXPECT_EQ(logs.matching("failed. Trying")[0], "warning Model 'haiku' (Claude Haiku) failed. Trying next candidate...");
}

TEST_F(Runner, LimitLinesEndTheTurnWithTheNotice) {
  env.set("FAKE_RUNNER_CLAUDE", "rate-limit-stderr");
  // The limit line on stderr comes only once the first answer line was seen.
  auto gate = root.path() / "gate";
  // A named pipe holds the fake runner until the test writes to it. Stdout and stderr are separate
  // streams, and without the gate the limit line could overtake the first answer line.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  env.set("FAKE_RUNNER_GATE", gate.string());
  // The limit notice is a chunk too. Without the flag it would open the pipe again, and opening a
  // pipe that nobody reads blocks.
  bool opened = false;
  events.set_on_event([&](const testing::RecordedEvent& e) {
    if (e.name == "claude-chunk-c1" && !opened) {
      opened = true;
      std::ofstream(gate) << "go\n";
    }
  });
  run(input({cli("claude", "haiku", "Claude Haiku"), cli("gemini", "", "Gemini")}));
  auto recorded = events.events();
  ASSERT_EQ(events.names("-c1"), (Names{"chat-model", "claude-chunk", "claude-chunk", "claude-done"}));
  EXPECT_EQ(recorded[1].payload, "Answer start\n");
  // The notice takes the place of further output, as a chunk, and quotes the program's own limit
  // line.
  EXPECT_EQ(recorded[2].payload,
            "\n\n\u26a0\ufe0f **Rate Limit on Claude Haiku**\n\nYou reached the rate limit for today\n\n"
            "Auto Mode will try the next model.");
  EXPECT_EQ(testing::recorded_argv(records(), "gemini"), std::nullopt);
  // An answer broken off by a limit isn't stored, or the next asker of the same question would get
  // the fragment.
  EXPECT_EQ(cached_answers(), Names{});

  events.set_on_event(nullptr);
  events.clear();
  // This limit line goes through as an ordinary chunk, with no notice after it.
  env.set("FAKE_RUNNER_CLAUDE", "upper-rate-limit");
  run(input({cli("claude", "haiku", "Claude Haiku")}));
  EXPECT_EQ(events.names("-c1"), (Names{"chat-model", "claude-chunk", "claude-done"}));
  EXPECT_EQ(events.events()[1].payload, "RATE LIMIT reached\n");
}

TEST_F(Runner, StderrLinesReachOnlyTheLogAndInvalidUtf8IsReplaced) {
  LogCapture logs({kLog});
  env.set("FAKE_RUNNER_CLAUDE", "stderr-noise");
  run(input({cli("claude", "haiku", "Claude Haiku")}));
  EXPECT_EQ(events.names("-c1"), (Names{"chat-model", "claude-chunk", "claude-done"}));
  // The line is logged with the newline it came with.
  EXPECT_EQ(logs.matching("Agent stderr"), (Names{"warning Agent stderr (Claude Haiku): warming up\n"}));

  events.clear();
  env.set("FAKE_RUNNER_CLAUDE", "invalid-utf8");
  run(input({cli("claude", "haiku", "Claude Haiku")}));
  // The stray byte becomes U+FFFD and the rest of the line is kept; JSON sent to the page has to
  // be valid UTF-8.
  EXPECT_EQ(events.events()[1].payload, "caf\uFFFD ok\n");
}

TEST_F(Runner, ASilentRunnerEndsByTheIdleBoundAndIsGone) {
  LogCapture logs({kLog});
  // The bound is given in milliseconds and reported in seconds: 1000 becomes "1 s" in both the
  // error and the log.
  env.set("QUENZA_RUNNER_IDLE_MS", "1000");
  env.set("FAKE_RUNNER_CLAUDE", "hang");
  run(input({cli("claude", "haiku", "Claude Haiku")}));
  // The runner said nothing, so not even chat-model was sent.
  EXPECT_EQ(events.names("-c1"), (Names{"claude-error"}));
  EXPECT_EQ(events.events()[0].payload,
            "All AI models failed. Check your API keys in Settings or CLI login. Last error (Claude Haiku): no output "
            "for 1 s");
  EXPECT_EQ(logs.matching("Model 'haiku'"),
            (Names{"warning Model 'haiku' (Claude Haiku) gave no output for 1 s",
                   "warning Model 'haiku' (Claude Haiku) failed. Trying next candidate..."}));
  // Signal 0 delivers nothing and just asks whether the process exists; one that has ended but
  // hasn't been waited for still does. The loop therefore ends once the runner is both killed and
  // reaped, and a survivor would hang the test.
  int pid = testing::recorded_pid(records(), "claude");
  ASSERT_GT(pid, 0);
  while (::kill(pid, 0) == 0) std::this_thread::yield();
}

TEST_F(Runner, AfterAHungCandidateTheNextOneAnswers) {
  env.set("QUENZA_RUNNER_IDLE_MS", "500");
  env.set("FAKE_RUNNER_CLAUDE", "hang");
  env.set("FAKE_RUNNER_GEMINI", "lines");
  run(input({cli("claude", "haiku", "Claude Haiku"), cli("gemini", "", "Gemini")}));
  EXPECT_EQ(events.names("-c1"), (Names{"chat-model", "claude-chunk", "claude-chunk", "claude-done"}));
  // The first event already names Gemini: the hung candidate was dropped without the page hearing
  // of it.
  EXPECT_EQ(events.events()[0].payload["label"], "Gemini");
  int pid = testing::recorded_pid(records(), "claude");
  ASSERT_GT(pid, 0);
  while (::kill(pid, 0) == 0) std::this_thread::yield();
}

// The page's own wait, read from its source: the silence bound leaves a
// hung candidate's successor half of it.
TEST(RunnerBounds, TheSilenceBoundLeavesTheNextCandidateHalfThePagesWait) {
  // Read from the source so that changing the page's wait without the constant here makes this
  // test fail.
  std::string page = testing::read_file(std::filesystem::path(QUENZA_SOURCE_DIR) / "ui/chat/sendChatTurn.ts");
  const std::string key = "export const ANSWER_TIMEOUT_MS = ";
  std::size_t at = page.find(key);
  ASSERT_NE(at, std::string::npos);
  std::string digits;
  // The underscores have to go because std::stoll stops at the first one: 90_000 would be read as
  // 90.
  for (std::size_t i = at + key.size(); i < page.size() && page[i] != ';'; ++i)
    if (page[i] != '_') digits += page[i];
  EXPECT_EQ(std::chrono::milliseconds(std::stoll(digits)), kPageAnswerWait);
  // With twice the bound inside the page's wait, one silent candidate can use up its bound and the
  // next still has as long to answer.
  EXPECT_LE(2 * kRunnerSilenceBound, kPageAnswerWait);
}

TEST_F(Runner, PromptsThatCannotBeStartedAreLoggedAndTheNextCandidateAnswers) {
  LogCapture logs({kLog});
  openai_answers("From the API, the deploy runs every night at two.");
  struct Case {
    std::string prompt;
    std::string error;
  };
  // 130 * 1024 = 133120 bytes pass the 131072 that Linux allows for one argument. The second
  // prompt is built with its length, 6 + 1 + 5 = 12, to keep the zero byte, at which a program
  // argument would end.
  const Case cases[] = {
      {std::string(130 * 1024, 'x'), "Argument list too long (os error 7)"},
      {std::string("before\0after", 12), "Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    events.clear();
    auto in = input({cli("claude", "haiku", "Claude Haiku"), api("openai", "gpt-4o-mini", "GPT-4o Mini")});
    in.prompt = c.prompt;
    run(std::move(in));
    EXPECT_EQ(events.names("-c1"), (Names{"chat-model", "claude-chunk", "claude-done"}));
    // The log grows over both cases, so the last match belongs to the current one.
    EXPECT_EQ(logs.matching("could not be started").back(),
              "warning Model 'haiku' (Claude Haiku) could not be started: " + c.error);
  }
  // In neither case did the program run, not even with a shortened prompt.
  EXPECT_EQ(testing::recorded_argv(records(), "claude"), std::nullopt);
}

// With no candidates there is nothing to announce, so the error comes alone and differs from the
// one for candidates that failed.
TEST_F(Runner, AnEmptyListGivesOneError) {
  run(input({}));
  auto recorded = events.events();
  ASSERT_EQ(events.names(), (Names{"claude-error-c1"}));
  EXPECT_EQ(recorded[0].payload,
            "No AI models available. Add provider API keys in Settings or install Claude/Gemini/Ollama CLI.");
}

TEST_F(Runner, ApiCandidates) {
  LogCapture logs({kLog});
  const auto gpt = api("openai", "gpt-4o-mini", "GPT-4o Mini");
  const auto runner = cli("claude", "haiku", "Claude Haiku");

  // A model chosen by name fails the turn with the client's text.
  openai_answers("", 500);
  // The mode holds a model's name here. The failure then ends the turn with the provider's
  // message, and the runner behind it isn't tried.
  run(input({gpt, runner}, "gpt-4o-mini"));
  ASSERT_EQ(events.names("-c1"), (Names{"claude-error"}));
  EXPECT_EQ(events.events()[0].payload, "OpenAI HTTP 500 Internal Server Error: server exploded");
  EXPECT_EQ(testing::recorded_argv(records(), "claude"), std::nullopt);
  EXPECT_EQ(logs.matching("API model").back(), "warning API model GPT-4o Mini failed: OpenAI HTTP 500 Internal Server Error: server exploded");

  // "auto" skips it.
  events.clear();
  // The provider still answers 500, but in "auto" the turn goes on to the runner and the page sees
  // nothing of the failure.
  run(input({gpt, runner}));
  EXPECT_EQ(events.names("-c1"), (Names{"chat-model", "claude-chunk", "claude-chunk", "claude-done"}));

  // A blank answer moves on in every mode.
  for (const char* mode : {"auto", "gpt-4o-mini"}) {
    SCOPED_TRACE(mode);
    events.clear();
    openai_answers(" \n\t ");
    // With a single candidate, moving on means reaching the end of the list, so the general error
    // appears even for a model chosen by name.
    run(input({gpt}, mode));
    EXPECT_EQ(events.names("-c1"), (Names{"claude-error"}));
    EXPECT_EQ(events.events()[0].payload,
              "All AI models failed. Check your API keys in Settings or CLI login. Last error (GPT-4o Mini): empty "
              "answer");
  }
  EXPECT_EQ(logs.matching("returned empty").back(), "warning API model GPT-4o Mini returned empty response");

  // Missing keys and unknown providers.
  struct Case {
    ModelCandidate candidate;
    const char* error;
  };
  // Each case fails before a request is sent. "Openai" shows that provider names are matched by
  // case.
  const Case cases[] = {
      {api("google", "gemini-2.0-flash", "Gemini Flash"), "Google API key not configured"},
      {api("Openai", "gpt-4o", "odd"), "Unknown API provider: Openai"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    events.clear();
    // A mode other than "auto" hands the candidate's error to the page as it is, without the
    // general text around it.
    run(input({c.candidate}, "named"));
    EXPECT_EQ(events.events().at(0).payload, c.error);
  }
}

// The page learns why: the error ends with the last candidate's own reason,
// with the user's key and anything shaped like one taken out.
TEST_F(Runner, WhenEveryCandidateFailedTheErrorNamesTheLastReason) {
  // A key that doesn't look like one: it can be taken out just because the runner knows the user's
  // key, not by its shape.
  const std::string key = "office-laptop-openai";
  // The fake program prints this key in its own error, so the removal is tested on stderr text as
  // well as on a provider's reply.
  env.set("FAKE_RUNNER_KEY", key);
  FakeAnswer refused;
  refused.status = 401;
  refused.body = Json{{"error", {{"message", "Incorrect API key provided: " + key + "."}}}}.dump();
  server().on("POST", "/v1/chat/completions", refused);
  const auto gpt = api("openai", "gpt-4o-mini", "GPT-4o Mini");
  const auto haiku = cli("claude", "haiku", "Claude Haiku");
  const std::string failed = "All AI models failed. Check your API keys in Settings or CLI login. Last error ";
  struct Case {
    const char* scenario;
    std::vector<ModelCandidate> candidates;
    std::string prompt;
    std::string error;
  };
  const std::string p = "PROMPT: when is the deploy?";
  // The first two cases hold the same failures in opposite order, and the reason follows whichever
  // candidate came last. The others give the wording for a bad exit, a run without output, a
  // refused model and a prompt that can't be passed as an argument.
  const Case cases[] = {
      {"stderr-fail", {gpt, haiku}, p, failed + "(Claude Haiku): Error: API key [redacted] rejected (key=[redacted])"},
      {"stderr-fail", {haiku, gpt}, p,
       failed + "(GPT-4o Mini): OpenAI HTTP 401 Unauthorized: Incorrect API key provided: [redacted]."},
      {"fail-after-output", {haiku}, p, failed + "(Claude Haiku): exit code 3"},
      {"silent-ok", {haiku}, p, failed + "(Claude Haiku): no answer"},
      {"model-unavailable", {haiku}, p, failed + "(Claude Haiku): There's an issue with the selected model"},
      {"lines", {haiku}, std::string("before\0after", 12),
       failed + "(Claude Haiku): could not be started: Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    events.clear();
    env.set("FAKE_RUNNER_CLAUDE", c.scenario);
    RunnerInput in = input(c.candidates);
    // Replaces the default key, as the runner has to know the same key that the fakes print.
    in.keys.openai_api_key = key;
    in.prompt = c.prompt;
    run(std::move(in));
    // Earlier events differ by scenario, since fail-after-output has already sent a model and a
    // chunk; the last one must be the error.
    ASSERT_EQ(events.names("-c1").back(), "claude-error");
    EXPECT_EQ(events.events().back().payload, c.error);
  }
}

// The answer reaches the page before its cache row is written (the write
// is off the first chunk's path); the row is there by the done event.
TEST_F(Runner, AnApiAnswerIsSentUnchangedThenStoredBeforeDone) {
  const std::string answer = "  The deploy runs every night at two, after the backup.  \n";
  openai_answers(answer);
  struct Seen {
    std::string event;
    Json payload;
    // Counted inside the emitter, during the event itself. A count after the run would find the
    // row in any case and say nothing about the order.
    std::int64_t cached_rows;  // at the moment of the event
  };
  std::vector<Seen> seen;
  commands.app().set_emitter([&](const std::string& event, const Json& payload) {
    seen.push_back({event, payload, commands.count("SELECT COUNT(*) FROM qa_cache")});
  });
  run(input({api("openai", "gpt-4o-mini", "GPT-4o Mini")}));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].event, "chat-model-c1");
  EXPECT_EQ(seen[0].cached_rows, 0);
  EXPECT_EQ(seen[1].event, "claude-chunk-c1");
  // The page gets the blanks at both ends as the provider sent them.
  EXPECT_EQ(seen[1].payload, answer);
  EXPECT_EQ(seen[1].cached_rows, 0);
  EXPECT_EQ(seen[2].event, "claude-done-c1");
  // The row must be there by now: a page that asks the same question right after the done event
  // should find it.
  EXPECT_EQ(seen[2].cached_rows, 1);
  EXPECT_EQ(cached_answers(), Names{std::string(text::trim(answer))});  // the store keeps it trimmed
}

TEST_F(Runner, ReplaySendsTheHitThenDoneAfter40Ms) {
  // The row is there to show that the replay leaves it alone. What is sent comes from the hit
  // passed in, not from this table.
  commands.exec(
      "INSERT INTO qa_cache (id, project_id, question, question_norm, question_hash, answer, "
      "knowledge_fingerprint) VALUES ('q1', 'p1', 'q', 'q', 'h', 'cached answer', 'f')");
  QaCacheHit cached;
  cached.entry_id = "q1";
  cached.answer = "cached answer";
  cached.matched_question = "q";
  cached.similarity = 1.0;
  cached.message = "m";
  // The comparison below is between dumped texts, so the order of the keys counts too.
  Json hit = Json::parse(
      R"({"cached":true,"entryId":"q1","answer":"cached answer","matchedQuestion":"q","similarity":1.0,"message":"m"})");
  // The replay runs on the worker threads, not through run_sync; without them the done event would
  // not come.
  Runtime::get().start_workers();
  start_cache_replay(commands.app(), "c1", cached);
  ASSERT_TRUE(events.wait_for("claude-done-c1"));
  auto recorded = events.events();
  ASSERT_EQ(events.names("-c1"), (Names{"chat-model", "qa-cache-hit", "claude-chunk", "claude-done"}));
  EXPECT_EQ(recorded[0].payload.dump(), R"({"label":"Cached answer","id":"qa-cache","provider":"cache"})");
  EXPECT_EQ(recorded[1].payload.dump(), hit.dump());
  EXPECT_EQ(recorded[2].payload, "cached answer");
  // Both events carry the time of their arrival, so the pause is measured between them and not
  // from the start of the replay.
  EXPECT_GE(recorded[3].at - recorded[2].at, std::chrono::milliseconds(40));
  // Replaying doesn't raise the hit count, and the stored answer is unchanged.
  EXPECT_EQ(commands.column("SELECT answer || '/' || hit_count FROM qa_cache"), Names{"cached answer/0"});
}

// A cached answer keeps the turn's sources: the runner stores them with it,
// and the replay sends them as rag-citations before the answer.
TEST_F(Runner, CachedAnswersKeepTheirSourcesForTheReplay) {
  openai_answers("The deploy runs every night at two, after the backup.");
  RunnerInput in = input({api("openai", "gpt-4o-mini", "GPT-4o Mini")});
  // Source, path, heading and score, in the order the stored JSON lists them. 7.5 is exact in
  // binary, so its text doesn't vary.
  in.citations = {{"memory", "deploys.md", "Nightly deploy", 7.5}};
  run(std::move(in));
  const std::string sources = R"([{"source":"memory","sourcePath":"deploys.md","heading":"Nightly deploy","score":7.5}])";
  EXPECT_EQ(commands.column("SELECT citations_json FROM qa_cache"), Names{sources});

  // The hit comes from a real lookup, so the sources make the whole way through the table and
  // back.
  std::optional<QaCacheHit> hit = run_sync(lookup_qa_cache(commands.app(), "p1", kRunnerQuestion));
  ASSERT_TRUE(hit);
  events.clear();
  Runtime::get().start_workers();
  start_cache_replay(commands.app(), "c1", *hit);
  ASSERT_TRUE(events.wait_for("claude-done-c1"));
  ASSERT_EQ(events.names("-c1"), (Names{"chat-model", "qa-cache-hit", "rag-citations", "claude-chunk", "claude-done"}));
  auto recorded = events.events();
  // The same text as in the column: the sources aren't reordered or rounded on the way.
  EXPECT_EQ(recorded[2].payload.dump(), sources);
  EXPECT_FALSE(recorded[1].payload.contains("citations")) << "the hit's payload stays as it is";
  EXPECT_GE(recorded[4].at - recorded[3].at, std::chrono::milliseconds(40));
}

// The same run as the page sees it: frames on /events in the order sent.
TEST_F(Runner, EventsReachTheEventsSocketInOrder) {
  events.set_on_event(nullptr);
  testing::ListeningPage page(commands.app(), {"chat-model-c1", "claude-chunk-c1", "claude-done-c1"});
  run(input({cli("claude", "haiku", "Claude Haiku")}));
  Names frames;
  // One model, two chunks and the done event. A missing frame shows up as a failed receive.
  for (int i = 0; i < 4; ++i) {
    Json frame = page.socket().receive();
    // The payload is dumped again as JSON, so a newline in a chunk appears as \n and an empty
    // payload as null.
    frames.push_back(frame["event"].get<std::string>() + " " + frame["payload"].dump());
  }
  EXPECT_EQ(frames, (Names{R"(chat-model-c1 {"label":"Claude Haiku","id":"claude:haiku","provider":"claude"})",
                           R"(claude-chunk-c1 "Line one from claude about the nightly deploy\n")",
                           R"(claude-chunk-c1 "Line two\n")", "claude-done-c1 null"}));
}

// A 20 MB answer in one line, its replay from the cache and the replay of
// such an answer stored whole before answers were cut: each reaches the
// page as pieces of the cut answer, and the socket stays open.
TEST_F(Runner, AHugeOneLineAnswerReachesThePageCutAndSoDoesItsReplay) {
  events.set_on_event(nullptr);
  testing::ListeningPage page(commands.app(), {"chat-model-c1", "qa-cache-hit-c1", "claude-chunk-c1", "claude-done-c1"});
  // The chunks up to claude-done, joined; the other frames by name.
  auto answer_on_page = [&](Names& others) {
    std::string joined;
    for (;;) {
      Json frame = page.socket().receive(std::chrono::seconds(120));
      const std::string name = frame["event"].get<std::string>();
      if (name == "claude-done-c1") return joined;
      if (name != "claude-chunk-c1") {
        others.push_back(name);
        continue;
      }
      const std::string piece = frame["payload"].get<std::string>();
      // A long chunk goes over the socket in several frames of limited size; joined in order of
      // arrival they must give the text back without gaps.
      EXPECT_LE(piece.size(), EventHub::kPieceBytes);
      joined += piece;
    }
  };
  // What is kept of the 20 MB line: the first kAnswerKeepLimit bytes and then the notice, once.
  const std::string cut = std::string(kAnswerKeepLimit, 'x') + std::string(kAnswerCutNotice);

  env.set("FAKE_RUNNER_CLAUDE", "huge-line");
  run(input({cli("claude", "haiku", "Claude Haiku")}));
  Names others;
  EXPECT_EQ(answer_on_page(others), cut);
  EXPECT_EQ(others, Names{"chat-model-c1"});
  // The cut happens before storing, so the cache doesn't hold the rest either.
  EXPECT_EQ(cached_answers(), Names{cut});

  std::optional<QaCacheHit> hit = run_sync(lookup_qa_cache(commands.app(), "p1", kRunnerQuestion));
  ASSERT_TRUE(hit);
  start_cache_replay(commands.app(), "c1", *hit);
  others.clear();
  EXPECT_EQ(answer_on_page(others), cut);
  EXPECT_EQ(others, (Names{"chat-model-c1", "qa-cache-hit-c1"}));

  // hex() writes two digits for each byte, so 10,000,000 zero bytes give 20,000,000 characters,
  // all turned into "y". This puts an uncut answer in the table without passing the runner.
  commands.exec("UPDATE qa_cache SET answer = replace(hex(zeroblob(10000000)), '0', 'y')");
  // Looked up again because the earlier hit holds its own answer with the "x" text.
  hit = run_sync(lookup_qa_cache(commands.app(), "p1", kRunnerQuestion));
  ASSERT_TRUE(hit);
  ASSERT_EQ(hit->answer.size(), 20'000'000u);
  start_cache_replay(commands.app(), "c1", *hit);
  others.clear();
  // The replay cuts as well, so rows stored uncut are held to the same bound.
  EXPECT_EQ(answer_on_page(others), std::string(kAnswerKeepLimit, 'y') + std::string(kAnswerCutNotice));
  EXPECT_EQ(others, (Names{"chat-model-c1", "qa-cache-hit-c1"}));

  // Still the first connection: the page wasn't dropped for reading slowly and didn't have to
  // connect again.
  EXPECT_EQ(page.server().events().connection_count(), 1u);
  page.socket().listen("still-open");
}

// The cut keeps whole characters and the notice comes once, in the line
// that passes the bound.
TEST(RunnerAnswers, AnswersPastTheBoundAreCutOnACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";
  EXPECT_EQ(kept_answer("short"), "short");
  // A text of exactly the limit is kept whole and gets no notice.
  EXPECT_EQ(kept_answer(std::string(kAnswerKeepLimit, 'a')), std::string(kAnswerKeepLimit, 'a'));
  // One byte is left before the limit and the euro sign needs three, so the whole sign goes and
  // the kept text is one byte short of the limit. Cutting inside it would leave invalid UTF-8.
  std::string long_text = std::string(kAnswerKeepLimit - 1, 'a') + euro + "tail";
  EXPECT_EQ(kept_answer(long_text), std::string(kAnswerKeepLimit - 1, 'a') + std::string(kAnswerCutNotice));
}

TEST(ProgressEvents, PayloadsKeepTheirKeyOrder) {
  testing::CommandEnv commands;
  EventRecorder events(commands.app());
  // Takes progress and total before the message, while the payload puts the message first; the
  // dumped text below fixes that order.
  emit_step(commands.app(), "c1", "planning", 1, 6, "Understanding your request...");
  // A quote and a newline in the names must come out escaped, in the id as in the title.
  AgentProjectEvent project{"p\"1", "Say \"hi\"\nthen go"};
  commands.app().emit("agent-project-c1", project.to_json());
  auto recorded = events.events();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].name, "agent-step-c1");
  EXPECT_EQ(recorded[0].payload.dump(),
            R"({"step":"planning","message":"Understanding your request...","progress":1,"total":6})");
  EXPECT_EQ(recorded[1].payload.dump(), R"({"projectId":"p\"1","projectName":"Say \"hi\"\nthen go"})");
}

}  // namespace
}  // namespace quenza

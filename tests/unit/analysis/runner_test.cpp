// The analysis model runner against fake runners on the search path and
// loopback fake providers, on a real database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "analysis/analysis.hpp"
#include "analysis/pipeline.hpp"
#include "fakes/fake_http.hpp"
#include "fakes/fake_runner.hpp"
#include "net/endpoints.hpp"
#include "providers/models.hpp"
#include "shell/path_env.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_provider_suite.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "util/test_seams.hpp"

namespace quenza {
namespace {

using testing::EventRecorder;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::run_sync;
using Names = std::vector<std::string>;

// Calls the coroutine that gets one document from a model directly, without the pipeline around
// it, and checks which candidate it picks, when it moves on to the next and when it gives up.
// Tests choose a scenario for the fake ollama or an answer for the fake provider, then use call()
// for the returned text or failure() for the error, and read logs() and progress() from the
// recorder. Settings, records and events belong to one test; the provider server is shared by the
// suite.
constexpr const char* kRateLimitTail =
    "\n\nAuto Mode will rotate to another model on the next run, or pick Gemini / Haiku in Agent Mode.";

// The three custom ollama models are the whole "auto" list until a test stores a provider key. All
// of them run the same fake script, so they are told apart by the model id in its arguments and by
// their names in the messages.
class AnalysisRunner : public quenza::testing::FakeProviderSuite {
 protected:
  static void SetUpTestSuite() {
    // Points the provider addresses at the loopback server, so that API candidates never leave the
    // machine.
    start_fake_providers({"QUENZA_OPENAI_BASE_URL", "QUENZA_ANTHROPIC_BASE_URL", "QUENZA_GOOGLE_BASE_URL"});
  }

  void SetUp() override {
    FakeProviderSuite::SetUp();
    testing::install_fake_runners(bin());
    // Only ollama is installed: the "auto" list is then exactly the custom
    // ollama models below.
    std::filesystem::remove(bin() / "claude");
    std::filesystem::remove(bin() / "gemini");
    env.set("FAKE_RUNNER_DIR", records().string());
    env.set("QUENZA_CHILD_EXIT_GRACE_MS", "200");
    env.set("QUENZA_PROBE_TIMEOUT_MS", "10000");
    fix_path_env();
    commands.app().manage(std::make_shared<AnalysisState>());
    commands.set_setting(
        "custom_models",
        R"([{"id":"o1","name":"Model One","provider":"ollama","modelId":"m1"},)"
        R"({"id":"o2","name":"Model Two","provider":"ollama","modelId":"m2"},)"
        R"({"id":"o3","name":"Model Three","provider":"ollama","modelId":"m3"}])");
  }

  std::filesystem::path bin() const { return root.path() / "bin"; }
  std::filesystem::path records() const { return root.path(); }

  // The counter is set to 0 before each call, which leaves the slot alone to decide the first
  // candidate.
  std::string call(std::uint32_t slot = 0, std::string prompt = "Describe the repository.") {
    AUTO_MODE_RR.store(0);
    return run_sync(analysis::call_claude_for_analysis(commands.app(), "p1", std::move(prompt), slot));
  }
  // Only Error is caught, so an exception of another type fails the test by itself. The fixed text
  // marks a call that answered after all.
  std::string failure(std::uint32_t slot = 0) {
    try {
      call(slot);
    } catch (const Error& e) {
      return e.what();
    }
    return "(no failure)";
  }
  Names logs() {
    Names out;
    for (const auto& e : events.events())
      if (e.name == "analysis-log-p1") out.push_back(e.payload.get<std::string>());
    return out;
  }
  Names progress() {
    Names out;
    for (const auto& e : events.events())
      if (e.name == "analysis-progress-p1") out.push_back(e.payload["message"].get<std::string>());
    return out;
  }
  // The content sits where a chat completion carries it, in choices[0].message.content. For any
  // status but 200 it is ignored and an error body is sent. The server is shared, so a test sets
  // the answer it needs before each call.
  void openai_answers(std::string content, unsigned status = 200) {
    Json body = {{"choices", Json::array({{{"message", {{"content", content}}}}})}};
    FakeAnswer answer;
    answer.status = status;
    answer.body = status == 200 ? body.dump() : R"({"error":{"message":"server exploded"}})";
    s_server->on("POST", "/v1/chat/completions", answer);
  }

  testing::CommandEnv commands;
  testing::TempDir root;
  testing::RunnerSearchEnv search{root.path(), bin()};
  testing::ScopedEnv env;
  EventRecorder events{commands.app()};
};

TEST_F(AnalysisRunner, TheSlotChoosesTheFirstCandidate) {
  env.set("FAKE_RUNNER_OLLAMA", "lines");
  // The returned text has lost its final line break, while the mirrored log lines below keep
  // theirs.
  EXPECT_EQ(call(0), "Line one from ollama about the nightly deploy\nLine two");
  EXPECT_EQ(testing::recorded_argv(records(), "ollama"),
            (Names{"run", "m1", "Describe the repository."}));
  EXPECT_EQ(logs(), (Names{"Auto/Agent route \u2192 Model One (slot 0)",
                           "Line one from ollama about the nightly deploy\n", "Line two\n"}));
  EXPECT_EQ(progress(), (Names{"Model One writing: Line one from ollama about the nightly deploy...",
                               "Model One writing: Line two..."}));
  events.clear();
  // Slots wrap around the three models: 4 mod 3 is 1, the second one, which is m2.
  call(4);
  EXPECT_EQ(testing::recorded_argv(records(), "ollama")->at(1), "m2");
  EXPECT_EQ(logs().front(), "Auto/Agent route \u2192 Model Two (slot 4)");
}

TEST_F(AnalysisRunner, ARateLimitEndsTheCallWithoutTryingOthers) {
  env.set("FAKE_RUNNER_OLLAMA", "upper-rate-limit");
  EXPECT_EQ(call(), "RATE LIMIT reached");  // the phrases are case-sensitive
  struct Case {
    std::string scenario;
    Names logs;
  };
  // The expected logs leave out the route line. The first scenario mirrors the limit notice as an
  // [error] line, the second only raises it on stderr.
  const Case cases[] = {
      {"mentions-rate-limit-first", {"[error] Mind the rate limit of the API.\n"}},
      {"rate-limit-on-stderr", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    events.clear();
    std::filesystem::remove(records() / "ollama.argv");
    if (c.scenario == "mentions-rate-limit-first") {
      env.set("FAKE_RUNNER_OLLAMA", "mentions-rate-limit");
      EXPECT_EQ(failure(), std::string("\u26a0\ufe0f Rate limit reached on Model One: Mind the rate limit of the API.") +
                               kRateLimitTail);
    } else {
      env.set("FAKE_RUNNER_OLLAMA", "answer");
      env.set("FAKE_RUNNER_ANSWER", "");
      // An answer line, then the limit notice on stderr.
      testing::write_file(bin() / "ollama",
                          "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nprintf 'Answer start\\n'\nprintf 'You reached the rate limit for today\\n' >&2\n");
      ::chmod((bin() / "ollama").c_str(), 0755);
      EXPECT_EQ(failure(), std::string("\u26a0\ufe0f Rate limit reached on Model One: You reached the rate limit for "
                                       "today") + kRateLimitTail);
      // Puts the fake back over the script written above. It also brings back the claude and
      // gemini fakes that SetUp removed, so a case that counts on ollama alone has to come before
      // this one.
      testing::install_fake_runners(bin());
    }
    Names got = logs();
    // Fatal on purpose: erasing the first element of an empty list is undefined.
    ASSERT_FALSE(got.empty());
    got.erase(got.begin());  // the route line
    // The answer's first line races the notice on stderr: it may be logged
    // before the run stops, or not at all.
    std::erase_if(got, [](const std::string& line) { return line.starts_with("Answer start"); });
    EXPECT_EQ(got, c.logs);
  }
}

TEST_F(AnalysisRunner, ALaterMentionOfRateLimitsIsContent) {
  env.set("FAKE_RUNNER_OLLAMA", "answer");
  // The limit is mentioned on the fifth line here, after real content, whereas a mention on the
  // first line ended the call above. The doubled backslashes reach the fake as \n, and it prints
  // them as line breaks.
  env.set("FAKE_RUNNER_ANSWER", "# API Summary\\n\\nLine three\\nLine four\\nThe API has a rate limit of 10/s.\\n");
  EXPECT_EQ(call(), "# API Summary\n\nLine three\nLine four\nThe API has a rate limit of 10/s.");
}

TEST_F(AnalysisRunner, FailedAttemptsFallThroughToTheAllFailedText) {
  const std::string all_failed =
      "All Auto Mode models failed. Ensure Claude/Gemini CLIs are installed and authenticated.";
  struct Case {
    std::string answer;
    std::string why;
  };
  // The notice about the model stands on the third line, so two ordinary lines are mirrored before
  // the attempt is given up. Output made of blanks alone counts as no answer.
  const Case cases[] = {
      {"one\\ntwo\\nThere's an issue with the selected model\\nfour\\n", "model issue on line three"},
      {"   \\n\\n", "blank output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    events.clear();
    env.set("FAKE_RUNNER_OLLAMA", "answer");
    env.set("FAKE_RUNNER_ANSWER", c.answer);
    EXPECT_EQ(failure(), all_failed);
    if (c.why == "model issue on line three") {
      // Three attempts, each mirroring only its first two lines.
      Names got = logs();
      // One "one" for each of the three models: every candidate was tried once, and none got past
      // its third line.
      EXPECT_EQ(std::count(got.begin(), got.end(), "one\n"), 3);
      EXPECT_EQ(std::count(got.begin(), got.end(), "four\n"), 0);
    }
  }
  // Text that came before a failing exit does not save the attempt.
  env.set("FAKE_RUNNER_OLLAMA", "fail-after-output");
  EXPECT_EQ(failure(), all_failed);
  // The script kills itself with SIGKILL after its first line, so there is no ordinary exit code.
  // The --version call returns before that, so the runner still answers a probe.
  testing::write_file(bin() / "ollama", "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nprintf 'half an answer\\n'\nkill -9 $$\n");
  ::chmod((bin() / "ollama").c_str(), 0755);
  EXPECT_EQ(failure(), all_failed);
}

TEST_F(AnalysisRunner, NoCandidateFailsBeforeAnyEvent) {
  // An unknown mode leaves the list of candidates empty, and the call stops before even the route
  // line is logged.
  commands.set_setting("agent_mode", "no-such-model");
  EXPECT_EQ(failure(),
            "No AI models available. Add provider API keys in Settings or install Claude/Gemini/Ollama CLI.");
  EXPECT_EQ(events.names(), Names{});
}

// The whole group of a runner, its own children included, ends with the
// attempt: by a cancel, or by the silence and total bounds.
void wait_until_group_gone(int pid) {
  // A pid of 0 would make kill() address the test's own group, and the loop would never end.
  ASSERT_GT(pid, 0);
  while (::kill(-pid, 0) == 0) std::this_thread::yield();
  // Any error of kill() ends the loop; only ESRCH means that no process of the group is left.
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(AnalysisRunner, ACancelEndsTheWaitAndTheRunner) {
  env.set("FAKE_RUNNER_OLLAMA", "hang");
  // The call below goes straight to the coroutine, so the test registers the flag itself, under
  // the id that the cancel command will name and before the runner starts.
  analysis::register_analysis_cancel_flag(commands.app(), "p1");
  AUTO_MODE_RR.store(0);
  std::promise<std::string> done;
  Runtime::get().start_workers();
  // run_sync would block this thread until the call ends; on the worker threads it runs by itself
  // while the test waits for the pid and sends the cancel.
  asio::co_spawn(Runtime::get().io(),
                 analysis::call_claude_for_analysis(commands.app(), "p1", "Describe the repository.", 0),
                 [&](std::exception_ptr ep, std::string) {
                   // This handler runs on a worker thread, so the exception is turned into text
                   // here and handed over through the promise. "(answered)" would show that the
                   // cancel came to nothing.
                   try {
                     if (ep) std::rethrow_exception(ep);
                     done.set_value("(answered)");
                   } catch (const std::exception& e) {
                     done.set_value(e.what());
                   }
                 });
  while (testing::recorded_pid(records(), "ollama") <= 0) std::this_thread::yield();
  int pid = testing::recorded_pid(records(), "ollama");
  commands.ok("cancel_project_analysis", {{"projectId", "p1"}});
  EXPECT_EQ(done.get_future().get(), "Analysis cancelled by user.");
  // The runner's shell and the sleep it started are both gone.
  wait_until_group_gone(pid);
}

TEST_F(AnalysisRunner, ARunnerPastItsBoundFailsAndIsEnded) {
  struct Case {
    const char* scenario;
    const char* idle_ms;
    const char* limit_ms;
  };
  // A runner that never writes meets the silence bound; one that keeps
  // writing without ever finishing meets the total bound.
  for (const Case& c : {Case{"hang", "300", "3600000"}, Case{"drip", "3600000", "500"}}) {
    SCOPED_TRACE(c.scenario);
    testing::LogCapture logs({"quenza_lib::commands::analysis"});
    env.set("FAKE_RUNNER_OLLAMA", c.scenario);
    // 3600000 ms is an hour, so in each case only the short bound can strike.
    env.set("QUENZA_ANALYSIS_IDLE_MS", c.idle_ms);
    env.set("QUENZA_ANALYSIS_LIMIT_MS", c.limit_ms);
    // A pid left from the case before belongs to a group that is already gone and would satisfy
    // the last check at once.
    std::filesystem::remove(records() / "ollama.pid");
    EXPECT_EQ(failure(), "All Auto Mode models failed. Ensure Claude/Gemini CLIs are installed and authenticated.");
    // Three entries, one for each model: passing a bound fails that attempt only, and the next
    // candidate still gets its turn. The wording is the same for both bounds.
    EXPECT_EQ(logs.matching(") ended: no output for ").size(), 3u);
    wait_until_group_gone(testing::recorded_pid(records(), "ollama"));
  }
}

TEST_F(AnalysisRunner, ApiCandidates) {
  commands.set_setting("openai_api_key", "sk-test");
  commands.set_setting("agent_mode", "gpt-4o-mini");
  openai_answers("", 500);
  // rfind with position 0 tests for a prefix. With one fixed model the provider's own error comes
  // through, while the blank answer below ends in the general text.
  EXPECT_EQ(failure().rfind("OpenAI", 0), 0u) << failure();
  openai_answers("  \n ");
  EXPECT_EQ(failure(), "All Auto Mode models failed. Ensure Claude/Gemini CLIs are installed and authenticated.");
  openai_answers("  # Overview\n\nFrom the API.  ");
  events.clear();
  // An API answer is returned exactly as sent, outer spaces included, and is logged as one entry
  // rather than line by line.
  EXPECT_EQ(call(), "  # Overview\n\nFrom the API.  ");
  EXPECT_EQ(logs(), (Names{"Auto/Agent route \u2192 GPT-4o Mini (slot 0)", "  # Overview\n\nFrom the API.  "}));
  EXPECT_EQ(progress(), Names{"GPT-4o Mini finished via API"});

  // In the "auto" mode a failing API model hands over to the next.
  commands.set_setting("agent_mode", "auto");
  // Replaces the good answer set above, which would otherwise be returned before any ollama model
  // had its turn. The key is still stored, so the API model stays among the candidates.
  openai_answers("", 500);
  env.set("FAKE_RUNNER_OLLAMA", "lines");
  EXPECT_EQ(call(), "Line one from ollama about the nightly deploy\nLine two");
}

}  // namespace
}  // namespace quenza

// The candidate runner with the fake runner on the search path: how long a
// runner's line takes to reach an /events frame, and how fast 10,000 short
// lines go through to the emitter; a whole chat turn on a project of 20,000
// chunks from the command's arrival at the bridge to the runner's start, and
// the child processes a turn starts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>

#include "app/hooks.hpp"
#include "chat/runner.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "commands/registry.hpp"
#include "fakes/fake_http.hpp"
#include "fakes/fake_runner.hpp"
#include "net/endpoints.hpp"
#include "retrieval/rag.hpp"
#include "shell/app.hpp"
#include "shell/bridge_server.hpp"
#include "shell/path_env.hpp"
#include "shell/process.hpp"
#include "support/app_process.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/temp_env.hpp"

using namespace quenza;
namespace fs = std::filesystem;

namespace {

struct Setup {
  testing::TempHome home;
  App app;
  testing::ScopedEnv env;
  std::unique_ptr<testing::RunnerSearchEnv> search;

  explicit Setup(const std::string& scenario) {
    auto c = sql::Connection::open(db_path(app));
    apply_migrations(c);
    fs::path bin = home.home() / "bin";
    search = std::make_unique<testing::RunnerSearchEnv>(home.home(), bin);
    testing::install_fake_runners(bin);
    env.set("FAKE_RUNNER_DIR", home.home().string());
    env.set("FAKE_RUNNER_SCENARIO", scenario);
    fix_path_env();
  }

  RunnerInput input(const std::string& conversation) const {
    RunnerInput in;
    in.candidates = {ModelCandidate{"claude:haiku", "claude", "haiku", "Claude Haiku", true, false}};
    in.conversation_id = conversation;
    in.prompt = "bench";
    in.project_id = "p1";
    in.question = "bench question";
    in.model_mode = "auto";
    in.skip_cache = true;
    return in;
  }
};

std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// From the runner's write of a stamped line to the frame on /events.
static void BM_RunnerLineToEventsFrame(benchmark::State& state) {
  Setup setup("stamp");
  Runtime::get().start_workers();
  BridgeServer server(setup.app);
  server.bind();
  server.start();
  testing::BridgeClient client(server.port(), server.secret());
  auto events = client.connect_events();
  events->listen("claude-chunk-b1");
  for (auto _ : state) {
    spawn_detached(run_candidates(setup.app, setup.input("b1")), "bench runner");
    Json frame = events->receive();
    std::int64_t received = wall_ns();
    std::string line = frame["payload"].get<std::string>();
    std::int64_t written = std::stoll(line.substr(6));
    state.SetIterationTime(static_cast<double>(received - written) / 1e9);
  }
}
BENCHMARK(BM_RunnerLineToEventsFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

// 10,000 short lines through the runner to a counting emitter.
static void BM_RunnerTenThousandLines(benchmark::State& state) {
  Setup setup("many-lines");
  setup.env.set("FAKE_RUNNER_LINES", "10000");
  std::atomic<std::size_t> chunks{0};
  setup.app.set_emitter([&chunks](const std::string& event, const Json&) {
    if (event.starts_with("claude-chunk-")) ++chunks;
  });
  for (auto _ : state) testing::run_sync(run_candidates(setup.app, setup.input("t1")));
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(chunks.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunnerTenThousandLines)->UseRealTime()->Unit(benchmark::kMillisecond);

namespace {

// A project of `chunks` stored chunks of about 1,000 characters over a
// vocabulary of 3,000 made-up words, and a conversation in it.
struct IndexedProject {
  testing::KnowledgeEnv env;
  testing::TempDir root;
  testing::RunnerSearchEnv search{root.path(), root.path() / "bin"};
  testing::ScopedEnv vars;
  testing::FakeHttpServer outside;  // OpenAI and market addresses: never a real service
  std::vector<std::string> words;

  explicit IndexedProject(std::size_t chunks) {
    for (const char* name : {"QUENZA_OPENAI_BASE_URL", "QUENZA_MARKET_BASE_URL"}) vars.set(name, outside.base_url());
    net::reload_endpoints_for_tests();
    install_hooks(env.app());
    env.app().manage(std::make_shared<RecentImportsState>());
    testing::install_fake_runners(root.path() / "bin");
    fs::remove(root.path() / "bin" / "gemini");
    fs::remove(root.path() / "bin" / "ollama");
    vars.set("FAKE_RUNNER_DIR", root.path().string());
    vars.set("FAKE_RUNNER_SCENARIO", "stamp");
    fix_path_env();
    env.add_project("p1");
    env.exec("INSERT INTO conversations (id, project_id, title) VALUES ('c1', 'p1', 'Bench')");
    const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sta", "ver", "din", "po", "qua", "tes", "ban"};
    for (int i = 0; i < 3000; ++i)
      words.push_back(std::string(syllables[i % 12]) + syllables[(i / 12) % 12] + syllables[(i / 144) % 12]);
    env.exec("BEGIN");
    auto st = env.db().prepare(
        "INSERT INTO rag_chunks (id, project_id, source, source_path, chunk_index, heading, content, content_hash) "
        "VALUES (?1, 'p1', 'memory', ?2, ?3, ?4, ?5, '')");
    for (std::size_t c = 0; c < chunks; ++c) {
      std::string text;
      for (std::size_t w = c; text.size() < 1000; w = w * 7 + 3) text += words[w % words.size()] + " ";
      st.bind_all("k" + std::to_string(c), "docs/" + words[c % 300] + ".md", static_cast<std::int64_t>(c % 8),
                  words[c % 500], text);
      st.run();
      st.reset();
    }
    env.exec("COMMIT");
  }
};

}  // namespace

// From the chat turn's arrival at the bridge to the start of the runner (the
// fake claude stamps the time as it starts), with retrieval over 20,000
// chunks in between; and the child processes started per turn.
static void BM_ChatTurnArrivalToRunnerStart(benchmark::State& state) {
  IndexedProject project(20000);
  Runtime::get().start_workers();
  BridgeServer server(project.env.app());
  server.set_dispatch(call_command);  // the app's own command table
  server.bind();
  server.start();
  testing::BridgeClient client(server.port(), server.secret());
  auto events = client.connect_events();
  events->listen("claude-chunk-c1");
  events->listen("claude-done-c1");
  events->listen("claude-error-c1");
  std::size_t children_before = spawned_process_count();
  std::size_t turn = 0;
  for (auto _ : state) {
    // A new question each time, so no answer is replayed from the cache.
    Json args{{"projectId", "p1"},
              {"conversationId", "c1"},
              {"prompt", "How does " + project.words[turn * 11 % 3000] + " relate to " +
                             project.words[(turn * 17 + 5) % 3000] + " in turn " + std::to_string(turn) + "?"}};
    ++turn;
    std::int64_t arrived = wall_ns();
    client.post_ipc("chat_with_claude", args);
    std::int64_t started = 0;
    for (;;) {
      Json frame = events->receive(std::chrono::seconds(60));
      std::string event = frame.value("event", "");
      if (event == "claude-chunk-c1") {
        std::string line = frame["payload"].get<std::string>();
        if (line.starts_with("stamp ")) started = std::stoll(line.substr(6));
      } else if (!event.empty()) {
        break;
      }
    }
    if (started == 0) {
      state.SkipWithError("the runner never started");
      break;
    }
    state.SetIterationTime(static_cast<double>(started - arrived) / 1e9);
  }
  state.counters["children/turn"] = benchmark::Counter(
      static_cast<double>(spawned_process_count() - children_before) / static_cast<double>(std::max<std::size_t>(turn, 1)));
}
BENCHMARK(BM_ChatTurnArrivalToRunnerStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

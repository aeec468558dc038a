// The candidate runner with the fake runner on the search path: how long a
// runner's line takes to reach an /events frame, and how fast 10,000 short
// lines go through to the emitter.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>

#include "chat/runner.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "fakes/fake_runner.hpp"
#include "shell/app.hpp"
#include "shell/bridge_server.hpp"
#include "shell/path_env.hpp"
#include "support/app_process.hpp"
#include "support/async.hpp"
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

BENCHMARK_MAIN();

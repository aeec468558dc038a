// Start-up costs: exec to the first served request on a fresh data
// directory, and one search-path repair with the machine's login shell.
#include <benchmark/benchmark.h>

#include "shell/path_env.hpp"
#include "support/app_process.hpp"

static void BM_ExecToFirstRequest(benchmark::State& state) {
  for (auto _ : state) {
    quenza::testing::AppProcess app;  // fresh temporary home each time
    benchmark::DoNotOptimize(app.post_ipc("plugin:app|version"));
    state.PauseTiming();
    app.stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExecToFirstRequest)->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_FixPathEnv(benchmark::State& state) {
  quenza::set_environment_writes(false);
  for (auto _ : state) quenza::fix_path_env();
}
BENCHMARK(BM_FixPathEnv)->Unit(benchmark::kMillisecond);

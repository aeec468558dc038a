// Start-up costs: exec to the first served request on a fresh data
// directory, exec to the address line of a headless start beside a trivial
// C server's exec to its first answer, `--version` with the shared objects
// it loads, and one search-path repair with the machine's login shell.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "shell/path_env.hpp"
#include "support/app_process.hpp"
#include "support/child_process.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"

// The bench build passes the yardstick's path; the compile-only check of the
// test build has none.
#ifndef QUENZA_TRIVIAL_SERVER
#define QUENZA_TRIVIAL_SERVER "trivial_server"
#endif

namespace {

using quenza::testing::ChildOptions;
using quenza::testing::ChildProcess;
using quenza::testing::TempDir;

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

// The program measured: the bench build's own, or the one QUENZA_BENCH_APP
// names (say the release build's, which links its core statically).
std::string app_binary() {
  const char* named = std::getenv("QUENZA_BENCH_APP");
  return named && *named ? named : QUENZA_BINARY;
}

// A fresh home of the app: its data directory and where standard error goes.
ChildOptions app_options(const TempDir& home, std::vector<std::string> args) {
  ChildOptions child;
  child.argv = {app_binary()};
  child.argv.insert(child.argv.end(), args.begin(), args.end());
  child.env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string()};
  child.stderr_file = home.path() / "stderr.log";
  return child;
}

// Exec to the printed address line of `quenza --headless --port 0`, on a
// fresh home each time (arg 0: the database is created and migrated) or on
// one home whose database an earlier start already migrated (arg 1).
static void BM_HeadlessExecToAddressLine(benchmark::State& state) {
  const bool migrated = state.range(0) == 1;
  std::optional<TempDir> kept;
  // The started app, and whether it printed its address.
  auto start = [](const TempDir& home) {
    auto app = std::make_unique<ChildProcess>(app_options(home, {"--headless", "--port", "0"}));
    auto line = app->wait_for_line([](std::string_view l) { return l.starts_with("Quenza is running at "); },
                                   std::chrono::seconds(30));
    return std::make_pair(std::move(app), line.has_value());
  };
  if (migrated) {
    kept.emplace();
    auto [first, printed] = start(*kept);
    if (!printed) state.SkipWithError("no address line from the first start");
    first->stop();
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<TempDir> fresh;
    if (!migrated) fresh.emplace();
    const TempDir& home = migrated ? *kept : *fresh;
    state.ResumeTiming();
    auto [app, printed] = start(home);
    if (!printed) state.SkipWithError("no address line");
    state.PauseTiming();
    app->stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HeadlessExecToAddressLine)
    ->ArgName("migrated_home")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15)
    ->UseRealTime();

// The yardstick of the row above: a trivial C server's exec to its answer.
static void BM_TrivialServerExecToAnswer(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir home;
    state.ResumeTiming();
    ChildOptions child;
    child.argv = {QUENZA_TRIVIAL_SERVER};
    child.stderr_file = home.path() / "stderr.log";
    ChildProcess server(std::move(child));
    auto line = server.wait_for_line([](std::string_view l) { return l.starts_with("port "); }, std::chrono::seconds(10));
    if (!line) {
      state.SkipWithError("the trivial server printed no port");
      break;
    }
    quenza::testing::HttpConnection connection(static_cast<std::uint16_t>(std::stoi(line->substr(5))));
    auto reply = connection.request("GET", "/", {}, "");
    if (reply.status != 200) state.SkipWithError("the trivial server did not answer");
    state.PauseTiming();
    server.stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TrivialServerExecToAnswer)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();

// `quenza --version` from exec to its exit, and the shared objects the
// dynamic loader initialises for it.
static void BM_VersionExec(benchmark::State& state) {
  TempDir home;
  for (auto _ : state) {
    ChildProcess app(app_options(home, {"--version"}));
    benchmark::DoNotOptimize(app.wait_for_line([](std::string_view) { return true; }, std::chrono::seconds(10)));
    app.terminate();
  }
  ChildOptions counted = app_options(home, {"--version"});
  counted.env.push_back("LD_DEBUG=files");
  {
    ChildProcess app(std::move(counted));
    app.wait_for_line([](std::string_view) { return true; }, std::chrono::seconds(10));
    app.terminate();
  }
  std::ifstream log(home.path() / "stderr.log");
  std::string text;
  int objects = 0;
  while (std::getline(log, text))
    if (text.find("calling init:") != std::string::npos) ++objects;
  state.counters["shared_objects"] = objects;
}
BENCHMARK(BM_VersionExec)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

static void BM_FixPathEnv(benchmark::State& state) {
  quenza::set_environment_writes(false);
  for (auto _ : state) quenza::fix_path_env();
}
BENCHMARK(BM_FixPathEnv)->Unit(benchmark::kMillisecond);

}  // namespace

// load_provider_context with the three runners in fixed places versus all
// three found by their "--version" probe.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "db/pool.hpp"
#include "db/migrations.hpp"
#include "providers/models.hpp"
#include "shell/app.hpp"
#include "support/async.hpp"
#include "support/temp_env.hpp"

using namespace quenza;
namespace fs = std::filesystem;

namespace {

// The stub ignores its arguments, so a "--version" call gets 1.0 like any other. The owner's
// execute bit is needed for the file to be run as a command.
void write_runner(const fs::path& path) {
  quenza::testing::write_file(path, "#!/bin/sh\necho 1.0\n");
  fs::permissions(path, fs::perms::owner_all);
}

// One set of stub runners is written either to the directory named by QUENZA_SYSTEM_BIN_DIRS or to
// one found only through PATH. When probed, the system directory exists but is empty. All setup
// precedes the timed loop.
void detect(benchmark::State& state, bool fixed_places) {
  quenza::testing::TempHome home;
  App app;
  {
    auto c = sql::Connection::open(db_path(app));
    apply_migrations(c);
  }
  fs::path system = home.home() / "system-bin";
  fs::path bin = home.home() / "bin";
  fs::create_directories(system);
  for (const char* runner : {"claude", "gemini", "ollama"})
    write_runner((fixed_places ? system : bin) / runner);
  setenv("QUENZA_SYSTEM_BIN_DIRS", system.c_str(), 1);
  std::string path = bin.string() + ":/usr/bin:/bin";
  setenv("PATH", path.c_str(), 1);
  unsetenv("SHELL");
  for (auto _ : state) benchmark::DoNotOptimize(quenza::testing::run_sync(load_provider_context(app)));
  // Later benchmarks share this process and must not inherit this run's directory.
  unsetenv("QUENZA_SYSTEM_BIN_DIRS");
}

}  // namespace

static void BM_ContextRunnersInFixedPlaces(benchmark::State& state) { detect(state, true); }
// Wall time is reported because CPU time of this thread would leave out waiting on child
// processes.
BENCHMARK(BM_ContextRunnersInFixedPlaces)->UseRealTime();

static void BM_ContextRunnersProbed(benchmark::State& state) { detect(state, false); }
BENCHMARK(BM_ContextRunnersProbed)->UseRealTime();

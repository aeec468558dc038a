// The knowledge repository's file index over a clone of 2,000 Markdown files
// (unchanged, and with a tenth of them changed), and the Markdown copy.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "kb/kb.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace quenza;
using namespace quenza::testing;
namespace fs = std::filesystem;

void write_clone(const fs::path& clone, int files, int generation_every, int generation) {
  for (int i = 0; i < files; ++i) {
    std::string text =
        "# Note " + std::to_string(i) + "\n\nSome words about topic " + std::to_string(i % 37);
    if (generation_every > 0 && i % generation_every == 0)
      text += " v" + std::to_string(generation);
    write_file(clone / ("projects/p" + std::to_string(i % 40)) / ("n" + std::to_string(i) + ".md"),
               text);
  }
}

void BM_IndexUnchangedClone(benchmark::State& state) {
  CommandEnv env;
  fs::path clone = get_kb_repo_dir(env.app());
  write_clone(clone, 2000, 0, 0);
  run_sync(index_kb_repo(env.app(), clone));
  for (auto _ : state) benchmark::DoNotOptimize(run_sync(index_kb_repo(env.app(), clone)));
}
BENCHMARK(BM_IndexUnchangedClone)->Unit(benchmark::kMillisecond);

void BM_IndexTenthChanged(benchmark::State& state) {
  CommandEnv env;
  fs::path clone = get_kb_repo_dir(env.app());
  write_clone(clone, 2000, 0, 0);
  run_sync(index_kb_repo(env.app(), clone));
  int generation = 0;
  for (auto _ : state) {
    state.PauseTiming();
    write_clone(clone, 2000, 10, ++generation);
    state.ResumeTiming();
    benchmark::DoNotOptimize(run_sync(index_kb_repo(env.app(), clone)));
  }
}
BENCHMARK(BM_IndexTenthChanged)->Unit(benchmark::kMillisecond);

void BM_CopyMarkdown(benchmark::State& state) {
  TempDir dir;
  write_clone(dir / "memory", static_cast<int>(state.range(0)), 0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(copy_md_files(dir / "memory", dir / "clone"));
}
BENCHMARK(BM_CopyMarkdown)->Arg(10)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

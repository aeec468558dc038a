// The knowledge repository's file index over a clone of 2,000 Markdown files
// (unchanged, and with a tenth of them changed), the Markdown copy, and the
// publish of a project's memory to a local bare repository.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "kb/kb.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/temp_env.hpp"
#include "unit/kb/kb_env.hpp"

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

// A publish of 10 or 500 changed Markdown files: copy, commit, push to a
// file:// bare repository and the re-index of the clone.
void BM_PublishMemory(benchmark::State& state) {
  KbEnv env;
  std::string url = env.make_remote("team", {{"README.md", "r"}});
  env.set_setting("knowledge_repo_url", url);
  env.add_named_project("p1", "Team Wiki");
  const int files = static_cast<int>(state.range(0));
  int generation = 0;
  write_clone(env.default_memory_dir("p1"), files, 1, generation);
  env.ok("publish_memory_to_kb", {{"projectId", "p1"}});  // the first clone
  for (auto _ : state) {
    state.PauseTiming();
    write_clone(env.default_memory_dir("p1"), files, 1, ++generation);
    state.ResumeTiming();
    Json r = env.ok("publish_memory_to_kb", {{"projectId", "p1"}});
    if (!r.value("pushed", false)) state.SkipWithError("the publish pushed nothing");
  }
}
BENCHMARK(BM_PublishMemory)->Arg(10)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

// The knowledge repository's file index over a clone of 2,000 Markdown files
// (unchanged, and with a tenth of them changed), the Markdown copy, and the
// publish of a project's memory to a local bare repository.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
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

// A remote of 5,000 Markdown files in 50 folders, made once for the run.
struct FiveThousandFileRemote {
  FiveThousandFileRemote() {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 5000; ++i)
      files["docs/d" + std::to_string(i % 50) + "/n" + std::to_string(i) + ".md"] =
          "# Note " + std::to_string(i) + "\n\nSome words about topic " + std::to_string(i % 37) + "\n";
    url = env.make_remote("big", files);
  }
  KbEnv env;
  std::string url;
};

FiveThousandFileRemote& big_remote() {
  static auto* remote = new FiveThousandFileRemote();
  return *remote;
}

// The first sync of a repository of 5,000 Markdown files (clone, file
// index), each iteration from no clone; beside it `git clone --depth 1` of
// the same remote (BM_GitCloneDepthOne) and the 5,000 upserts in one
// transaction (BM_FiveThousandUpsertsOneTransaction).
void BM_FirstSyncFiveThousandFiles(benchmark::State& state) {
  FiveThousandFileRemote& remote = big_remote();
  KbEnv& env = remote.env;
  for (auto _ : state) {
    state.PauseTiming();
    env.call("clear_knowledge_repo", Json::object());
    env.set_setting("knowledge_repo_url", remote.url);
    state.ResumeTiming();
    CallOutcome outcome = env.call("sync_knowledge_repo", Json::object());
    if (!outcome.ok) {
      state.SkipWithError(outcome.error.c_str());
      break;
    }
  }
  state.counters["rows"] = static_cast<double>(env.count("SELECT COUNT(*) FROM kb_files"));
}
BENCHMARK(BM_FirstSyncFiveThousandFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_GitCloneDepthOne(benchmark::State& state) {
  FiveThousandFileRemote& remote = big_remote();
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    state.ResumeTiming();
    KbEnv::git({"clone", "-q", "--depth", "1", remote.url, (dir / "clone").string()});
  }
}
BENCHMARK(BM_GitCloneDepthOne)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FiveThousandUpsertsOneTransaction(benchmark::State& state) {
  FiveThousandFileRemote& remote = big_remote();
  KbEnv& env = remote.env;
  for (auto _ : state) {
    state.PauseTiming();
    env.exec("DELETE FROM kb_files WHERE clone_dir = 'bench'");
    state.ResumeTiming();
    env.exec("BEGIN");
    for (int i = 0; i < 5000; ++i)
      env.exec("INSERT INTO kb_files (id, clone_dir, relative_path, filepath, category, word_count, content_hash, "
               "updated_at) VALUES ('b" + std::to_string(i) + "', 'bench', 'n" + std::to_string(i) +
               ".md', '/x', 'docs', 7, 'h', 't') ON CONFLICT(clone_dir, relative_path) DO UPDATE SET "
               "word_count = excluded.word_count");
    env.exec("COMMIT");
  }
}
BENCHMARK(BM_FiveThousandUpsertsOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

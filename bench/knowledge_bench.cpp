#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "knowledge/file_safety.hpp"
#include "knowledge/knowledge.hpp"
#include "retrieval/rag.hpp"
#include "support/async.hpp"
#include "support/knowledge_env.hpp"
#include "util/base64.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quenza;
using quenza::testing::KnowledgeEnv;
using quenza::testing::run_sync;
using quenza::testing::TempDir;
using quenza::testing::write_file;

void BM_ValidateSmallFiles(benchmark::State& state) {
  TempDir dir;
  for (int i = 0; i < 1000; ++i) write_file(dir / ("n" + std::to_string(i) + ".md"), "# note\nsome text\n");
  for (auto _ : state)
    for (int i = 0; i < 1000; ++i)
      benchmark::DoNotOptimize(validate_knowledge_file(dir / ("n" + std::to_string(i) + ".md")));
}
BENCHMARK(BM_ValidateSmallFiles);

// Bounded by the header read, however large the file is.
void BM_ValidateLargeFile(benchmark::State& state) {
  TempDir dir;
  write_file(dir / "big.pdf", "%PDF-1.7\n");
  fs::resize_file(dir / "big.pdf", kOtherKindCap);
  for (auto _ : state) benchmark::DoNotOptimize(validate_knowledge_file(dir / "big.pdf"));
}
BENCHMARK(BM_ValidateLargeFile);

void BM_ListKnowledgeFiles(benchmark::State& state) {
  KnowledgeEnv env;
  env.add_project("p1");
  std::string body;
  while (body.size() < 50 * 1024) body += "word another word\n";
  for (int i = 0; i < 500; ++i) write_file(env.default_memory_dir("p1") / ("f" + std::to_string(i) + ".md"), body);
  bool first = state.range(0) == 0;
  if (!first) run_sync(list_knowledge_files(env.app(), "p1"));
  for (auto _ : state) {
    if (first) {
      state.PauseTiming();
      env.exec("DELETE FROM knowledge_files");
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(run_sync(list_knowledge_files(env.app(), "p1")));
  }
}
BENCHMARK(BM_ListKnowledgeFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SaveFileBytes(benchmark::State& state) {
  TempDir dir;
  std::string encoded = base64::encode(std::string(40 * 1024 * 1024, 'x'));
  for (auto _ : state) save_file_bytes((dir / "out.bin").string(), encoded);
}
BENCHMARK(BM_SaveFileBytes)->Unit(benchmark::kMillisecond);

void BM_ImportMixedFolder(benchmark::State& state) {
  KnowledgeEnv env;
  env.add_project("p1");
  TempDir src;
  for (int i = 0; i < 200; ++i) {
    std::string n = std::to_string(i);
    switch (i % 3) {
      case 0: write_file(src / "d" / (n + ".md"), "# note " + n); break;
      case 1: write_file(src / "d" / (n + ".txt"), "plain text " + n); break;
      default: write_file(src / "d" / (n + ".csv"), "a,b\n1," + n + "\n"); break;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(env.default_memory_dir("p1"));
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        run_sync(ingest_local_paths(env.app(), "p1", {(src / "d").string()}, OnDuplicate::KeepBoth)));
  }
}
BENCHMARK(BM_ImportMixedFolder)->Unit(benchmark::kMillisecond);

void BM_CheckDuplicates(benchmark::State& state) {
  KnowledgeEnv env;
  env.add_project("p1");
  TempDir src;
  std::vector<std::string> sources;
  for (int i = 0; i < 200; ++i) {
    write_file(src / ("s" + std::to_string(i) + ".pdf"), "%PDF");
    sources.push_back((src / ("s" + std::to_string(i) + ".pdf")).string());
  }
  for (int i = 0; i < 500; ++i)
    write_file(env.default_memory_dir("p1") / ("m" + std::to_string(i) + ".md"), "# memo\n\nbody text\n");
  for (auto _ : state) benchmark::DoNotOptimize(run_sync(check_knowledge_duplicates(env.app(), "p1", sources)));
}
BENCHMARK(BM_CheckDuplicates)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

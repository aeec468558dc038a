#include <random>
#include <string>
#include <vector>
#include <benchmark/benchmark.h>
#include "retrieval/lexical.hpp"
#include <filesystem>
#include "db/pool.hpp"
#include "fakes/fake_http.hpp"
#include "net/endpoints.hpp"
#include "retrieval/chunks.hpp"
#include "retrieval/code_index.hpp"
#include "retrieval/embeddings.hpp"
#include "retrieval/rag.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "util/file.hpp"



namespace {

using namespace quenza;

// Chunks of about 1200 characters drawn from a vocabulary of 5000 made-up
// words with a Zipf-like spread, a few non-ASCII words among them, under
// paths like docs/<word>-<word>.md and projects/<slug>/<word>.md.
struct Project {
  std::vector<std::string> vocabulary;
  std::vector<std::string> texts;
  std::vector<std::string> paths;
};

Project make_project(std::size_t chunks) {
  std::mt19937 rng(42);
  static const char* kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sta", "ver", "din", "po",
                                     "qua", "tes", "ban", "ori", "ux", "zel", "fra", "gen", "hu"};
  Project p;
  for (int i = 0; i < 5000; ++i) {
    std::string w;
    for (int s = 0, n = 2 + i % 3; s < n; ++s) w += kSyllables[rng() % std::size(kSyllables)];
    if (i % 97 == 0) w += "\xC3\xA9";
    p.vocabulary.push_back(w);
  }
  std::vector<double> weights;
  for (std::size_t i = 1; i <= p.vocabulary.size(); ++i) weights.push_back(1.0 / static_cast<double>(i));
  std::discrete_distribution<std::size_t> zipf(weights.begin(), weights.end());
  for (std::size_t c = 0; c < chunks; ++c) {
    std::string text;
    while (text.size() < 1200) text += p.vocabulary[zipf(rng)] + (rng() % 12 == 0 ? ". " : " ");
    p.texts.push_back(std::move(text));
    const std::string& a = p.vocabulary[rng() % 300];
    const std::string& b = p.vocabulary[rng() % 300];
    p.paths.push_back(c % 3 == 0 ? "projects/" + a + "-" + b + "/notes.md" : "docs/" + a + "-" + b + ".md");
  }
  return p;
}

const Project& project_20k() {
  static const Project p = make_project(20000);
  return p;
}

std::vector<std::string> question(const Project& p, int kind) {
  const auto& v = p.vocabulary;
  switch (kind) {
    case 0:  // exact terms
      return rag::tokenize("how does " + v[3] + " relate to " + v[40] + " and " + v[120]);
    case 1: {  // typos: one letter changed in each term
      std::string a = v[3], b = v[40], c = v[120];
      a[1] = 'x';
      b[2] = 'y';
      c.pop_back();
      return rag::tokenize("how does " + a + " relate to " + b + " and " + c);
    }
    default: {  // a long pasted question
      std::string q;
      for (int i = 0; i < 80; ++i) q += v[(i * 37) % 2000] + " ";
      return rag::tokenize(q);
    }
  }
}

void per_chunk_counters(benchmark::State& state, std::size_t chunks) {
  state.counters["per_chunk"] = benchmark::Counter(
      static_cast<double>(chunks), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The free functions, called once per chunk as the rules state them.
void BM_LexicalScoreAndPathBoost(benchmark::State& state) {
  const Project& p = project_20k();
  auto q = question(p, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    double sum = 0;
    for (std::size_t i = 0; i < p.texts.size(); ++i)
      sum += rag::lexical_score(q, p.texts[i]) + rag::path_name_boost(q, p.paths[i]);
    benchmark::DoNotOptimize(sum);
  }
  per_chunk_counters(state, p.texts.size());
}
BENCHMARK(BM_LexicalScoreAndPathBoost)->ArgName("exact0_typo1_long2")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// One scorer for the whole call, as the ranking uses it.
void BM_LexicalScorerOverProject(benchmark::State& state) {
  const Project& p = project_20k();
  auto q = question(p, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rag::LexicalScorer scorer(q);
    double sum = 0;
    for (std::size_t i = 0; i < p.texts.size(); ++i)
      sum += scorer.score(p.texts[i]) + scorer.path_name_boost(p.paths[i]);
    benchmark::DoNotOptimize(sum);
  }
  per_chunk_counters(state, p.texts.size());
}
BENCHMARK(BM_LexicalScorerOverProject)->ArgName("exact0_typo1_long2")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace



namespace {

namespace fs = std::filesystem;
using namespace quenza;
using quenza::testing::FakeAnswer;
using quenza::testing::FakeHttpServer;
using quenza::testing::KnowledgeEnv;
using quenza::testing::RecordedRequest;
using quenza::testing::run_sync;
using quenza::testing::write_file;

constexpr int kMemoryFiles = 2000;

// About 2,000 notes of two to three chunks each in 20 subfolders.
void write_memory(const fs::path& dir) {
  std::string body;
  for (int i = 0; body.size() < 2600; ++i) body += "Line " + std::to_string(i) + " of a generated note about deployments.\n";
  for (int i = 0; i < kMemoryFiles; ++i)
    write_file(dir / ("d" + std::to_string(i % 20)) / ("note" + std::to_string(i) + ".md"),
               "# Note " + std::to_string(i) + "\n" + body + "## Details\n" + body.substr(0, 600));
}

// A vector of 1536 floats per input, as the real model returns.
FakeAnswer vectors(const RecordedRequest& request) {
  std::size_t n = SortedJson::parse(request.body)["input"].size();
  std::string one = "[";
  for (int i = 0; i < 1536; ++i) one += (i ? "," : "") + std::to_string(0.001 * (i % 97));
  one += "]";
  std::string body = R"({"data":[)";
  for (std::size_t i = 0; i < n; ++i)
    body += (i ? "," : "") + std::string(R"({"index":)") + std::to_string(i) + R"(,"embedding":)" + one + "}";
  return FakeAnswer{.body = body + "]}"};
}

struct MemoryFixture {
  MemoryFixture() {
    env.add_project("p1");
    write_memory(env.default_memory_dir("p1"));
  }
  KnowledgeEnv env;
};

void BM_MemoryWalk(benchmark::State& state) {
  MemoryFixture f;
  fs::path dir = f.env.default_memory_dir("p1");
  for (auto _ : state) benchmark::DoNotOptimize(collect_md_files(dir));
  state.SetItemsProcessed(state.iterations() * kMemoryFiles);
}
BENCHMARK(BM_MemoryWalk)->Unit(benchmark::kMillisecond);

void BM_MemoryRead(benchmark::State& state) {
  MemoryFixture f;
  auto files = collect_md_files(f.env.default_memory_dir("p1"));
  for (auto _ : state)
    for (const fs::path& file : files) benchmark::DoNotOptimize(read_utf8_prefix(file));
  state.SetItemsProcessed(state.iterations() * kMemoryFiles);
}
BENCHMARK(BM_MemoryRead)->Unit(benchmark::kMillisecond);

void BM_MemoryChunk(benchmark::State& state) {
  MemoryFixture f;
  std::vector<std::string> texts;
  for (const fs::path& file : collect_md_files(f.env.default_memory_dir("p1")))
    texts.push_back(read_utf8_prefix(file)->text);
  std::size_t chunks = 0;
  for (auto _ : state)
    for (const std::string& text : texts) chunks += chunk_markdown("memory", "note.md", text).size();
  state.SetItemsProcessed(static_cast<std::int64_t>(chunks));
}
BENCHMARK(BM_MemoryChunk)->Unit(benchmark::kMillisecond);

// Insert alone (arg 0) and with a loopback embeddings server (arg 1); items
// are rows.
void BM_MemoryInsert(benchmark::State& state) {
  MemoryFixture f;
  FakeHttpServer server;
  server.on("POST", "/v1/embeddings", vectors);
  setenv("QUENZA_OPENAI_BASE_URL", server.base_url().c_str(), 1);
  net::reload_endpoints_for_tests();
  if (state.range(0) == 1) f.env.set_setting("openai_api_key", "sk-bench");
  std::vector<ChunkDraft> drafts;
  for (const fs::path& file : collect_md_files(f.env.default_memory_dir("p1"))) {
    auto chunks = chunk_markdown("memory", "note.md", read_utf8_prefix(file)->text);
    drafts.insert(drafts.end(), chunks.begin(), chunks.end());
  }
  std::int64_t rows = 0;
  for (auto _ : state) {
    auto copy = drafts;
    std::string source = "memory";
    rows += run_sync(upsert_chunks(f.env.app(), "p1", source, std::move(copy), true));
  }
  state.SetItemsProcessed(rows);
  unsetenv("QUENZA_OPENAI_BASE_URL");
  net::reload_endpoints_for_tests();
}
BENCHMARK(BM_MemoryInsert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

// The whole memory step, walk to last insert, without embeddings.
void BM_MemoryRebuild(benchmark::State& state) {
  MemoryFixture f;
  std::int64_t rows = 0;
  for (auto _ : state) rows += run_sync(index_project_memory_rag(f.env.app(), "p1"));
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_MemoryRebuild)->Unit(benchmark::kMillisecond)->Iterations(2);

// The code index over a generated tree of 1,000 source files: the first run
// (arg 0: every file chunked and stored) and a second with nothing changed
// (arg 1: walk, read and hash only).
void BM_CodeIndex(benchmark::State& state) {
  quenza::testing::TempDir src;
  std::string body;
  for (int i = 0; body.size() < 3000; ++i)
    body += "fn handler_" + std::to_string(i) + "(request: Request) -> Response {\n    respond(request)\n}\n";
  for (int i = 0; i < 1000; ++i)
    write_file(src / ("mod" + std::to_string(i % 25)) / ("file" + std::to_string(i) + ".rs"), body);
  KnowledgeEnv env;
  env.add_project("p1", src.path().string());
  bool unchanged = state.range(0) == 1;
  if (unchanged) run_sync(index_project_code_rag(env.app(), "p1"));
  for (auto _ : state) {
    if (!unchanged) {
      state.PauseTiming();
      fs::remove(env.default_memory_dir("p1") / "code-rag-manifest.json");
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(run_sync(index_project_code_rag(env.app(), "p1")));
  }
  state.SetItemsProcessed(state.iterations() * 300);
}
BENCHMARK(BM_CodeIndex)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();

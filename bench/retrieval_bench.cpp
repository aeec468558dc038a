#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "retrieval/lexical.hpp"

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
BENCHMARK_MAIN();

// Context intelligence: topic matching, token overlap, embedding text, the
// file ingest of an import and the living context pack. Measures only.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "intel/context_intel.hpp"
#include "knowledge/hooks.hpp"
#include "shell/app.hpp"
#include "support/async.hpp"
#include "support/intel_env.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace quenza;
using quenza::testing::IntelEnv;
using quenza::testing::run_sync;

std::string words(std::mt19937& rng, std::size_t bytes) {
  static const char* kWords[] = {"budget", "vpn", "policy", "leave", "remote", "incident", "review",
                                 "quarter", "plan", "team", "setup", "office", "travel", "login",
                                 "notes", "roadmap", "release", "customer", "support", "caf\xC3\xA9"};
  std::string out;
  while (out.size() < bytes) out += std::string(kWords[rng() % std::size(kWords)]) + " ";
  return out;
}

Embedding vector(std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1, 1);
  Embedding v(1536);
  for (float& x : v) x = d(rng);
  return v;
}

// An organisation with `topics` topics (with 1536-value centroids or none)
// and `items` items linked to them.
void fill(IntelEnv& env, std::size_t topics, std::size_t items, bool centroids) {
  std::mt19937 rng(7);
  auto& db = env.db();
  db.exec("BEGIN");
  for (std::size_t i = 0; i < topics; ++i) {
    std::optional<std::string> centroid;
    if (centroids) centroid = emb_json(vector(rng));
    db.prepare(
          "INSERT INTO contexts (id, org_id, name, summary, embedding_json, created_at, updated_at) "
          "VALUES (?1, 'o1', ?2, ?3, ?4, 't', 't')")
        .bind_all("c" + std::to_string(i), words(rng, 16), words(rng, 300), centroid)
        .run();
  }
  for (std::size_t i = 0; i < items; ++i) {
    std::string id = "a" + std::to_string(i);
    db.prepare(
          "INSERT INTO artifacts (id, org_id, kind, title, content_preview, created_at, updated_at) "
          "VALUES (?1, 'o1', 'document', ?2, ?3, 't', 't')")
        .bind_all(id, words(rng, 20), words(rng, 1500))
        .run();
    db.prepare(
          "INSERT INTO context_links (id, org_id, context_id, artifact_id, score, link_source, status, "
          "created_at, updated_at) VALUES (?1, 'o1', ?2, ?3, ?4, 'auto', 'active', 't', 't')")
        .bind_all("l" + id, "c" + std::to_string(i % std::max<std::size_t>(topics, 1)), id,
                  static_cast<double>(rng() % 100) / 100)
        .run();
  }
  db.exec("COMMIT");
}

void BM_MatchBestContext(benchmark::State& state) {
  IntelEnv env;
  bool centroids = state.range(1) != 0;
  fill(env, static_cast<std::size_t>(state.range(0)), 0, centroids);
  std::mt19937 rng(3);
  std::optional<Embedding> query;
  if (centroids) query = vector(rng);
  DbPool pool = env.pool();
  std::string title = "Quarterly budget review", body = words(rng, 4000);
  for (auto _ : state)
    benchmark::DoNotOptimize(run_sync(match_best_context(pool, "o1", title, body, query)));
}
BENCHMARK(BM_MatchBestContext)->ArgsProduct({{100, 1000, 10000}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_TokenizeOverlap(benchmark::State& state) {
  std::mt19937 rng(5);
  std::string a = words(rng, static_cast<std::size_t>(state.range(0)));
  std::string b = words(rng, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(lexical_overlap(a, b));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_TokenizeOverlap)->Arg(1024)->Arg(6 * 1024)->Arg(60 * 1024);

void BM_EmbeddingText(benchmark::State& state) {
  std::mt19937 rng(9);
  Embedding v = vector(rng);
  std::string text = emb_json(v);
  for (auto _ : state) {
    benchmark::DoNotOptimize(emb_json(v));
    benchmark::DoNotOptimize(parse_embedding(text));
  }
}
BENCHMARK(BM_EmbeddingText);

// One import of 200 Markdown files with an OpenAI key and the loopback
// embeddings server; reported per file. Argument 0: the one-file ingest for
// each file; 1: the files handed over at once, as the app does.
void BM_IngestImportedFiles(benchmark::State& state) {
  std::mt19937 rng(11);
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("note-" + std::to_string(i) + ".md");
  for (auto _ : state) {
    state.PauseTiming();
    auto env = std::make_unique<IntelEnv>();
    env->use_key();
    if (state.range(0) == 0) env->app().hooks<KnowledgeHooks>().ingest_memory_file.install(ingest_memory_file_notice);
    else env->app().hooks<KnowledgeHooks>().ingest_memory_file.install(ingest_memory_file_notice, ingest_memory_files_notice);
    for (const std::string& n : names) env->memory_file(n, "# " + n + "\n\n" + words(rng, 2000));
    state.ResumeTiming();
    benchmark::DoNotOptimize(run_sync(ingest_imported_files(env->app(), "p1", names)));
    state.PauseTiming();
    env.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 200);
}
BENCHMARK(BM_IngestImportedFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// A small note as the import benchmark writes them: a heading and 60 words
// of a 16-word vocabulary.
std::string small_note(std::mt19937& rng, const std::string& heading) {
  static const char* kWords[] = {"budget", "vpn", "policy", "leave", "remote", "incident", "review", "quarter",
                                 "plan", "team", "setup", "office", "travel", "login", "roadmap", "customer"};
  std::string body = "# " + heading + "\n\n";
  for (int w = 0; w < 60; ++w) body += std::string(kWords[rng() % std::size(kWords)]) + (w % 12 == 11 ? "\n" : " ");
  return body;
}

// A note of a wide vocabulary with a few common words, as a user's own
// notes are: it shares few words with the others and makes its own topic.
std::string distinct_note(std::mt19937& rng, const std::string& heading) {
  static const char* kSyllables[] = {"ka", "to", "mi", "ri", "su", "ne", "po", "la", "de", "vi",
                                     "go", "ham", "zen", "tor", "bel", "quo", "fy", "dru", "sel", "wan"};
  std::uniform_real_distribution<double> u(0, 1);
  std::string body = "# " + heading + "\n\n";
  for (int w = 0; w < 60; ++w) {
    auto index = static_cast<std::uint32_t>(std::pow(u(rng), 3.0) * 20000.0);
    for (int i = 0; i < 4; ++i, index /= 20) body += kSyllables[index % 20];
    body += w % 12 == 11 ? "\n" : " ";
  }
  return body;
}

// The cost of one file of an import (no key) once `range(0)` files, and a
// topic for most of them, are in: 64 new files taken in at once per
// iteration, reported per file.
void ingest_file_after(benchmark::State& state, std::string (*note)(std::mt19937&, const std::string&)) {
  IntelEnv env;
  std::mt19937 rng(5);
  auto notes = [&](int from, int n) {
    std::vector<std::string> names;
    for (int i = from; i < from + n; ++i) {
      std::string name = "note-" + std::to_string(i) + ".md";
      env.memory_file(name, note(rng, "Note " + std::to_string(i)));
      names.push_back(name);
    }
    return names;
  };
  int next = static_cast<int>(state.range(0));
  run_sync(ingest_memory_files(env.app(), "p1", notes(0, next)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> names = notes(next, 64);
    next += 64;
    state.ResumeTiming();
    benchmark::DoNotOptimize(run_sync(ingest_memory_files(env.app(), "p1", names)));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 64);
  state.counters["topics"] = static_cast<double>(env.count("SELECT COUNT(*) FROM contexts"));
  state.counters["s_per_file"] = benchmark::Counter(static_cast<double>(state.iterations()) * 64,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Notes of a 16-word vocabulary: most attach to the topics already there.
void BM_IngestFileAfter(benchmark::State& state) { ingest_file_after(state, small_note); }
BENCHMARK(BM_IngestFileAfter)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

// Distinct notes, each a topic of its own, beside 10, 1,000 and 5,000
// topics: the matching of a file should not follow the topics' number.
void BM_IngestDistinctFileAfter(benchmark::State& state) { ingest_file_after(state, distinct_note); }
BENCHMARK(BM_IngestDistinctFileAfter)->Arg(10)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

// A team import of 10,000 extracts (each linked to two of 50 team topics)
// through `project_collab_knowledge`; beside it one insert in a transaction
// of 10,000 and one insert committed alone (BM_InsertOneTransactionOrEach).
void BM_TeamImportTenThousandExtracts(benchmark::State& state) {
  Json topics = Json::array();
  for (int t = 0; t < 50; ++t) topics.push_back({{"id", "t" + std::to_string(t)}, {"name", "Team topic " + std::to_string(t)}, {"summary", "what team " + std::to_string(t) + " does"}});
  Json extracts = Json::array();
  for (int i = 0; i < 10000; ++i)
    extracts.push_back({{"id", "x" + std::to_string(i)},
                        {"kind", "decision"},
                        {"title", "Decision " + std::to_string(i)},
                        {"body", "We agreed on item " + std::to_string(i) + " after the review."},
                        {"confidence", 0.8},
                        {"contextNames", Json::array({"Team topic " + std::to_string(i % 50), "Team topic " + std::to_string((i * 7) % 50)})}});
  for (auto _ : state) {
    state.PauseTiming();
    auto env = std::make_unique<IntelEnv>();
    Json input = {{"projectId", "p1"}, {"contexts", topics}, {"extracts", extracts}};
    state.ResumeTiming();
    CallOutcome outcome = env->call("project_collab_knowledge", {{"input", std::move(input)}});
    if (!outcome.ok) {
      state.SkipWithError(outcome.error.c_str());
      break;
    }
    state.PauseTiming();
    state.counters["items"] = static_cast<double>(env->count("SELECT COUNT(*) FROM artifacts"));
    state.counters["links"] = static_cast<double>(env->count("SELECT COUNT(*) FROM context_links"));
    env.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TeamImportTenThousandExtracts)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Argument 0: 10,000 inserts in one transaction; 1: 100 inserts each
// committed alone; reported per insert.
void BM_InsertOneTransactionOrEach(benchmark::State& state) {
  IntelEnv env;
  const bool each = state.range(0) != 0;
  const int n = each ? 100 : 10000;
  DbPool pool = env.pool();
  int round = 0;
  for (auto _ : state) {
    ++round;
    pool.with_blocking([&](sql::Connection& c) {
      auto insert = [&](int i) {
        c.prepare("INSERT INTO context_feedback (id, org_id, event_type, delta, created_at) VALUES (?1, 'o1', 'bench', 0, 't')")
            .bind_all("f" + std::to_string(round) + "-" + std::to_string(i))
            .run();
      };
      if (each) {
        for (int i = 0; i < n; ++i) insert(i);
      } else {
        c.transaction([&] {
          for (int i = 0; i < n; ++i) insert(i);
        });
      }
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_InsertOneTransactionOrEach)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LivingContextPack(benchmark::State& state) {
  IntelEnv env;
  bool embeddings = state.range(0) != 0;
  fill(env, 1000, 10000, embeddings);
  if (embeddings) env.use_key();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        run_sync(intel::build_living_context_pack(env.app(), "what is our travel budget policy", 10000)));
}
BENCHMARK(BM_LivingContextPack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

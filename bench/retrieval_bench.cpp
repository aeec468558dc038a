#include <malloc.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "chat/memory_context.hpp"
#include "db/pool.hpp"
#include "fakes/fake_http.hpp"
#include "net/endpoints.hpp"
#include "retrieval/chunks.hpp"
#include "retrieval/code_index.hpp"
#include "retrieval/embeddings.hpp"
#include "retrieval/lexical.hpp"
#include "retrieval/qa_cache.hpp"
#include "retrieval/rag.hpp"
#include "retrieval/rank_index.hpp"
#include "retrieval/ranking.hpp"
#include "retrieval/recent.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "util/file.hpp"
#include "util/hash.hpp"
#include "util/test_seams.hpp"
#include "util/text.hpp"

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

void load_average_counter(benchmark::State& state) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) state.counters["load_avg_1min"] = load[0];
}

// The free functions over the whole project, as the rules state them.
void BM_LexicalScoreAndPathBoost(benchmark::State& state) {
  const Project& p = project_20k();
  auto q = question(p, static_cast<int>(state.range(0)));
  std::vector<std::string_view> texts(p.texts.begin(), p.texts.end());
  for (auto _ : state) {
    double sum = 0;
    for (double s : rag::lexical_scores(q, texts)) sum += s;
    for (std::size_t i = 0; i < p.texts.size(); ++i) sum += rag::path_name_boost(q, p.paths[i]);
    benchmark::DoNotOptimize(sum);
  }
  per_chunk_counters(state, p.texts.size());
}
BENCHMARK(BM_LexicalScoreAndPathBoost)->ArgName("exact0_typo1_long2")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// One scorer for the whole call, as the ranking uses it.
void BM_LexicalScorerOverProject(benchmark::State& state) {
  const Project& p = project_20k();
  auto q = question(p, static_cast<int>(state.range(0)));
  std::vector<rag::TermMatch> matches;
  std::vector<std::uint32_t> counts;
  for (auto _ : state) {
    rag::LexicalScorer scorer(q);
    double sum = 0;
    for (std::size_t i = 0; i < p.texts.size(); ++i)
      sum += static_cast<double>(scorer.match(p.texts[i], matches, counts)) + scorer.path_name_boost(p.paths[i]);
    benchmark::DoNotOptimize(sum);
  }
  per_chunk_counters(state, p.texts.size());
}
BENCHMARK(BM_LexicalScorerOverProject)->ArgName("exact0_typo1_long2")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

namespace fs = std::filesystem;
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
  server.on("POST", "/v1/embeddings", quenza::testing::embedding_vectors);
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

// ---- re-indexing a project with a key, and a journal save in it -------------------

// 300 documents of 26 sections of about 1,100 characters: 7,800 chunks.
void write_documents(const fs::path& dir) {
  std::string section;
  for (int i = 0; section.size() < 1100; ++i) section += "Sentence " + std::to_string(i) + " of a long report on rollouts.\n";
  for (int d = 0; d < 300; ++d) {
    std::string text = "# Document " + std::to_string(d) + "\n";
    for (int k = 0; k < 26; ++k) text += "## Section " + std::to_string(k) + " of " + std::to_string(d) + "\n" + section;
    write_file(dir / "docs" / ("doc" + std::to_string(d) + ".md"), text);
  }
}

// The 300-document project with an OpenAI key and a loopback embeddings
// server that answers at once with 1536 floats per text; its index built.
struct KeyedProject {
  KeyedProject() {
    server.on("POST", "/v1/embeddings", [this](const RecordedRequest& request) {
      texts += SortedJson::parse(request.body)["input"].size();
      return quenza::testing::embedding_vectors(request);
    });
    setenv("QUENZA_OPENAI_BASE_URL", server.base_url().c_str(), 1);
    net::reload_endpoints_for_tests();
    env.add_project("p1");
    env.app().manage(std::make_shared<RecentImportsState>());
    env.app().manage(std::make_shared<RetrievalIndexState>());
    env.set_setting("openai_api_key", "sk-bench");
    write_documents(env.default_memory_dir("p1"));
    run_sync(reindex_project_rag(env.app(), "p1"));
  }
  ~KeyedProject() {
    unsetenv("QUENZA_OPENAI_BASE_URL");
    net::reload_endpoints_for_tests();
  }
  FakeHttpServer server;
  std::atomic<std::size_t> texts{0};
  KnowledgeEnv env;
};

// `reindex_project_rag` of the project: cold (arg 0, every row deleted
// first), with nothing changed (arg 1), and after one line was added to one
// document (arg 2); texts sent to the endpoint per re-index.
void BM_ReindexWithKey(benchmark::State& state) {
  KeyedProject p;
  const int mode = static_cast<int>(state.range(0));
  const fs::path doc = p.env.default_memory_dir("p1") / "docs" / "doc7.md";
  std::size_t before = p.texts;
  int edits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (mode == 0) p.env.exec("DELETE FROM rag_chunks");
    if (mode == 2) {
      std::string text = *read_file(doc);
      write_file(doc, text + "One more line " + std::to_string(++edits) + ".\n");
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(run_sync(reindex_project_rag(p.env.app(), "p1")));
  }
  state.counters["texts_sent"] = static_cast<double>(p.texts - before) / static_cast<double>(state.iterations());
  state.counters["chunks"] = static_cast<double>(p.env.count("SELECT COUNT(*) FROM rag_chunks"));
}
BENCHMARK(BM_ReindexWithKey)->ArgName("cold0_unchanged1_oneline2")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A journal entry saved in the project (`create_journal_entry`: the entry's
// file, the knowledge listing, the re-index); texts sent per save.
void BM_JournalSaveInLargeProject(benchmark::State& state) {
  KeyedProject p;
  std::size_t before = p.texts;
  int n = 0;
  for (auto _ : state) {
    Json input{{"projectId", "p1"}, {"title", "Session " + std::to_string(++n)}, {"entryDate", "2025-03-07"},
               {"notes", "Held the plan, sized down after the open, closed green."}};
    CallOutcome outcome = p.env.call("create_journal_entry", {{"input", input}});
    if (!outcome.ok) state.SkipWithError(outcome.error.c_str());
  }
  state.counters["texts_sent"] = static_cast<double>(p.texts - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_JournalSaveInLargeProject)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// ---- 49.6 MB of Markdown without a key, beside SQLite FTS5 ----------------------------

// 1,000 files of 49.6 KB in 20 folders.
void write_large_markdown(const fs::path& dir) {
  std::string paragraph;
  for (int i = 0; paragraph.size() < 620; ++i) paragraph += "Item " + std::to_string(i) + " of the operations log, with notes. ";
  paragraph += "\n\n";
  for (int f = 0; f < 1000; ++f) {
    std::string text = "# Log " + std::to_string(f) + "\n\n";
    for (int k = 0; text.size() < 49600; ++k) {
      if (k % 6 == 0) text += "## Part " + std::to_string(k) + "\n\n";
      text += paragraph;
    }
    text.resize(49600);
    write_file(dir / ("d" + std::to_string(f % 20)) / ("log" + std::to_string(f) + ".md"), text + "\n");
  }
}

// A cold re-index of the memory folder (arg 0, every row deleted first)
// beside SQLite FTS5 indexing the same chunks' texts (arg 1: one INSERT per
// chunk in one transaction into a fresh table), in the same run, and a
// re-index with nothing changed (arg 2).
void BM_ReindexLargeMarkdown(benchmark::State& state) {
  KnowledgeEnv env;
  env.add_project("p1");
  write_large_markdown(env.default_memory_dir("p1"));
  const int mode = static_cast<int>(state.range(0));
  const bool fts = mode == 1;
  std::vector<ChunkDraft> drafts;
  if (mode != 0) run_sync(index_project_memory_rag(env.app(), "p1"));
  if (fts)
    for (const RagChunkRow& r : run_sync(fetch_project_chunks(run_sync(get_pool(env.app())), "p1")))
      drafts.push_back({r.source, r.source_path, r.heading, r.content, "", 0});
  std::int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (fts) env.exec("DROP TABLE IF EXISTS fts_chunks; CREATE VIRTUAL TABLE fts_chunks USING fts5(source_path, heading, content)");
    else if (mode == 0) env.exec("DELETE FROM rag_chunks");
    state.ResumeTiming();
    if (fts) {
      env.exec("BEGIN");
      auto st = env.db().prepare("INSERT INTO fts_chunks(source_path, heading, content) VALUES ($1, $2, $3)");
      for (const ChunkDraft& d : drafts) {
        st.reset();
        st.bind_all(d.source_path, d.heading, d.content);
        st.run();
      }
      env.exec("COMMIT");
      rows += static_cast<std::int64_t>(drafts.size());
    } else {
      rows += run_sync(index_project_memory_rag(env.app(), "p1"));
    }
  }
  state.SetItemsProcessed(rows);
  state.counters["chunks"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
  load_average_counter(state);
}
BENCHMARK(BM_ReindexLargeMarkdown)->ArgName("cold0_fts1_unchanged2")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// A re-index of the same folder after one line was added to each of
// `files` of its 1,000 files: those paths' rows are deleted and written
// again, the other rows kept.
void BM_ReindexLargeMarkdownChanged(benchmark::State& state) {
  KnowledgeEnv env;
  env.add_project("p1");
  const fs::path dir = env.default_memory_dir("p1");
  write_large_markdown(dir);
  run_sync(index_project_memory_rag(env.app(), "p1"));
  const int files = static_cast<int>(state.range(0));
  int edits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++edits;
    for (int f = 0; f < 1000; f += 1000 / files) {
      const fs::path file = dir / ("d" + std::to_string(f % 20)) / ("log" + std::to_string(f) + ".md");
      write_file(file, *read_file(file) + "One more line " + std::to_string(edits) + ".\n");
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(run_sync(index_project_memory_rag(env.app(), "p1")));
  }
  state.counters["chunks"] = static_cast<double>(env.count("SELECT COUNT(*) FROM rag_chunks"));
  load_average_counter(state);
}
BENCHMARK(BM_ReindexLargeMarkdownChanged)->ArgName("files")->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();


// ---- ranking over stored projects ------------------------------------------------

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

constexpr int kDimensions = 1536;

// A vector of 1536 floats as the index stores it; a few dozen variants so
// that generating a large project stays quick.
const std::vector<std::string>& stored_vector_variants() {
  static const std::vector<std::string> variants = [] {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-0.08f, 0.08f);
    std::vector<std::string> out;
    for (int v = 0; v < 32; ++v) {
      Embedding e;
      for (int i = 0; i < kDimensions; ++i) e.push_back(value(rng));
      out.push_back(embedding_json(e));
    }
    return out;
  }();
  return variants;
}

// One project's rows in a real database, with its questions.
struct StoredProject {
  explicit StoredProject(std::size_t chunks) : words(make_project(chunks)) {
    env.app().manage(std::make_shared<RecentImportsState>());
    env.app().manage(std::make_shared<RetrievalIndexState>());
    env.add_project("p1");
    const auto& vectors = stored_vector_variants();
    env.exec("BEGIN");
    auto st = env.db().prepare(
        "INSERT INTO rag_chunks (id, project_id, source, source_path, chunk_index, heading, content, content_hash, "
        "embedding_json) VALUES ($1, 'p1', $2, $3, $4, $5, $6, '', $7)");
    for (std::size_t i = 0; i < chunks; ++i) {
      st.bind_all("c" + std::to_string(i), i % 5 == 0 ? "code" : "memory", words.paths[i],
                  static_cast<std::int64_t>(i % 4), words.vocabulary[i % 400], words.texts[i], vectors[i % vectors.size()]);
      st.run();
      st.reset();
    }
    env.exec("COMMIT");
    pool = run_sync(get_pool(env.app()));
    rows = run_sync(fetch_project_chunks(pool, "p1"));
  }
  std::string question(int kind) const {
    const auto& v = words.vocabulary;
    switch (kind) {
      case 0: return "how does " + v[3] + " relate to " + v[40] + " and " + v[120];
      case 1: {
        std::string a = v[3], b = v[40], c = v[120];
        a[1] = 'x';
        b[2] = 'y';
        c.pop_back();
        return "how does " + a + " relate to " + b + " and " + c;
      }
      case 2: {
        std::string q;
        for (int i = 0; i < 80; ++i) q += v[(i * 37) % 2000] + " ";
        return q;
      }
      case 3: return "what about the?";
      default: return "what's this?";
    }
  }

  Project words;
  KnowledgeEnv env;
  DbPool pool;
  std::vector<RagChunkRow> rows;
};

StoredProject& stored_project(std::size_t chunks) {
  static std::map<std::size_t, std::unique_ptr<StoredProject>> projects;
  auto& p = projects[chunks];
  if (!p) p = std::make_unique<StoredProject>(chunks);
  return *p;
}

// A loopback embeddings server answering one 1536-float vector.
struct EmbeddingsServer {
  EmbeddingsServer() {
    std::string one = stored_vector_variants()[5];
    server.on("POST", "/v1/embeddings", testing::FakeAnswer{.body = R"({"data":[{"index":0,"embedding":)" + one + "}]}"});
    setenv("QUENZA_OPENAI_BASE_URL", server.base_url().c_str(), 1);
    net::reload_endpoints_for_tests();
  }
  ~EmbeddingsServer() {
    unsetenv("QUENZA_OPENAI_BASE_URL");
    net::reload_endpoints_for_tests();
  }
  FakeHttpServer server;
};

void percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// Fetching every row of a project: time and bytes read.
void BM_FetchProjectChunks(benchmark::State& state) {
  StoredProject& p = stored_project(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto rows = run_sync(fetch_project_chunks(p.pool, "p1"));
    bytes = 0;
    for (const auto& r : rows)
      bytes += r.source.size() + r.source_path.size() + r.heading.size() + r.content.size() +
               (r.embedding_json ? r.embedding_json->size() : 0);
    benchmark::DoNotOptimize(rows);
  }
  state.counters["MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_FetchProjectChunks)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(2);

// The whole ranking of one question: args are chunks, question kind
// (0 exact, 1 typo, 2 long, 3 stop words only, 4 follow-up) and re-rank.
void BM_ScoreAndFormat(benchmark::State& state) {
  StoredProject& p = stored_project(static_cast<std::size_t>(state.range(0)));
  const int kind = static_cast<int>(state.range(1));
  const bool rerank = state.range(2) == 1;
  auto& recent = p.env.app().state<RecentImportsState>();
  {
    std::lock_guard lock(recent.mutex);
    recent.by_project.clear();
  }
  if (kind == 4) record_recent_imports(p.env.app(), "p1", {p.rows[10].source_path, p.rows[77].source_path});
  std::optional<EmbeddingsServer> server;
  if (rerank) server.emplace();
  p.env.set_setting("openai_api_key", rerank ? std::optional<std::string>("sk-bench") : std::nullopt);
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = p.rows;
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto r = run_sync(score_and_format(p.env.app(), "p1", p.question(kind), std::move(rows), 8, 48000, 0.01,
                                       !rerank, false, false));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(r);
  }
  percentiles(state, ms);
}
BENCHMARK(BM_ScoreAndFormat)
    ->ArgNames({"chunks", "exact0_typo1_long2_stop3_followup4", "rerank"})
    ->ArgsProduct({{20000, 50000}, {0, 1, 2, 3, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The stages of one ranking over 20,000 and 50,000 rows.
ranking::Question stage_question(const StoredProject& p, int kind) {
  return ranking::prepare_question(p.question(kind), {}, false);
}

void BM_StageTokenize(benchmark::State& state) {
  StoredProject& p = stored_project(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    for (const auto& r : p.rows) benchmark::DoNotOptimize(rag::tokenize(r.content));
}
BENCHMARK(BM_StageTokenize)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Tokenizing and scoring every row; the typo question over the exact one
// is the fuzzy fallback's share.
void BM_StageLexicalPass(benchmark::State& state) {
  StoredProject& p = stored_project(static_cast<std::size_t>(state.range(0)));
  auto q = stage_question(p, static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(ranking::lexical_pass(q, p.rows, {}));
}
BENCHMARK(BM_StageLexicalPass)
    ->ArgNames({"chunks", "exact0_typo1_long2"})
    ->ArgsProduct({{20000, 50000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// The fuzzy fallback alone: every distinct word of the project compared
// with the question's tokens once, as one call does.
void BM_StageFuzzyVocabulary(benchmark::State& state) {
  StoredProject& p = stored_project(20000);
  auto q = stage_question(p, static_cast<int>(state.range(0)));
  std::string all;
  for (const auto& w : p.words.vocabulary) all += w + " ";
  for (auto _ : state) {
    rag::LexicalScorer scorer(q.query_tokens);
    benchmark::DoNotOptimize(scorer.any_loose_match(all));
  }
}
BENCHMARK(BM_StageFuzzyVocabulary)->ArgName("exact0_typo1_long2")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_StageVectorParse(benchmark::State& state) {
  StoredProject& p = stored_project(static_cast<std::size_t>(state.range(0)));
  auto q = parse_embedding_json(stored_vector_variants()[5]).value();
  for (auto _ : state) benchmark::DoNotOptimize(ranking::similarities(p.rows, q));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_StageVectorParse)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_StageSort(benchmark::State& state) {
  StoredProject& p = stored_project(static_cast<std::size_t>(state.range(0)));
  auto hits = ranking::lexical_pass(stage_question(p, 0), p.rows, {});
  for (auto _ : state) {
    auto copy = hits;
    ranking::sort_by_score(copy);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StageSort)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_StageSelectAndFormat(benchmark::State& state) {
  StoredProject& p = stored_project(static_cast<std::size_t>(state.range(0)));
  auto q = stage_question(p, 0);
  auto hits = ranking::lexical_pass(q, p.rows, {});
  for (auto _ : state) {
    ranking::ScoreOrder order(hits);
    benchmark::DoNotOptimize(ranking::select_and_render(q, order, p.rows, {}, 8, 48000, 0.01, false, false));
  }
}
BENCHMARK(BM_StageSelectAndFormat)->Arg(20000)->Arg(50000)->Unit(benchmark::kMicrosecond);

// ---- full scan, in-memory index and SQLite FTS5 over one corpus ----------------------

constexpr std::size_t kLargeProject = 45000;
constexpr std::size_t kTopK = 12;

// 200 questions over the corpus's words: three exact words, three with a
// typo, two with a plural, and a pasted paragraph of 20 words; common and
// rare words mixed.
const std::vector<std::string>& large_questions() {
  static const std::vector<std::string> questions = [] {
    const auto& v = stored_project(kLargeProject).words.vocabulary;
    std::mt19937 rng(11);
    auto any = [&] { return v[rng() % 2 == 0 ? rng() % 200 : rng() % v.size()]; };
    std::vector<std::string> out;
    for (int i = 0; i < 200; ++i) {
      std::string q;
      switch (i % 4) {
        case 0: q = "how does " + any() + " relate to " + any() + " and " + any(); break;
        case 1: {
          std::string a = any(), b = any(), c = any();
          a[1] = 'x';
          b[2] = 'y';
          c.pop_back();
          q = "what about " + a + " " + b + " " + c;
          break;
        }
        case 2: q = any() + "s with " + any(); break;
        default:
          for (int w = 0; w < 20; ++w) q += any() + " ";
      }
      out.push_back(std::move(q));
    }
    return out;
  }();
  return questions;
}

// The chunk texts in an FTS5 table of the same database, built once.
void ensure_fts(StoredProject& p) {
  static bool built = false;
  if (built) return;
  p.env.exec("CREATE VIRTUAL TABLE IF NOT EXISTS fts_chunks USING fts5(source_path, heading, content)");
  p.env.exec(
      "INSERT INTO fts_chunks(rowid, source_path, heading, content) "
      "SELECT rowid, source_path, coalesce(heading, ''), content FROM rag_chunks WHERE project_id = 'p1'");
  built = true;
}

// The question's content words, each quoted, any of them.
std::string fts_match(const std::string& question) {
  std::string match;
  for (const std::string& t : rag::tokenize(question)) {
    if (rag::is_rag_stopword(t)) continue;
    if (!match.empty()) match += " OR ";
    match += "\"" + t + "\"";
  }
  return match;
}

// One question per iteration, p50 and p95 over them: the full scan (arg 0:
// read every row, then score every row), the index (arg 1: the project's
// count of chunk writes, kept index, score the rows that can matter), the
// kept index alone (arg 2, no count read), and FTS5 BM25 top 12 with the
// rows' texts (arg 3). Lexical ranking only, top 12.
void BM_RetrievalAtScale(benchmark::State& state) {
  StoredProject& p = stored_project(kLargeProject);
  const int mode = static_cast<int>(state.range(0));
  const auto& questions = large_questions();
  {
    auto& recent = p.env.app().state<RecentImportsState>();
    std::lock_guard lock(recent.mutex);
    recent.by_project.clear();
  }
  p.env.set_setting("openai_api_key", std::nullopt);
  if (mode == 3) ensure_fts(p);
  std::shared_ptr<const ProjectRankIndex> kept;
  if (mode == 1 || mode == 2) kept = run_sync(project_rank_index(p.env.app(), p.pool, "p1", false));
  std::optional<sql::Statement> fts;
  if (mode == 3)
    fts.emplace(p.env.db().prepare("SELECT rowid, source_path, heading, content FROM fts_chunks "
                                   "WHERE fts_chunks MATCH $1 ORDER BY rank LIMIT 12"));
  std::vector<double> ms;
  std::size_t next = 0, selected = 0;
  for (auto _ : state) {
    const std::string& q = questions[next++ % questions.size()];
    auto start = std::chrono::steady_clock::now();
    switch (mode) {
      case 0: {
        auto rows = run_sync(fetch_project_chunks(p.pool, "p1"));
        auto r = run_sync(score_and_format(p.env.app(), "p1", q, std::move(rows), kTopK, 48000, 0.01, true, false, false));
        selected += r.citations.size();
        break;
      }
      case 1:
      case 2: {
        std::shared_ptr<const ranking::ChunkSource> chunks =
            mode == 1 ? run_sync(project_rank_index(p.env.app(), p.pool, "p1", false)) : kept;
        auto r = run_sync(rank_chunks(p.env.app(), "p1", q, std::move(chunks), kTopK, 48000, 0.01, true, false, false));
        selected += r.citations.size();
        break;
      }
      default: {
        fts->reset();
        const std::string match = fts_match(q);
        fts->bind(1, match);
        std::size_t bytes = 0;
        while (fts->step()) bytes += fts->text_or(3).size(), ++selected;
        benchmark::DoNotOptimize(bytes);
      }
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  percentiles(state, ms);
  state.counters["hits_per_question"] = static_cast<double>(selected) / static_cast<double>(ms.size());
  load_average_counter(state);
}
// The iteration count holds for every argument of one registration: the
// slow full scan gets its own, with fewer questions.
BENCHMARK(BM_RetrievalAtScale)->ArgName("full0_index1_kept2_fts3")->Arg(0)->Iterations(12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RetrievalAtScale)
    ->ArgName("full0_index1_kept2_fts3")
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// One build in a child process of its own, on its own connection: the
// child hands back the memory it does not use, resets its peak resident
// size to what it holds, builds, and reports how far its peak rose above
// that start, the index's size and the time taken.
struct ChildBuild {
  double peak_rise_mib = 0, index_mib = 0, ms = 0;
};

double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  return 0;
}

template <class Build>
ChildBuild build_in_child(Build build) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    ChildBuild out;
    const double start = status_mib("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    out.index_mib = static_cast<double>(build()) / (1024.0 * 1024.0);
    out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    out.peak_rise_mib = status_mib("VmHWM:") - start;
    [[maybe_unused]] auto written = write(fds[1], &out, sizeof out);
    _exit(0);
  }
  close(fds[1]);
  ChildBuild out;
  [[maybe_unused]] auto got = read(fds[0], &out, sizeof out);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

// Building the index of the corpus (45,000 chunks with 1536-float vectors)
// from the database as a question does: arg 0 reads the rows a page at a
// time, parsing each page's vectors and letting their texts go; arg 1 is
// the build as it was, every row and its vector text read first. Counters:
// the build's peak rise of resident memory beside the index's size, the
// chunk texts and the vectors as 32-bit floats; also the read of the count
// of chunk writes that every question pays, beside the knowledge
// fingerprint that the answer cache reads.
void BM_RankIndexBuild(benchmark::State& state) {
  StoredProject& p = stored_project(kLargeProject);
  const bool paged = state.range(0) == 0;
  double text = 0, floats = 0;
  for (const auto& r : p.rows) {
    text += static_cast<double>(r.source.size() + r.source_path.size() + r.heading.size() + r.content.size());
    if (r.embedding_json) floats += static_cast<double>(kDimensions * sizeof(float));
  }
  const fs::path file = db_path(p.env.app());
  ChildBuild last;
  for (auto _ : state) {
    last = build_in_child([&] {
      sql::Connection db = sql::Connection::open(file);
      if (paged) return ProjectRankIndex::read(db, "p1", std::nullopt)->memory_bytes();
      std::vector<RagChunkRow> rows;
      auto st = db.prepare(
          "SELECT source, source_path, heading, content, embedding_json FROM rag_chunks WHERE project_id = 'p1' "
          "ORDER BY rowid");
      while (st.step())
        rows.push_back({st.text_or(0), st.text_or(1), st.text_or(2), st.text_or(3), st.get_text(4)});
      return ProjectRankIndex(std::move(rows)).memory_bytes();
    });
    state.SetIterationTime(last.ms / 1000.0);
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  state.counters["index_MiB"] = last.index_mib;
  state.counters["build_peak_rise_MiB"] = last.peak_rise_mib;
  state.counters["peak_per_index"] = last.index_mib > 0 ? last.peak_rise_mib / last.index_mib : 0;
  state.counters["text_MiB"] = text / kMiB;
  state.counters["vectors_MiB"] = floats / kMiB;
  auto p50_ms = [](auto read) {
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
      auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(read());
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  state.counters["fingerprint_p50_ms"] = p50_ms([&] { return run_sync(knowledge_fingerprint(p.env.app(), "p1")); });
  state.counters["changes_p50_ms"] = p50_ms([&] {
    auto read = [](sql::Connection& db) { return project_chunk_changes(db, "p1"); };
    return run_sync(p.pool.with(std::move(read)));
  });
  load_average_counter(state);
}
BENCHMARK(BM_RankIndexBuild)->ArgName("paged0_whole1")->Arg(0)->Arg(1)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// The next question's index after one file of the corpus was written:
// through the chunk writer (arg 1: the kept index updated from that path's
// rows), or by a statement of its own (arg 0: the project read whole).
void BM_RankIndexAfterOneWrite(benchmark::State& state) {
  StoredProject& p = stored_project(kLargeProject);
  const bool through_writer = state.range(0) == 1;
  const std::string path = p.rows[7].source_path;
  run_sync(project_rank_index(p.env.app(), p.pool, "p1", false));
  int edits = 0;
  std::size_t updated = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string content = "An edited note, version " + std::to_string(++edits) + ".";
    if (through_writer) {
      std::vector<ChunkDraft> drafts{{"memory", path, "Edited", content, content_hash(content), 0}};
      run_sync(replace_chunk_paths(p.env.app(), "p1", "memory", {path}, std::move(drafts), false));
    } else {
      p.env.exec("DELETE FROM rag_chunks WHERE id = 'edited'");
      p.env.exec("INSERT INTO rag_chunks (id, project_id, source, source_path, content) VALUES ('edited', 'p1', "
                 "'memory', 'edited.md', '" + content + "')");
    }
    state.ResumeTiming();
    updated += run_sync(project_rank_index(p.env.app(), p.pool, "p1", false))->updated() ? 1 : 0;
  }
  state.counters["updated"] = static_cast<double>(updated) / static_cast<double>(state.iterations());
  load_average_counter(state);
}
BENCHMARK(BM_RankIndexAfterOneWrite)->ArgName("whole0_writer1")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The re-rank's similarities over the kept index of the corpus: one cosine
// per distinct stored vector.
void BM_RankIndexSimilarities(benchmark::State& state) {
  StoredProject& p = stored_project(kLargeProject);
  auto index = run_sync(project_rank_index(p.env.app(), p.pool, "p1", false));
  const Embedding q = parse_embedding_json(stored_vector_variants()[5]).value();
  for (auto _ : state) benchmark::DoNotOptimize(index->row_similarities(q));
}
BENCHMARK(BM_RankIndexSimilarities)->Unit(benchmark::kMillisecond);

// ---- the Q&A cache lookup ----------------------------------------------------------

// 500 distinct source paths and 200 cached answers under the current
// fingerprint; arg 1 asks a reordered stored question (a similar hit), arg
// 0 one that matches nothing.
void BM_LookupQaCache(benchmark::State& state) {
  KnowledgeEnv env;
  env.add_project("p1");
  env.exec("BEGIN");
  for (int i = 0; i < 500; ++i)
    env.exec("INSERT INTO rag_chunks (id, project_id, source, source_path, content) VALUES ('c" + std::to_string(i) +
             "', 'p1', 'memory', 'notes/zq" + std::to_string(i) + "-topic" + std::to_string(i) + ".md', 'x')");
  env.exec("COMMIT");
  const std::string answer = "A stored answer that is long enough to be cached for later turns.";
  for (int i = 0; i < 200; ++i) {
    std::string question = "how does service" + std::to_string(i) + " handle retries and timeouts in production";
    run_sync(store_qa_cache(env.app(), "p1", question, answer));
  }
  const std::string question = state.range(0) == 1
                                   ? "in production how does service150 handle retries and timeouts"
                                   : "why would the nightly export stall before midnight";
  std::size_t hits = 0;
  for (auto _ : state) hits += run_sync(lookup_qa_cache(env.app(), "p1", question)).has_value() ? 1 : 0;
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_LookupQaCache)->ArgName("hit")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);


// ---- phrase questions over real Debian changelogs, beside SQLite FTS5 BM25 --------------

namespace changelog_corpus {

// The machine's packaged changelogs (/usr/share/doc/*/changelog*.gz), each
// file once, decompressed into <package>_<name>.md until the corpus holds
// 49.6 MB; files over 2 MB are left out so that no one package fills it.
constexpr std::size_t kCorpusBytes = 49'600'000;
constexpr std::size_t kLargestFile = 2'000'000;
constexpr std::size_t kQuestions = 100;
constexpr std::size_t kPhraseWords = 9;

std::string gunzip(const fs::path& file) {
  std::string command = "gzip -dc -- '" + file.string() + "'";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[1 << 16];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

struct Question {
  std::string text;
  std::string path;  // the chunk path of the file the phrase comes from
};

struct Corpus {
  Corpus() {
    env.app().manage(std::make_shared<RecentImportsState>());
    env.app().manage(std::make_shared<RetrievalIndexState>());
    env.add_project("p1");
    const fs::path memory = env.default_memory_dir("p1");
    std::vector<fs::path> found;
    for (const fs::directory_entry& dir : fs::directory_iterator("/usr/share/doc")) {
      std::error_code ec;
      for (const fs::directory_entry& f : fs::directory_iterator(dir.path(), ec))
        if (f.path().filename().string().starts_with("changelog") && f.path().extension() == ".gz") found.push_back(f.path());
    }
    std::sort(found.begin(), found.end());
    std::set<fs::path> seen;
    for (const fs::path& file : found) {
      if (bytes >= kCorpusBytes) break;
      std::error_code ec;
      if (!seen.insert(fs::canonical(file, ec)).second || ec) continue;
      std::string text = gunzip(file);
      if (text.size() < 2000 || text.size() > kLargestFile || !text::is_valid_utf8(text)) continue;
      std::string name = file.filename().string();
      name.resize(name.size() - 3);  // ".gz"
      write_file(memory / (file.parent_path().filename().string() + "_" + name + ".md"), text);
      bytes += text.size();
      ++files;
    }
    run_sync(index_project_memory_rag(env.app(), "p1"));
    pool = run_sync(get_pool(env.app()));
    rows = run_sync(fetch_project_chunks(pool, "p1"));
    env.exec("CREATE VIRTUAL TABLE changelog_fts USING fts5(source_path, heading, content)");
    env.exec("INSERT INTO changelog_fts(rowid, source_path, heading, content) SELECT rowid, source_path, "
             "coalesce(heading, ''), content FROM rag_chunks WHERE project_id = 'p1'");
    make_questions();
  }

  // Nine words standing together in one chunk, in exactly one file.
  void make_questions() {
    std::vector<std::string> flat(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (std::string_view w : text::split_whitespace(rows[i].content)) flat[i].append(w).append(" ");
    }
    std::mt19937 rng(2026);
    while (questions.size() < kQuestions) {
      const std::size_t r = rng() % rows.size();
      const std::vector<std::string_view> words = text::split_whitespace(rows[r].content);
      if (words.size() < kPhraseWords) continue;
      const std::size_t start = rng() % (words.size() - kPhraseWords + 1);
      std::string phrase;
      for (std::size_t k = 0; k < kPhraseWords; ++k) phrase.append(k ? " " : "").append(words[start + k]);
      if (phrase.find('"') != std::string::npos) continue;
      std::set<std::string_view> holding;
      for (std::size_t i = 0; i < rows.size() && holding.size() < 2; ++i)
        if (flat[i].find(phrase) != std::string::npos) holding.insert(rows[i].source_path);
      if (holding.size() != 1) continue;
      questions.push_back({"What does the changelog say about \"" + phrase + "\"?", rows[r].source_path});
    }
  }

  KnowledgeEnv env;
  DbPool pool;
  std::vector<RagChunkRow> rows;
  std::vector<Question> questions;
  std::size_t bytes = 0, files = 0;
};

Corpus& corpus() {
  static Corpus c;
  return c;
}


}  // namespace changelog_corpus

// One phrase question per iteration: the chat's retrieval of the project
// (arg 0: the count of chunk writes, the kept index, the ranking, no key)
// or FTS5 BM25 over the same chunks (arg 1: any of the question's content
// words, best three). Counters: how many questions have the phrase's file
// among the first three citations (rows), the latencies, the corpus.
void BM_ChangelogPhraseQuestions(benchmark::State& state) {
  changelog_corpus::Corpus& c = changelog_corpus::corpus();
  const bool fts = state.range(0) == 1;
  run_sync(project_rank_index(c.env.app(), c.pool, "p1", true));
  std::optional<sql::Statement> query;
  if (fts)
    query.emplace(c.env.db().prepare(
        "SELECT source_path FROM changelog_fts WHERE changelog_fts MATCH $1 ORDER BY rank LIMIT 3"));
  std::vector<double> ms;
  std::size_t next = 0, hits = 0;
  for (auto _ : state) {
    const changelog_corpus::Question& q = c.questions[next++ % c.questions.size()];
    std::vector<std::string> first_three;
    const auto start = std::chrono::steady_clock::now();
    if (fts) {
      query->reset();
      const std::string match = fts_match(q.text);
      query->bind(1, match);
      while (query->step()) first_three.push_back(query->text_or(0));
    } else {
      RagRetrieval r = run_sync(retrieve_rag_context(c.env.app(), "p1", q.text));
      for (std::size_t i = 0; i < r.citations.size() && i < 3; ++i) first_three.push_back(r.citations[i].source_path);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    hits += std::find(first_three.begin(), first_three.end(), q.path) != first_three.end() ? 1 : 0;
  }
  percentiles(state, ms);
  state.counters["hits_in_first_three"] = static_cast<double>(hits);
  state.counters["questions"] = static_cast<double>(ms.size());
  state.counters["corpus_MB"] = static_cast<double>(c.bytes) / 1e6;
  state.counters["files"] = static_cast<double>(c.files);
  state.counters["chunks"] = static_cast<double>(c.rows.size());
  load_average_counter(state);
}
BENCHMARK(BM_ChangelogPhraseQuestions)
    ->ArgName("app0_fts1")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(changelog_corpus::kQuestions)
    ->Unit(benchmark::kMillisecond);


namespace changelog_corpus {

struct Answer {
  double ms = 0;
  bool found = false;  // the phrase's file among the first three citations
  std::string citations;
};

// One phrase question through the chat's retrieval.
Answer ask(Corpus& c, const Question& q) {
  const auto start = std::chrono::steady_clock::now();
  RagRetrieval r = run_sync(retrieve_rag_context(c.env.app(), "p1", q.text));
  Answer out;
  out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  for (std::size_t i = 0; i < r.citations.size() && i < 3; ++i)
    out.found = out.found || r.citations[i].source_path == q.path;
  out.citations = citations_json(r.citations).dump();
  return out;
}

// The FTS5 BM25 query of the question, best three, in milliseconds.
double ask_fts(Corpus& c, const Question& q) {
  auto query = c.env.db().prepare(
      "SELECT source_path FROM changelog_fts WHERE changelog_fts MATCH $1 ORDER BY rank LIMIT 3");
  const auto start = std::chrono::steady_clock::now();
  query.bind(1, fts_match(q.text));
  while (query.step()) benchmark::DoNotOptimize(query.text_or(0));
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Appends one line to `files` of the corpus's files, spread over them.
void edit_files(Corpus& c, std::size_t files, int edit) {
  std::vector<fs::path> all;
  for (const fs::directory_entry& e : fs::directory_iterator(c.env.default_memory_dir("p1"))) all.push_back(e.path());
  std::sort(all.begin(), all.end());
  for (std::size_t k = 0; k < files && k < all.size(); ++k) {
    const fs::path& file = all[k * all.size() / files];
    write_file(file, *read_file(file) + "One more line " + std::to_string(edit) + ".\n");
  }
}

double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0 : ms[ms.size() / 2];
}

}  // namespace changelog_corpus

// The first question after a re-index of the corpus (`reindex_project_rag`,
// as an import or the page's button runs it), against the same question
// asked again (its normal latency) and FTS5's query of it, all in the same
// run: after the first build (arg 0: every row deleted and no index kept),
// after one line added to one file (arg 1) and to 100 files (arg 2). Also
// how many first answers equal the answer of an index read whole then.
void BM_ChangelogReindexThenFirstQuestion(benchmark::State& state) {
  using namespace changelog_corpus;
  Corpus& c = corpus();
  const int mode = static_cast<int>(state.range(0));
  static int edits = 0;
  std::vector<double> first, normal, fts, reindex;
  std::size_t found = 0, same = 0, next = 7;
  for (auto _ : state) {
    state.PauseTiming();
    if (mode == 0) {
      c.env.app().state<RetrievalIndexState>().drop_unused(RetrievalIndexState::Clock::now() + std::chrono::hours(1));
      c.env.exec("DELETE FROM rag_chunks");
    } else {
      // The index the questions before the edit had.
      run_sync(project_rank_index(c.env.app(), c.pool, "p1", true));
      edit_files(c, mode == 1 ? 1 : 100, ++edits);
    }
    const Question& q = c.questions[next++ % c.questions.size()];
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    run_sync(reindex_project_rag(c.env.app(), "p1"));
    reindex.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    const Answer answer = ask(c, q);
    first.push_back(answer.ms);
    found += answer.found ? 1 : 0;
    state.PauseTiming();
    std::vector<double> again;
    for (int k = 0; k < 5; ++k) again.push_back(ask(c, q).ms);
    normal.push_back(median(again));
    fts.push_back(ask_fts(c, q));
    c.env.app().state<RetrievalIndexState>().drop_unused(RetrievalIndexState::Clock::now() + std::chrono::hours(1));
    same += ask(c, q).citations == answer.citations ? 1 : 0;
    state.ResumeTiming();
  }
  state.counters["reindex_ms"] = median(reindex);
  state.counters["first_question_ms"] = median(first);
  state.counters["normal_question_ms"] = median(normal);
  state.counters["first_per_normal"] = median(first) / std::max(1e-9, median(normal));
  state.counters["fts_query_ms"] = median(fts);
  state.counters["right_file"] = static_cast<double>(found) / static_cast<double>(first.size());
  state.counters["same_as_whole_read"] = static_cast<double>(same) / static_cast<double>(first.size());
  state.counters["chunks"] = static_cast<double>(c.env.count("SELECT COUNT(*) FROM rag_chunks"));
  load_average_counter(state);
}
// Each iteration re-indexes the whole corpus: the cold one only a few times.
BENCHMARK(BM_ChangelogReindexThenFirstQuestion)
    ->ArgName("first_build0_one_line1_hundred_files2")
    ->Arg(0)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ChangelogReindexThenFirstQuestion)
    ->ArgName("first_build0_one_line1_hundred_files2")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Resident memory of the process around the corpus's ranking index: no
// index kept and the free memory handed back (the start), then a re-index
// that builds it, 100 phrase questions with a one-line edit and re-index
// after every 25th (3 edits), and 10 s of idle, with nothing handed back
// by the benchmark after the start. Counters: the index's size, how far
// the resident size rose above the start (the index included) after the
// work and after the idle, and those rises per index size.
void BM_ChangelogResidentMemory(benchmark::State& state) {
  using namespace changelog_corpus;
  Corpus& c = corpus();
  static int edits = 1000;
  double index_mib = 0, start_mib = 0, after_mib = 0, idle_mib = 0, peak_mib = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    c.env.app().state<RetrievalIndexState>().drop_unused(RetrievalIndexState::Clock::now() + std::chrono::hours(1));
    malloc_trim(0);
    start_mib = status_mib("VmRSS:");
    run_sync(reindex_project_rag(c.env.app(), "p1"));
    peak_mib = status_mib("VmRSS:");
    for (std::size_t k = 0; k < 100; ++k) {
      if (k > 0 && k % 25 == 0) {
        edit_files(c, 1, ++edits);
        run_sync(reindex_project_rag(c.env.app(), "p1"));
      }
      found += ask(c, c.questions[k % c.questions.size()]).found ? 1 : 0;
      peak_mib = std::max(peak_mib, status_mib("VmRSS:"));
    }
    index_mib = static_cast<double>(run_sync(project_rank_index(c.env.app(), c.pool, "p1", true))->memory_bytes()) /
                (1024.0 * 1024.0);
    after_mib = status_mib("VmRSS:");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    idle_mib = status_mib("VmRSS:");
  }
  state.counters["index_MiB"] = index_mib;
  state.counters["rss_start_MiB"] = start_mib;
  state.counters["rise_after_work_MiB"] = after_mib - start_mib;
  state.counters["rise_after_idle_MiB"] = idle_mib - start_mib;
  state.counters["rise_at_peak_MiB"] = peak_mib - start_mib;
  state.counters["after_work_per_index"] = (after_mib - start_mib) / std::max(1e-9, index_mib);
  state.counters["after_idle_per_index"] = (idle_mib - start_mib) / std::max(1e-9, index_mib);
  state.counters["right_file"] = static_cast<double>(found) / static_cast<double>(100 * state.iterations());
  load_average_counter(state);
}
BENCHMARK(BM_ChangelogResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

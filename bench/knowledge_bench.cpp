#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <cstdlib>
#include <thread>
#include <vector>
#include <filesystem>
#include <atomic>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "app/hooks.hpp"
#include "knowledge/file_safety.hpp"
#include "knowledge/knowledge.hpp"
#include "retrieval/rag.hpp"
#include "shell/bridge_request.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/pdf_fixture.hpp"
#include "util/base64.hpp"
#include "util/file.hpp"
#include "util/memory.hpp"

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

// One listing of 1,000 small unchanged files, after a first that registered
// them: no file is read again and nothing is written.
void BM_ListUnchangedKnowledgeFiles(benchmark::State& state) {
  KnowledgeEnv env;
  env.add_project("p1");
  for (int i = 0; i < 1000; ++i)
    write_file(env.default_memory_dir("p1") / ("note" + std::to_string(i) + ".md"), "# note\nsome words here\n");
  run_sync(list_knowledge_files(env.app(), "p1"));
  for (auto _ : state) benchmark::DoNotOptimize(run_sync(list_knowledge_files(env.app(), "p1")));
}
BENCHMARK(BM_ListUnchangedKnowledgeFiles)->Unit(benchmark::kMillisecond);

// 40 generated PDFs of 1,060 pages in all (one of 508 pages), as one set.
struct PdfSet {
  PdfSet() {
    for (int i = 0; i < 40; ++i) {
      int pages = i == 0 ? 508 : i < 7 ? 15 : 14;
      fs::path file = dir / ("doc" + std::to_string(i) + ".pdf");
      write_file(file, quenza::testing::make_text_pdf(pages));
      files.push_back(file.string());
    }
  }
  TempDir dir;
  std::vector<std::string> files;
};

// `pdftotext` over every file of the set, `width` processes at a time.
void run_pdftotext(const std::vector<std::string>& files, const fs::path& out, std::size_t width) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < width; ++w)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < files.size();) {
        std::string command = "pdftotext '" + files[i] + "' '" + (out / (std::to_string(i) + ".txt")).string() + "'";
        if (std::system(command.c_str()) != 0) std::abort();
      }
    });
  for (auto& t : workers) t.join();
}

// The PDF set imported through `import_knowledge_files` with the app's hooks
// (arg 0: conversion, re-index, listing), beside eight `pdftotext` in
// parallel (arg 1) and one at a time (arg 2) over the same files in the same
// run; pages per second.
void BM_ImportPdfSet(benchmark::State& state) {
  static PdfSet* set = new PdfSet();
  const int mode = static_cast<int>(state.range(0));
  KnowledgeEnv env;
  env.add_project("p1");
  install_hooks(env.app());
  env.app().manage(std::make_shared<RecentImportsState>());
  TempDir out;
  Json sources = set->files;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(env.default_memory_dir("p1"));
    env.exec("DELETE FROM rag_chunks");
    env.exec("DELETE FROM knowledge_files");
    state.ResumeTiming();
    if (mode == 0) {
      CallOutcome outcome = env.call("import_knowledge_files", {{"projectId", "p1"}, {"sourcePaths", sources}});
      if (!outcome.ok) state.SkipWithError(outcome.error.c_str());
    } else {
      run_pdftotext(set->files, out.path(), mode == 1 ? 8 : 1);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1060);
  state.counters["pages_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1060, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImportPdfSet)->ArgName("import0_pdftotext8_pdftotext1")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 1,000 small notes imported through `import_knowledge_files` with the app's
// hooks and a signed-in workspace, so every file also goes through the
// context-intelligence ingest (no key: lexical matching); the process's
// resident size after it.
// 1,000 small notes in `dir`: a heading naming the note (and `set`, when
// given) and 60 words of a 16-word vocabulary.
void write_thousand_notes(const fs::path& dir, std::mt19937& rng, const std::string& set = "") {
  static const char* kWords[] = {"budget", "vpn", "policy", "leave", "remote", "incident", "review", "quarter",
                                 "plan", "team", "setup", "office", "travel", "login", "roadmap", "customer"};
  for (int i = 0; i < 1000; ++i) {
    std::string body = "# Note " + set + std::to_string(i) + "\n\n";
    for (int w = 0; w < 60; ++w) body += std::string(kWords[rng() % std::size(kWords)]) + (w % 12 == 11 ? "\n" : " ");
    write_file(dir / ("note-" + std::to_string(i) + ".md"), body);
  }
}

void BM_ImportThousandNotes(benchmark::State& state) {
  TempDir src;
  std::mt19937 rng(5);
  write_thousand_notes(src / "notes", rng);
  Json sources = Json::array({(src / "notes").string()});
  for (auto _ : state) {
    state.PauseTiming();
    auto env = std::make_unique<KnowledgeEnv>();
    env->add_project("p1");
    install_hooks(env->app());
    env->app().manage(std::make_shared<RecentImportsState>());
    env->set_org(ActiveOrg{"org1", "it", "u1", "owner"});
    state.ResumeTiming();
    CallOutcome outcome = env->call("import_knowledge_files", {{"projectId", "p1"}, {"sourcePaths", sources}});
    if (!outcome.ok) state.SkipWithError(outcome.error.c_str());
    state.PauseTiming();
    state.counters["artifacts"] = static_cast<double>(env->count("SELECT COUNT(*) FROM artifacts"));
    env.reset();
    state.ResumeTiming();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ImportThousandNotes)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The process's resident size in MiB: now, and its peak since the last reset.
double resident_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  return 0;
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Resident memory around large imports: idle (the app set up, a first
// listing made), after each of four imports of 1,000 notes into a project
// of its own (the import hands free memory back at its end), the peak
// during them, and after one more trim.
void BM_ImportMemory(benchmark::State& state) {
  TempDir src;
  std::mt19937 rng(5);
  for (int set = 0; set < 4; ++set) write_thousand_notes(src / std::to_string(set), rng, std::to_string(set) + "-");
  for (auto _ : state) {
    state.PauseTiming();
    auto env = std::make_unique<KnowledgeEnv>();
    for (int set = 0; set < 4; ++set) env->add_project("p" + std::to_string(set));
    install_hooks(env->app());
    env->app().manage(std::make_shared<RecentImportsState>());
    env->set_org(ActiveOrg{"org1", "it", "u1", "owner"});
    run_sync(list_knowledge_files(env->app(), "p0"));
    return_free_memory();
    state.counters["idle_MiB"] = resident_mib("VmRSS:");
    reset_peak_resident();
    state.ResumeTiming();
    for (int set = 0; set < 4; ++set) {
      Json sources = Json::array({(src / std::to_string(set)).string()});
      CallOutcome outcome = env->call("import_knowledge_files", {{"projectId", "p" + std::to_string(set)}, {"sourcePaths", sources}});
      if (!outcome.ok) state.SkipWithError(outcome.error.c_str());
      state.counters["after_import" + std::to_string(set + 1) + "_MiB"] = resident_mib("VmRSS:");
    }
    state.PauseTiming();
    state.counters["peak_MiB"] = resident_mib("VmHWM:");
    return_free_memory();
    state.counters["after_trim_MiB"] = resident_mib("VmRSS:");
    env.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// `n` notes of one set in `dir`, drawn from a wide vocabulary with a few
// common words, as a user's own notes are: each shares few words with the
// others, so that each makes a topic of its own.
void write_distinct_notes(const fs::path& dir, int n, std::mt19937& rng, const std::string& set) {
  static const char* kSyllables[] = {"ka", "to", "mi", "ri", "su", "ne", "po", "la", "de", "vi",
                                     "go", "ham", "zen", "tor", "bel", "quo", "fy", "dru", "sel", "wan"};
  auto word = [&](std::uint32_t index) {
    std::string w;
    for (int i = 0; i < 4; ++i, index /= 20) w += kSyllables[index % 20];
    return w;
  };
  std::uniform_real_distribution<double> u(0, 1);
  for (int i = 0; i < n; ++i) {
    std::string body = "# Note " + set + std::to_string(i) + "\n\n";
    for (int w = 0; w < 60; ++w) {
      // Skewed towards the first words, so some are in most notes.
      auto index = static_cast<std::uint32_t>(std::pow(u(rng), 3.0) * 20000.0);
      body += word(index) + (w % 12 == 11 ? "\n" : " ");
    }
    write_file(dir / ("note-" + set + std::to_string(i) + ".md"), body);
  }
}

// An app signed in to an organisation, ready to import into `projects`
// projects p0, p1, ….
std::unique_ptr<KnowledgeEnv> import_env(int projects) {
  auto env = std::make_unique<KnowledgeEnv>();
  for (int p = 0; p < projects; ++p) env->add_project("p" + std::to_string(p));
  install_hooks(env->app());
  env->app().manage(std::make_shared<RecentImportsState>());
  env->set_org(ActiveOrg{"org1", "it", "u1", "owner"});
  return env;
}

// 1,000 or 5,000 distinct small notes imported in one call (conversion,
// retrieval index, context-intelligence ingest without a key); beside it,
// FTS5 building the same notes in one transaction (BM_Fts5BuildNotes).
void BM_ImportDistinctNotes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempDir src;
  std::mt19937 rng(17);
  write_distinct_notes(src / "notes", n, rng, "");
  Json sources = Json::array({(src / "notes").string()});
  for (auto _ : state) {
    state.PauseTiming();
    auto env = import_env(1);
    state.ResumeTiming();
    CallOutcome outcome = env->call("import_knowledge_files", {{"projectId", "p0"}, {"sourcePaths", sources}});
    if (!outcome.ok) state.SkipWithError(outcome.error.c_str());
    state.PauseTiming();
    state.counters["topics"] = static_cast<double>(env->count("SELECT COUNT(*) FROM contexts"));
    env.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportDistinctNotes)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Fts5BuildNotes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempDir src;
  std::mt19937 rng(17);
  write_distinct_notes(src / "notes", n, rng, "");
  for (auto _ : state) {
    state.PauseTiming();
    TempDir db_dir;
    state.ResumeTiming();
    auto c = sql::Connection::open(db_dir / "fts.db");
    c.exec("CREATE VIRTUAL TABLE notes USING fts5(name, body)");
    c.transaction([&] {
      auto insert = c.prepare("INSERT INTO notes (name, body) VALUES (?1, ?2)");
      for (const auto& entry : fs::directory_iterator(src / "notes")) {
        insert.reset();
        insert.bind_all(path_text(entry.path().filename()), read_file(entry.path()).value_or(""));
        insert.run();
      }
    });
  }
}
BENCHMARK(BM_Fts5BuildNotes)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Four imports of 1,000 distinct notes in a row, each into a project of its
// own of one organisation, so that every import meets the topics of those
// before it; each import's seconds and the fourth's over the first's.
void BM_ImportDistinctNotesFourInARow(benchmark::State& state) {
  TempDir src;
  std::mt19937 rng(23);
  for (int set = 0; set < 4; ++set) write_distinct_notes(src / std::to_string(set), 1000, rng, std::to_string(set) + "-");
  for (auto _ : state) {
    state.PauseTiming();
    auto env = import_env(4);
    state.ResumeTiming();
    std::vector<double> seconds;
    for (int set = 0; set < 4; ++set) {
      Json sources = Json::array({(src / std::to_string(set)).string()});
      auto begin = std::chrono::steady_clock::now();
      CallOutcome outcome = env->call("import_knowledge_files", {{"projectId", "p" + std::to_string(set)}, {"sourcePaths", sources}});
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
      if (!outcome.ok) state.SkipWithError(outcome.error.c_str());
      state.counters["import" + std::to_string(set + 1) + "_s"] = seconds.back();
    }
    state.counters["fourth_over_first"] = seconds[3] / seconds[0];
    state.PauseTiming();
    state.counters["topics"] = static_cast<double>(env->count("SELECT COUNT(*) FROM contexts"));
    env.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportDistinctNotesFourInARow)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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

// `n` small PDF sources s0.pdf, s1.pdf, … in `dir`.
std::vector<std::string> pdf_sources(const TempDir& dir, int n) {
  std::vector<std::string> sources;
  for (int i = 0; i < n; ++i) {
    write_file(dir / ("s" + std::to_string(i) + ".pdf"), "%PDF");
    sources.push_back((dir / ("s" + std::to_string(i) + ".pdf")).string());
  }
  return sources;
}

void BM_CheckDuplicates(benchmark::State& state) {
  KnowledgeEnv env;
  env.add_project("p1");
  TempDir src;
  std::vector<std::string> sources = pdf_sources(src, 200);
  for (int i = 0; i < 500; ++i)
    write_file(env.default_memory_dir("p1") / ("m" + std::to_string(i) + ".md"), "# memo\n\nbody text\n");
  for (auto _ : state) benchmark::DoNotOptimize(run_sync(check_knowledge_duplicates(env.app(), "p1", sources)));
}
BENCHMARK(BM_CheckDuplicates)->Unit(benchmark::kMillisecond);

// 200 sources against a memory folder with one large Markdown file whose name
// matches none of them, so only its text could make it a copy.
void BM_CheckDuplicatesLargeMemoryFile(benchmark::State& state) {
  KnowledgeEnv env;
  env.add_project("p1");
  TempDir src;
  std::vector<std::string> sources = pdf_sources(src, 200);
  std::string big = "# archive\n\n";
  while (big.size() < 16u * 1024 * 1024) big += "a line of archived notes that cites nothing at all\n";
  write_file(env.default_memory_dir("p1") / "archive.md", big);
  for (int i = 0; i < 100; ++i)
    write_file(env.default_memory_dir("p1") / ("m" + std::to_string(i) + ".md"), "# memo\n\nbody text\n");
  for (auto _ : state) benchmark::DoNotOptimize(run_sync(check_knowledge_duplicates(env.app(), "p1", sources)));
}
BENCHMARK(BM_CheckDuplicatesLargeMemoryFile)->Unit(benchmark::kMillisecond)->Iterations(1);

// A 25 MiB upload as the bridge receives it: the /ipc body parsed, then the
// command decoding, screening and writing the bytes.
void BM_UploadParse25MiB(benchmark::State& state) {
  KnowledgeEnv env;
  TempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  std::string bytes = "%PDF-1.7\n";
  std::mt19937_64 random(7);
  while (bytes.size() < 25u * 1024 * 1024) {
    std::uint64_t r = random();
    bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  bytes.resize(25u * 1024 * 1024);
  std::string body = dump_json(Json{{"cmd", "save_temp_upload"},
                                    {"args", {{"bytesBase64", base64::encode(bytes)}, {"filename", "big.pdf"}}}});
  bytes.clear();
  double parse_ms = 0, command_ms = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    IpcCall call = parse_ipc_body(body);
    auto parsed = std::chrono::steady_clock::now();
    CallOutcome outcome = env.call(call.cmd, std::move(call.args));
    auto done = std::chrono::steady_clock::now();
    if (!outcome.ok) state.SkipWithError(outcome.error.c_str());
    parse_ms += std::chrono::duration<double, std::milli>(parsed - begin).count();
    command_ms += std::chrono::duration<double, std::milli>(done - parsed).count();
    state.PauseTiming();
    fs::remove_all(runtime.path() / "quenza-uploads");
    state.ResumeTiming();
  }
  state.counters["parse_ms"] = benchmark::Counter(parse_ms / static_cast<double>(state.iterations()));
  state.counters["command_ms"] = benchmark::Counter(command_ms / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_UploadParse25MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

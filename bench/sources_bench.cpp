// The live context sources on generated inputs: the phrase rules and dive
// terms on chat-sized prompts, and the file search, dependency expansion,
// dive roots and whole dive on a 20,000-file tree; the code map of a
// 5,000-file tree, built and re-run unchanged.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sources/code_map.hpp"
#include "sources/deep_dive.hpp"
#include "sources/deps.hpp"
#include "sources/web_search.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace quenza;
using namespace quenza::sources;
namespace fs = std::filesystem;

const std::string kTypical = "Could you search the web for the latest OrderService retry policy changes?";

std::string long_prompt() {
  // The sentence is 70 characters with its trailing space, so the loop stops after 30 copies at
  // 2,100 characters. The result may exceed 2,048 but always ends on a whole sentence.
  std::string s;
  while (s.size() < 2048) s += "How does the PaymentGateway handle retry_policy timeouts in checkout? ";
  return s;
}

// Argument 0 selects the one-sentence prompt and any other value the long one. All inputs are
// built before the loop, so their allocation stays out of the measured time, and the four calls
// are timed together as one iteration.
void BM_PhraseRules(benchmark::State& state) {
  std::string prompt = state.range(0) == 0 ? kTypical : long_prompt();
  std::vector<std::string> earlier{"What is the exchange rate of the euro?", "yes"};
  std::vector<std::string> replies{"Want me to search the public internet for the latest rates?"};
  for (auto _ : state) {
    // DoNotOptimize makes each result count as used. Without it the compiler could drop work whose
    // value nobody reads.
    benchmark::DoNotOptimize(should_run_web_search(prompt, replies));
    benchmark::DoNotOptimize(is_short_web_affirmative(prompt));
    benchmark::DoNotOptimize(extract_search_query(prompt, earlier));
    benchmark::DoNotOptimize(is_asking_about_web_access(prompt));
  }
}
BENCHMARK(BM_PhraseRules)->Arg(0)->Arg(1);

void BM_DiveTriggerAndTerms(benchmark::State& state) {
  std::string prompt = state.range(0) == 0 ? kTypical : long_prompt();
  // Both prompts get the same two citations, so a difference between the runs for 0 and 1 comes
  // from the prompt alone.
  std::vector<RagCitation> citations{{"memory", "a.md", "A", 0.1}, {"memory", "b.md", "B", 0.05}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(should_deep_dive(prompt, citations));
    benchmark::DoNotOptimize(query_terms(prompt));
    benchmark::DoNotOptimize(extract_symbols(prompt));
  }
}
BENCHMARK(BM_DiveTriggerAndTerms)->Arg(0)->Arg(1);

// 20,000 small source files in 400 folders, each importing two neighbours.
struct Tree {
  // The directory must stay declared before root: members are initialised in declaration order,
  // and root is computed from dir.
  quenza::testing::TempDir dir;
  fs::path root;
  Tree() : root(dir / "repo") {
    for (int d = 0; d < 400; ++d) {
      fs::path folder = root / "src" / ("mod" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 50; ++f) {
        // The x keeps folder and file numbers apart. Without it, folder 1 file 11 and folder 11
        // file 1 would both be Part111.
        std::string name = "Part" + std::to_string(d) + "x" + std::to_string(f);
        // The import names the next file in the same folder, and the modulo closes the ring:
        // Part7x3 imports Part7x4, and Part7x49 imports Part7x0. Every import therefore points to
        // a file that exists.
        std::string body = "import { a } from './Part" + std::to_string(d) + "x" + std::to_string((f + 1) % 50) +
                           "'\nexport class " + name + " {\n  retry() { return " + std::to_string(f) + "; }\n}\n";
        quenza::testing::write_file(folder / (name + ".ts"), body);
      }
    }
  }
};

// Built on the first call and shared from then on, so the 20,000 writes happen once per process
// even though the library may enter a benchmark function several times. Callers fetch it before
// their timing loop and must leave the files unchanged, since later benchmarks read the same tree.
Tree& tree() {
  static Tree t;
  return t;
}

void BM_ListCandidatesRanked(benchmark::State& state) {
  const fs::path& root = tree().root;
  for (auto _ : state) benchmark::DoNotOptimize(list_candidate_files(root, {"part7x3"}, CandidateMode::Ranked));
}
BENCHMARK(BM_ListCandidatesRanked)->Unit(benchmark::kMillisecond);

void BM_ExpandDependencies(benchmark::State& state) {
  const fs::path& root = tree().root;
  // The paths are relative to root and lie in three different folders, so their import rings do
  // not overlap.
  std::vector<std::string> primaries{"src/mod1/Part1x1.ts", "src/mod2/Part2x2.ts", "src/mod3/Part3x3.ts"};
  for (auto _ : state) benchmark::DoNotOptimize(expand_dependencies(root, primaries, nullptr));
}
BENCHMARK(BM_ExpandDependencies)->Unit(benchmark::kMillisecond);

// 200 organisation projects, five of them named in the question and probing
// the tree for the question's symbols.
void BM_DiveRoots(benchmark::State& state) {
  quenza::testing::CommandEnv env;
  quenza::testing::TempDir empty;
  for (int i = 0; i < 200; ++i) {
    auto st = env.db().prepare(
        "INSERT INTO projects (id, name, type, local_path, org_id) VALUES (?1, ?2, 'git_local', ?3, 'org1')");
    // Projects p0 to p4 are named Checkout Service 0 to 4 and all point at the big tree. The other
    // 195 share one empty directory, so they add rows without adding files.
    std::string name = i < 5 ? "Checkout Service " + std::to_string(i) : "Project " + std::to_string(i);
    std::string path = i < 5 ? tree().root.string() : empty.path().string();
    st.bind_all("p" + std::to_string(i), name, path);
    st.run();
  }
  // Part7x3 and Part9x1 are both real classes in the tree, from folders 7 and 9.
  std::string question = "How does checkout service retry in Part7x3 and Part9x1?";
  for (auto _ : state)
    benchmark::DoNotOptimize(quenza::testing::run_sync(resolve_dive_roots(env.app(), "p0", question)));
}
BENCHMARK(BM_DiveRoots)->Unit(benchmark::kMillisecond);

// The whole dive on the tree; the rarer question leaves at most two hits and
// so runs the second round.
void BM_GatherDive(benchmark::State& state) {
  quenza::testing::CommandEnv env;
  auto st = env.db().prepare("INSERT INTO projects (id, name, type, local_path) VALUES ('p', 'P', 'git_local', ?1)");
  st.bind_all(tree().root.string());
  st.run();
  // Every generated file contains retry, and Part7x3 is a real class. No generated file contains
  // Part7x3x9Zq in full.
  std::string question = state.range(0) == 0 ? "How does retry work in Part7x3?" : "Where is Part7x3x9Zq?";
  for (auto _ : state)
    benchmark::DoNotOptimize(quenza::testing::run_sync(gather_deep_dive_packs(env.app(), "p", question)));
}
BENCHMARK(BM_GatherDive)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 5,000 source files in four languages, each with a route, a type and two
// functions, plus a few key files.
struct MapTree {
  quenza::testing::TempDir dir;
  fs::path root;
  MapTree() : root(dir / "service") {
    // The order must match the switch below, because f % 4 picks both the extension and the body.
    // File 6 of area 7 has remainder 2, so it becomes src/area7/file7_6.go with Go text.
    const char* exts[] = {".ts", ".py", ".go", ".rs"};
    for (int d = 0; d < 100; ++d) {
      // Odd areas go under src and even ones under lib, 50 folders each.
      fs::path folder = root / (d % 2 ? "src" : "lib") / ("area" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 50; ++f) {
        // The underscore keeps the suffix unique across the tree, as 1_11 and 11_1 would otherwise
        // both read 111. Every declared name carries this suffix.
        std::string n = std::to_string(d) + "_" + std::to_string(f);
        std::string body;
        switch (f % 4) {
          case 0:
            body = "router.get('/api/items" + n + "', listItems" + n + ");\nexport class Store" + n +
                   " {}\nexport function load" + n + "() { return 1; }\nfunction save" + n + "() {}\n";
            break;
          case 1:
            body = "@app.route(\"/v1/orders" + n + "\")\ndef orders_" + n + "():\n    return []\n\nclass Order" + n +
                   ":\n    pass\n";
            break;
          case 2:
            body = "package area\n\ntype Handler" + n + " struct{}\n\nfunc (h *Handler" + n + ") Serve" + n +
                   "() {}\nfunc Run" + n + "() {}\n";
            break;
          default:
            body = "pub struct Ledger" + n + ";\nimpl Ledger" + n + " {\n    pub fn post" + n +
                   "(&self) {}\n}\npub fn audit" + n + "() {}\n";
        }
        // Twenty filler lines outnumber the declarations in each file, so a scan spends much of
        // its time on text without any.
        for (int pad = 0; pad < 20; ++pad) body += "// line of ordinary code that no scan keeps\n";
        quenza::testing::write_file(folder / ("file" + n + exts[f % 4]), body);
      }
    }
    quenza::testing::write_file(root / "package.json", "{\"name\":\"service\"}\n");
    quenza::testing::write_file(root / "README.md", "# Service\n");
    quenza::testing::write_file(root / "node_modules" / "dep" / "index.js", "function skipped() {}\n");
  }
};

// Shared like the tree above: the first caller pays for building it, outside its timing loop.
MapTree& map_tree() {
  static MapTree t;
  return t;
}

void BM_ExtractCodeMap5000(benchmark::State& state) {
  const fs::path& root = map_tree().root;
  for (auto _ : state) benchmark::DoNotOptimize(extract_code_map(root));
}
BENCHMARK(BM_ExtractCodeMap5000)->Unit(benchmark::kMillisecond);

// The re-run on an unchanged tree: the fingerprint matches and nothing is
// written.
void BM_WriteCodeMapUnchanged(benchmark::State& state) {
  quenza::testing::TempDir memory;
  const fs::path& root = map_tree().root;
  // The memory directory is new on each entry to this function, so this untimed call has to write
  // the first map. Without it the first timed call would have nothing to compare with.
  write_code_map(memory.path(), root);
  for (auto _ : state) {
    WriteCodeMapResult r = write_code_map(memory.path(), root);
    // A run that did write would measure the wrong path, so it is reported as an error instead of
    // a time. This relies on no other benchmark changing the shared tree.
    if (!r.unchanged) state.SkipWithError("the unchanged re-run wrote the map again");
  }
}
BENCHMARK(BM_WriteCodeMapUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace

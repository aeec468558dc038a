// The repository analysis on a generated 5,000-file local repository whose
// code has not changed since the last run: the scan, the code map and the
// reuse test, then the re-index of the memory folder. No model is started.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "analysis/analysis.hpp"
#include "analysis/pipeline.hpp"
#include "app/hooks.hpp"
#include "sources/code_map.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/event_recorder.hpp"
#include "support/temp_env.hpp"

using namespace quenza;
namespace fs = std::filesystem;

namespace {

// 5,000 TypeScript and Python files in 100 folders, plus the usual key files.
void write_repository(const fs::path& root) {
  for (int d = 0; d < 100; ++d) {
    fs::path folder = root / "src" / ("area" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 50; ++f) {
      std::string n = std::to_string(d) + "_" + std::to_string(f);
      std::string body = f % 2 ? "export class Store" + n + " {}\nrouter.post('/api/save" + n + "', save" + n + ");\n"
                               : "class Worker" + n + ":\n    def run_" + n + "(self):\n        return 1\n";
      for (int pad = 0; pad < 20; ++pad) body += "// ordinary line of code\n";
      testing::write_file(folder / ("file" + n + (f % 2 ? ".ts" : ".py")), body);
    }
  }
  testing::write_file(root / "package.json", "{\"name\":\"shop\",\"scripts\":{\"build\":\"tsc\"}}\n");
  testing::write_file(root / "README.md", "# Shop\n\nThe shop's back end.\n");
}

struct Reanalysis {
  testing::CommandEnv env;
  testing::TempDir repo;
  testing::EventRecorder events{env.app()};

  Reanalysis() {
    write_repository(repo.path());
    install_hooks(env.app());
    env.app().manage(std::make_shared<AnalysisState>());
    auto st = env.db().prepare("INSERT INTO projects (id, name, type, local_path) VALUES ('p1', 'Shop', 'local', ?1)");
    st.bind_all(repo.path().string());
    st.run();
    // The state a finished first analysis leaves: the code map with its
    // fingerprint and the seven documents.
    fs::path memory = env.home().app_data_dir() / "projects" / "p1" / ".memory";
    write_code_map(memory, repo.path());
    for (const analysis::KnowledgeDoc& doc : analysis::kKnowledgeDocs)
      testing::write_file(memory / std::string(doc.file_name),
                          "# " + std::string(doc.title) + "\n\nWhat the last analysis wrote about the shop.\n");
  }
};

void BM_UnchangedReanalysis5000(benchmark::State& state) {
  Reanalysis r;
  // The first run builds the code index of the new project; the runs after
  // it find everything unchanged.
  testing::run_sync(analysis::execute_project_analysis(r.env.app(), "p1"));
  std::size_t runs = 1;
  for (auto _ : state) {
    testing::run_sync(analysis::execute_project_analysis(r.env.app(), "p1"));
    ++runs;
  }
  std::size_t reused = 0;
  for (const auto& e : r.events.events())
    if (e.name == "analysis-progress-p1" && e.payload.value("progress", 0) == 7) ++reused;
  if (reused != runs) state.SkipWithError("the unchanged repository was analysed again");
}
BENCHMARK(BM_UnchangedReanalysis5000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The scan alone, for the split of the figure above.
void BM_ScanRepository5000(benchmark::State& state) {
  testing::TempDir repo;
  write_repository(repo.path());
  for (auto _ : state) benchmark::DoNotOptimize(analysis::scan_repository(repo.path().string()));
}
BENCHMARK(BM_ScanRepository5000)->Unit(benchmark::kMillisecond);

}  // namespace

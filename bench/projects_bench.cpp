// list_projects over 1,000 projects and get_settings with 60 stored keys.
#include <benchmark/benchmark.h>

#include "db/pool.hpp"
#include "db/migrations.hpp"
#include "workspace/projects.hpp"
#include "workspace/settings.hpp"
#include "shell/app.hpp"
#include "support/async.hpp"
#include "support/temp_env.hpp"

using namespace quenza;

namespace {

// The home is declared before the app so that it exists when the app is constructed and outlives
// it on destruction.
struct Fixture {
  quenza::testing::TempHome home;
  App app;
  Fixture() {
    auto c = sql::Connection::open(db_path(app));
    apply_migrations(c);
    // A single transaction spares the 1,060 inserts a commit each.
    c.exec("BEGIN");
    // Each row carries the org "acme", the one BM_ListProjects asks for, so the filter drops none
    // of them.
    for (int i = 0; i < 1000; ++i)
      c.prepare("INSERT INTO projects (id, name, type, created_at, org_id, metadata) "
                "VALUES (?1, 'n', 'git_local', ?2, 'acme', '{\"kbFolderPath\":\"projects/n\"}')")
          .bind_all("p" + std::to_string(i), "2026-01-01T00:00:" + std::to_string(i))
          .run();
    for (int i = 0; i < 60; ++i)
      c.prepare("INSERT INTO settings (key, value) VALUES (?1, '1')")
          .bind_all("key_" + std::to_string(i))
          .run();
    c.exec("COMMIT");
  }
};

Fixture& fixture() {
  // Built on the first call and shared by both benchmarks, which only read it. It is never
  // deleted, so no destructor runs at exit.
  static Fixture* f = new Fixture();
  return *f;
}

void BM_ListProjects(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(quenza::testing::run_sync(list_projects(f.app, std::string("acme"))));
}
BENCHMARK(BM_ListProjects);

void BM_GetSettings(benchmark::State& state) {
  // Fetched before the loop, so seeding the database is not timed.
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(quenza::testing::run_sync(get_settings(f.app)));
}
BENCHMARK(BM_GetSettings);

}  // namespace

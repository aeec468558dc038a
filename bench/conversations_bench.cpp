// list_conversations over 1,000 conversations (10 % placeholders, each with a
// user message) — the first listing retitles, later ones do not — and
// save_message throughput.
#include <benchmark/benchmark.h>

#include "workspace/conversations.hpp"
#include "workspace/messages.hpp"
#include "db/migrations.hpp"
#include "shell/app.hpp"
#include "support/async.hpp"
#include "support/temp_env.hpp"

using namespace quenza;
using quenza::testing::run_sync;

namespace {

// Times listing a project's conversations and saving messages against a real database in a
// temporary home. The benchmarks share one migrated database through fixture(), and each seeds its
// own project with fill() before the timed work. Project names keep the rows apart: the first
// listing needs unlisted rows each time, while the repeated listing needs rows that were listed
// once already.
struct Fixture {
  quenza::testing::TempHome home;
  App app;
  void fill(const std::string& project) {
    auto c = sql::Connection::open(db_path(app));
    c.exec("BEGIN");
    c.prepare("INSERT INTO projects (id, name, type) VALUES (?1, 'n', 'git_local')")
        .bind_all(project)
        .run();
    // Every tenth row is a placeholder with one user message: first0-c10 is titled "New chat" and
    // owns first0-c10-m, while first0-c11 is a "Topic" without messages.
    for (int i = 0; i < 1000; ++i) {
      std::string id = project + "-c" + std::to_string(i);
      c.prepare("INSERT INTO conversations (id, project_id, title) VALUES (?1, ?2, ?3)")
          .bind_all(id, project, i % 10 == 0 ? "New chat" : "Topic")
          .run();
      if (i % 10 == 0)
        c.prepare("INSERT INTO messages (id, conversation_id, role, content) "
                  "VALUES (?1, ?2, 'user', 'How do I set up the build?')")
            .bind_all(id + "-m", id)
            .run();
    }
    c.exec("COMMIT");
  }
  Fixture() {
    auto c = sql::Connection::open(db_path(app));
    apply_migrations(c);
  }
};

// Built on first use and never deleted, so the database outlives each benchmark call.
Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_ListConversationsFirst(benchmark::State& state) {
  Fixture& f = fixture();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Listing changes the rows, so a round can't reuse a project; the five iterations use first0
    // to first4.
    std::string project = "first" + std::to_string(round++);
    f.fill(project);
    state.ResumeTiming();
    benchmark::DoNotOptimize(run_sync(list_conversations(f.app, project)));
  }
}
BENCHMARK(BM_ListConversationsFirst)->Iterations(5);

void BM_ListConversationsAgain(benchmark::State& state) {
  Fixture& f = fixture();
  // The library calls this function more than once; the rows go in once.
  static const bool filled = [&f] {
    f.fill("again");
    run_sync(list_conversations(f.app, "again"));
    return true;
  }();
  benchmark::DoNotOptimize(filled);
  for (auto _ : state) benchmark::DoNotOptimize(run_sync(list_conversations(f.app, "again")));
}
BENCHMARK(BM_ListConversationsAgain);

void BM_SaveMessage(benchmark::State& state) {
  Fixture& f = fixture();
  static const bool filled = [&f] {
    f.fill("save");
    return true;
  }();
  benchmark::DoNotOptimize(filled);
  // Static because the library may call this function again on the same database: restarting at m0
  // would repeat message ids.
  static std::int64_t n = 0;
  const std::int64_t first = n;
  for (auto _ : state) {
    Message m{"m" + std::to_string(n++), "save-c1", "user", "question", "2026-01-01T00:00:00.000Z",
              std::nullopt};
    run_sync(save_message(f.app, std::move(m)));
  }
  // Counts this call's saves alone: a call that starts at n = 100 and ends at 350 reports 250.
  state.SetItemsProcessed(n - first);
}
BENCHMARK(BM_SaveMessage);

}  // namespace

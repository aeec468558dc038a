// Cost of the pool after creation, 50 short statements through the five
// connections, and migration time on a fresh and on a current database.
#include <benchmark/benchmark.h>

#include <boost/asio/use_future.hpp>

#include "db/pool.hpp"
#include "db/migrations.hpp"
#include "shell/app.hpp"
#include "support/async.hpp"
#include "support/temp_env.hpp"

using namespace quenza;
using quenza::testing::run_sync;

static void BM_GetPoolAfterCreation(benchmark::State& state) {
  quenza::testing::TempHome home;
  App app;
  run_sync(get_pool(app));
  for (auto _ : state) benchmark::DoNotOptimize(run_sync(get_pool(app)));
}
BENCHMARK(BM_GetPoolAfterCreation);

static void BM_FiftyTasksFiveConnections(benchmark::State& state) {
  quenza::testing::TempHome home;
  App app;
  DbPool pool = run_sync(get_pool(app));
  auto fifty = [](DbPool pool) -> Task<int> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::future<int>> futures;
    for (int i = 0; i < 50; ++i) {
      auto one = [pool]() -> Task<int> {
        auto statement = [](sql::Connection& c) {
          auto stmt = c.prepare("SELECT 1");
          stmt.step();
          return static_cast<int>(*stmt.get_int(0));
        };
        co_return co_await pool.with(std::move(statement));
      };
      futures.push_back(asio::co_spawn(executor, one(), asio::use_future));
    }
    auto collect = [&futures] {
      int sum = 0;
      for (auto& f : futures) sum += f.get();
      return sum;
    };
    co_return co_await run_blocking(std::move(collect));
  };
  for (auto _ : state) benchmark::DoNotOptimize(run_sync(fifty(pool)));
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_FiftyTasksFiveConnections)->UseRealTime();

static void BM_MigrateFresh(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    quenza::testing::TempDir dir;
    auto c = sql::Connection::open(dir / "quenza.db");
    state.ResumeTiming();
    apply_migrations(c);
  }
}
BENCHMARK(BM_MigrateFresh);

static void BM_MigrateCurrent(benchmark::State& state) {
  quenza::testing::TempDir dir;
  auto c = sql::Connection::open(dir / "quenza.db");
  apply_migrations(c);
  for (auto _ : state) apply_migrations(c);
}
BENCHMARK(BM_MigrateCurrent);

// One small row committed by itself, as an answer's cache row is written
// before its first chunk: argument 0 through the app's pool (write-ahead
// log, normal sync), 1 with the rollback journal and full sync the file had
// before, on the same disk in the same run.
static void BM_SmallCommit(benchmark::State& state) {
  quenza::testing::TempHome home;
  App app;
  DbPool pool = run_sync(get_pool(app));
  const bool rollback_journal = state.range(0) != 0;
  quenza::testing::TempDir other;
  std::optional<sql::Connection> old_mode;
  if (rollback_journal) {
    old_mode.emplace(sql::Connection::open(other / "old.db"));
    old_mode->exec("PRAGMA journal_mode = DELETE");
    old_mode->exec("PRAGMA synchronous = FULL");
  }
  auto setup = [](sql::Connection& c) { c.exec("CREATE TABLE IF NOT EXISTS bench_rows (id INTEGER PRIMARY KEY, body TEXT)"); };
  if (old_mode) setup(*old_mode);
  else pool.with_blocking(setup);
  for (auto _ : state) {
    auto write = [](sql::Connection& c) {
      c.prepare("INSERT INTO bench_rows (body) VALUES (?1)").bind_all(std::string(600, 'a')).run();
    };
    if (old_mode) write(*old_mode);
    else pool.with_blocking(write);
  }
}
BENCHMARK(BM_SmallCommit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

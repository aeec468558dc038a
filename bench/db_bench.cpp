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

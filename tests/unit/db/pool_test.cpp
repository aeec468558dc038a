/*
 * Exercises the connection pool in two ways: through get_pool, which hands out one shared pool,
 * and through DbPool::open with options chosen by the test. Tests of the shared pool use the Pool
 * fixture, which resets it on both sides of a test and works in a temporary home. HeldLeases
 * occupies connections from other threads to exhaust the pool. The PoolOptions tests open their
 * own files and often add a plain connection beside the pool, to hold a lock or to prepare an
 * older database.
 */
#include "db/pool.hpp"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "shell/app.hpp"
#include "support/async.hpp"
#include "support/temp_env.hpp"
#include "util/test_seams.hpp"

using namespace quenza;
using quenza::testing::file_mode;
using quenza::testing::run_sync;
using quenza::testing::TempDir;
using quenza::testing::TempHome;
namespace fs = std::filesystem;

namespace {

// Runs the task to its end and returns the text of the exception it throws. A task that succeeds
// gives "<no failure>", which makes the caller's comparison fail with a readable message.
std::string failure_text(Task<DbPool> task) {
  try {
    run_sync(std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

// Holds `count` leases of `pool` on blocking threads until released.
class HeldLeases {
 public:
  // Returns only once `count` jobs are inside their leases at the same moment. The pool must be
  // able to grant that many: a job that gets no lease never raises m_held, and the wait here would
  // not end.
  HeldLeases(const DbPool& pool, int count) {
    for (int i = 0; i < count; ++i) {
      post_blocking([this, pool] {
        pool.with_blocking([this](sql::Connection&) {
          std::unique_lock lock(m_mutex);
          ++m_held;
          m_cv.notify_all();
          // Waiting gives up m_mutex, so the other jobs can enter and be counted while this one
          // keeps its lease.
          m_cv.wait(lock, [this] { return m_release; });
          --m_held;
          return 0;
        });
        // Counted after with_blocking has returned, so m_done says that the lease is over and not
        // merely that the job was told to stop. The notification is sent under the lock because
        // the destructor may destroy m_cv as soon as it sees the last count.
        std::lock_guard lock(m_mutex);
        ++m_done;
        m_cv.notify_all();
      });
    }
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return m_held == count; });
    m_count = count;
  }
  // Releases the jobs and waits until each has finished, since they use this object's mutex and
  // counters through `this`. After it returns, the leases are free again.
  ~HeldLeases() {
    std::unique_lock lock(m_mutex);
    m_release = true;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_done == m_count; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_held = 0, m_done = 0, m_count = 0;
  bool m_release = false;
};

// The shared pool outlives a single test, so it is dropped before the test, in case an earlier one
// left it behind, and again afterwards. The timeout variable is cleared too, or it would reach
// later tests in the same process.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override { reset_pool_for_tests(); }
  void TearDown() override {
    reset_pool_for_tests();
    unsetenv("QUENZA_DB_ACQUIRE_TIMEOUT_MS");
  }
  TempHome home;
  App app;
};

}  // namespace

TEST_F(Pool, FirstCallCreatesPrivateFolderAndFile) {
  DbPool pool = run_sync(get_pool(app));
  // Folder and file must be open to their owner only.
  EXPECT_EQ(file_mode(home.app_data_dir()), 0700);
  EXPECT_EQ(file_mode(home.app_data_dir() / "quenza.db"), 0600);
  EXPECT_EQ(db_path(app), home.app_data_dir() / "quenza.db");
  // SQLite keeps foreign key enforcement per connection, so the question is put to a connection
  // leased from the pool; 1 means on.
  int fk = run_sync(pool.with([](sql::Connection& c) {
    auto stmt = c.prepare("PRAGMA foreign_keys");
    stmt.step();
    return static_cast<int>(*stmt.get_int(0));
  }));
  EXPECT_EQ(fk, 1);
}

// Starts ten get_pool calls before the first result is collected. They must agree on one pool, and
// creating it must have opened a single connection.
TEST_F(Pool, ConcurrentCallsShareOnePoolAndOneConnection) {
  auto ten = [](App& app) -> Task<std::vector<DbPool>> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::future<DbPool>> futures;
    for (int i = 0; i < 10; ++i)
      futures.push_back(asio::co_spawn(executor, get_pool(app), asio::use_future));
    std::vector<DbPool> pools;
    // f.get() blocks its thread, so it runs away from the executor, which stays free to carry the
    // ten calls forward. Blocking the executor's own thread could leave them unable to finish. The
    // captured locals stay valid because this coroutine is suspended meanwhile.
    co_await run_blocking([&] {
      for (auto& f : futures) pools.push_back(f.get());
      return 0;
    });
    co_return pools;
  };
  auto pools = run_sync(ten(app));
  ASSERT_EQ(pools.size(), 10u);
  for (const DbPool& p : pools) EXPECT_TRUE(p.same_pool(pools[0]));
  EXPECT_EQ(pools[0].opened_connections(), 1u);
  EXPECT_TRUE(run_sync(get_pool(app)).same_pool(pools[0]));
}

TEST_F(Pool, FailedCreationIsRetriedOnTheNextCall) {
  // The data directory's parent is a regular file, which even root cannot
  // create a folder in.
  fs::remove_all(home.data_home());
  quenza::testing::write_file(home.data_home(), "not a folder");
  EXPECT_EQ(failure_text(get_pool(app)), "Not a directory (os error 20)");
  // The file has to go first, as a directory cannot be created under a name that a regular file
  // holds. The next call uses the same app without a reset, so a remembered failure would show
  // here.
  fs::remove(home.data_home());
  fs::create_directories(home.data_home());
  DbPool pool = run_sync(get_pool(app));
  EXPECT_TRUE(fs::exists(home.app_data_dir() / "quenza.db"));
}

TEST_F(Pool, UnwritableFolderGivesTheSystemText) {
  // Root is not bound by the permission bits, so the expected error would not occur.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  // Read and execute without write: the folder can be entered and listed, but nothing can be
  // created in it.
  fs::permissions(home.data_home(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(failure_text(get_pool(app)), "Permission denied (os error 13)");
  fs::permissions(home.data_home(), fs::perms::owner_all);
  run_sync(get_pool(app));
}

TEST_F(Pool, SixthLeaseTimesOutWhileFiveAreHeld) {
  // Set before the pool is made, and short so that the refused lease fails after about 200 ms.
  setenv("QUENZA_DB_ACQUIRE_TIMEOUT_MS", "200", 1);
  DbPool pool = run_sync(get_pool(app));
  {
    // The inner scope matters: leaving it runs the destructor, so the five leases have ended
    // before the next one is asked for.
    HeldLeases held(pool, 5);
    EXPECT_EQ(pool.open_connections(), 5u);
    try {
      run_sync(pool.with([](sql::Connection&) { return 0; }));
      ADD_FAILURE() << "sixth lease granted";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "pool timed out while waiting for an open connection");
    }
  }
  EXPECT_EQ(run_sync(pool.with([](sql::Connection&) { return 7; })), 7);
  // Counts connections opened over the pool's life, not those open now. Still five means that the
  // last lease reused one.
  EXPECT_EQ(pool.opened_connections(), 5u);
}

TEST(PoolOptions, BusyTimeoutGivesSqliteBusyError) {
  TempDir dir;
  DbPool::Options options;
  options.busy_timeout_ms = 50;
  DbPool pool = DbPool::open(dir / "quenza.db", options);
  auto writer = sql::Connection::open(dir / "quenza.db");
  // The table is created before BEGIN and is therefore committed and visible to the pool. BEGIN
  // IMMEDIATE then takes the write lock, so the pool's insert waits its 50 ms and fails with
  // SQLITE_BUSY, code 5.
  writer.exec("CREATE TABLE t (x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)");
  try {
    run_sync(pool.with([](sql::Connection& c) {
      c.exec("INSERT INTO t VALUES (2)");
      return 0;
    }));
    ADD_FAILURE() << "write while locked";
  } catch (const sql::SqlError& e) {
    EXPECT_STREQ(e.what(), "error returned from database: (code: 5) database is locked");
  }
  writer.exec("ROLLBACK");
}

TEST(PoolOptions, IdleAndAgedConnectionsAreClosed) {
  TempDir dir;
  struct Case { const char* name; std::chrono::milliseconds idle, life; };
  // Each case makes one limit 20 ms and leaves the other at minutes, so only the short one can
  // close the connection within the 10 second wait.
  const Case cases[] = {{"idle", std::chrono::milliseconds(20), std::chrono::minutes(30)},
                        {"lifetime", std::chrono::minutes(10), std::chrono::milliseconds(20)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbPool::Options options;
    options.idle_timeout = c.idle;
    options.max_lifetime = c.life;
    DbPool pool = DbPool::open(dir / "quenza.db", options);
    // Opens a connection and returns it at once; without a lease there might be nothing to close.
    run_sync(pool.with([](sql::Connection& c) { return c.changes(); }));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for the close instead of sleeping a fixed time. The deadline keeps a pool that never
    // closes anything from hanging the test.
    while (pool.open_connections() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_EQ(pool.open_connections(), 0u);
    // A fresh connection is opened on demand.
    EXPECT_EQ(run_sync(pool.with([](sql::Connection&) { return 1; })), 1);
    EXPECT_GE(pool.opened_connections(), 2u);
  }
}

namespace {

// Returns the first column of the first row as an integer, or -1 if there is no row or the value
// is NULL. It takes any query, and the tests also use it for row counts.
std::int64_t pragma_of(const DbPool& pool, const std::string& pragma) {
  return pool.with_blocking([&](sql::Connection& c) {
    auto st = c.prepare(pragma);
    return st.step() ? st.get_int(0).value_or(-1) : -1;
  });
}

}  // namespace

// Rows of a large answer deleted from the database give its pages back: the
// file shrinks to what it holds. A database made without incremental vacuum
// is switched to it when the pool opens, its rows kept.
TEST(PoolOptions, FreePagesAreGivenBackAfterLargeDeletes) {
  TempDir dir;
  {
    // Closed at the end of this scope, so the pool opens an existing file that no other connection
    // is using.
    auto older = sql::Connection::open(dir / "quenza.db");
    older.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO t (body) VALUES ('kept')");
  }
  DbPool pool = DbPool::open(dir / "quenza.db", DbPool::Options{});
  // 2 is SQLite's value for incremental auto-vacuum.
  EXPECT_EQ(pragma_of(pool, "PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(pragma_of(pool, "SELECT COUNT(*) FROM t"), 1);

  pool.with_blocking([](sql::Connection& c) {
    // hex() writes two characters per byte, so each body is 100,000 characters and the hundred
    // rows come to 10,000,000. Page overhead takes the file past the limit tested next.
    c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
           "INSERT INTO t (body) SELECT hex(zeroblob(50000)) FROM n");
  });
  // Size of the main database file alone; pages still waiting in the separate write-ahead log are
  // not in it.
  const auto grown = fs::file_size(dir / "quenza.db");
  EXPECT_GT(grown, 10'000'000u);
  pool.with_blocking([](sql::Connection& c) { c.exec("DELETE FROM t WHERE body <> 'kept'"); });
  // The lease that deleted gave the pages back when it ended.
  EXPECT_LT(pragma_of(pool, "PRAGMA freelist_count"), 256);
  EXPECT_LT(fs::file_size(dir / "quenza.db"), grown / 10);
  EXPECT_EQ(pragma_of(pool, "SELECT COUNT(*) FROM t"), 1);
}

// The pool writes through a write-ahead log with normal syncing; a reader
// (the page's read-only `select`) sees the last commit while a writer holds
// its transaction open, and never waits for it.
TEST(PoolOptions, WritesGoThroughTheWriteAheadLog) {
  TempDir dir;
  {
    auto older = sql::Connection::open(dir / "quenza.db");
    older.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  }
  DbPool pool = DbPool::open(dir / "quenza.db", DbPool::Options{});
  auto text_of = [](const DbPool& p, const char* sql) {
    return p.with_blocking([&](sql::Connection& c) {
      auto st = c.prepare(sql);
      return st.step() ? st.text_or(0) : std::string("<no row>");
    });
  };
  // The journal mode is stored in the database file, whereas synchronous belongs to a connection
  // and so has to be read through the pool.
  EXPECT_EQ(text_of(pool, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma_of(pool, "PRAGMA synchronous"), 1);  // NORMAL

  DbPool::Options read_only;
  read_only.read_only = true;
  // Kept short so that a reader blocked by the writer would soon fail with a busy error instead of
  // stalling.
  read_only.busy_timeout_ms = 50;
  DbPool reader = DbPool::open(dir / "quenza.db", read_only);
  auto writer = sql::Connection::open(dir / "quenza.db");
  writer.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (2)");
  // The second row is inserted but not committed, so the reader must still count one. After the
  // commit a new select takes a new snapshot and counts two.
  EXPECT_EQ(pragma_of(reader, "SELECT COUNT(*) FROM t"), 1);
  writer.exec("COMMIT");
  EXPECT_EQ(pragma_of(reader, "SELECT COUNT(*) FROM t"), 2);
}

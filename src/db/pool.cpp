#include "db/pool.hpp"

#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/test_seams.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>

#include <sqlite3.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>


namespace quenza {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPoolTimeout = "pool timed out while waiting for an open connection";

namespace {

// Free pages are given back once they are at least this many and a quarter
// of the file: a large answer deleted from the cache or a deleted project
// would otherwise keep the file at its largest for ever.
constexpr std::int64_t kReclaimMinPages = 256;

std::int64_t pragma_number(sql::Connection& c, std::string_view pragma) {
  auto st = c.prepare(pragma);
  return st.step() ? st.get_int(0).value_or(0) : 0;
}

// A database in incremental auto-vacuum mode can hand free pages back without
// being rewritten. One made without it takes the mode only through one VACUUM.
void use_incremental_vacuum(sql::Connection& c) {
  constexpr std::int64_t kIncremental = 2;
  if (pragma_number(c, "PRAGMA auto_vacuum") == kIncremental) return;
  c.exec("PRAGMA auto_vacuum = INCREMENTAL");
  c.exec("VACUUM");
}

// Write-ahead logging: readers (the page's `select`, retrieval) never wait
// for a writer, and a commit appends to the log instead of rewriting pages
// through a rollback journal. The mode is kept in the file.
void use_write_ahead_log(sql::Connection& c) {
  auto st = c.prepare("PRAGMA journal_mode = WAL");
  if (!st.step() || st.text_or(0) != "wal") throw Error("the database stays in its rollback journal mode");
}

void reclaim_free_pages(sql::Connection& c) {
  // Never in the middle of a transaction that a failed call left open.
  if (!sqlite3_get_autocommit(c.handle())) return;
  std::int64_t free_pages = pragma_number(c, "PRAGMA freelist_count");
  if (free_pages < kReclaimMinPages || free_pages * 4 < pragma_number(c, "PRAGMA page_count")) return;
  c.exec("PRAGMA incremental_vacuum");
  // The file itself shrinks only when the log is copied back into it.
  c.exec("PRAGMA wal_checkpoint(PASSIVE)");
}

}  // namespace

class DbPool::Impl {
 public:
  Impl(fs::path file, Options options) : m_file(std::move(file)), m_options(options) {}

  struct Idle {
    std::unique_ptr<sql::Connection> connection;
    Clock::time_point born;
    Clock::time_point since;
  };

  std::unique_ptr<sql::Connection> connect() const {
    sql::OpenOptions open;
    open.create = !m_options.read_only;
    open.read_only = m_options.read_only;
    open.busy_timeout_ms = m_options.busy_timeout_ms;
    open.foreign_keys = true;
    auto connection = std::make_unique<sql::Connection>(sql::Connection::open(m_file, open));
    // With the log a commit syncs only at checkpoints: a crash of the app
    // loses no committed row, a power loss at most the last commits since
    // the last checkpoint, and the file stays consistent either way.
    if (!m_options.read_only) connection->exec("PRAGMA synchronous = NORMAL");
    return connection;
  }

  // Moves the idle connections past their idle time or lifetime out of the
  // pool; the caller closes them after releasing the lock.
  std::vector<Idle> take_expired_locked(Clock::time_point now) {
    std::vector<Idle> expired;
    for (auto it = m_idle.begin(); it != m_idle.end();) {
      if (now - it->since >= m_options.idle_timeout || now - it->born >= m_options.max_lifetime) {
        expired.push_back(std::move(*it));
        it = m_idle.erase(it);
        --m_open;
      } else {
        ++it;
      }
    }
    return expired;
  }

  void reap() {
    std::vector<Idle> expired;
    {
      std::lock_guard lock(m_mutex);
      expired = take_expired_locked(Clock::now());
    }
    if (!expired.empty()) m_cv.notify_all();
  }

  // Idle and aged connections are closed by a periodic check on the blocking
  // pool, so a quiet program does not keep five connections for ever.
  static void schedule_reaper(const std::shared_ptr<Impl>& impl) {
    auto period = std::clamp<std::chrono::milliseconds>(
        std::min(impl->m_options.idle_timeout, impl->m_options.max_lifetime) / 2,
        std::chrono::milliseconds(10), std::chrono::milliseconds(30000));
    auto timer = std::make_shared<asio::steady_timer>(Runtime::get().blocking_pool(), period);
    std::weak_ptr<Impl> weak = impl;
    timer->async_wait([timer, weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto alive = weak.lock()) {
        alive->reap();
        schedule_reaper(alive);
      }
    });
  }

  fs::path m_file;
  Options m_options;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Idle> m_idle;
  std::size_t m_open = 0;    // idle + leased
  std::size_t m_opened = 0;  // over the pool's life
};

DbPool DbPool::open(const fs::path& file, Options options) {
  auto impl = std::make_shared<Impl>(file, options);
  if (!options.read_only) create_private_file(file);
  // One connection at once proves that the file can be opened; it then
  // stays in the pool.
  auto first = impl->connect();
  // The database stays usable in the mode it has; the next open tries again.
  if (!options.read_only) {
    best_effort("Switching the database to incremental vacuum", [&] { use_incremental_vacuum(*first); });
    best_effort("Switching the database to write-ahead logging", [&] { use_write_ahead_log(*first); });
  }
  auto now = Clock::now();
  impl->m_idle.push_back(Impl::Idle{std::move(first), now, now});
  impl->m_open = 1;
  impl->m_opened = 1;
  Impl::schedule_reaper(impl);
  return DbPool(std::move(impl));
}

DbPool::Lease DbPool::lease_connection(Impl& impl) {
  auto deadline = Clock::now() + impl.m_options.acquire_timeout;
  std::unique_lock lock(impl.m_mutex);
  for (;;) {
    auto expired = impl.take_expired_locked(Clock::now());
    if (!impl.m_idle.empty()) {
      // Most recently used first, so that surplus connections age out.
      Impl::Idle idle = std::move(impl.m_idle.back());
      impl.m_idle.pop_back();
      return Lease(&impl, std::move(idle.connection), idle.born);
    }
    if (impl.m_open < impl.m_options.max_connections) {
      ++impl.m_open;
      ++impl.m_opened;
      lock.unlock();
      expired.clear();
      try {
        auto connection = impl.connect();
        return Lease(&impl, std::move(connection), Clock::now());
      } catch (...) {
        lock.lock();
        --impl.m_open;
        impl.m_cv.notify_one();
        throw;
      }
    }
    if (impl.m_cv.wait_until(lock, deadline) == std::cv_status::timeout &&
        impl.m_idle.empty() && impl.m_open >= impl.m_options.max_connections)
      throw Error(kPoolTimeout);
  }
}

DbPool::Lease::Lease(Impl* impl, std::unique_ptr<sql::Connection> connection,
                     Clock::time_point born)
    : m_impl(impl), m_connection(std::move(connection)), m_born(born) {}

DbPool::Lease::Lease(Lease&& other) noexcept
    : m_impl(other.m_impl), m_connection(std::move(other.m_connection)), m_born(other.m_born) {
  other.m_impl = nullptr;
}

DbPool::Lease::~Lease() {
  if (!m_impl || !m_connection) return;
  // A file that keeps its free pages is only larger, not wrong.
  if (!m_impl->m_options.read_only)
    best_effort("Giving the database's free pages back", [&] { reclaim_free_pages(*m_connection); });
  auto now = Clock::now();
  std::unique_ptr<sql::Connection> retired;
  {
    std::lock_guard lock(m_impl->m_mutex);
    if (now - m_born >= m_impl->m_options.max_lifetime) {
      retired = std::move(m_connection);
      --m_impl->m_open;
    } else {
      m_impl->m_idle.push_back(Impl::Idle{std::move(m_connection), m_born, now});
    }
  }
  m_impl->m_cv.notify_one();
}

std::size_t DbPool::opened_connections() const {
  std::lock_guard lock(m_impl->m_mutex);
  return m_impl->m_opened;
}

std::size_t DbPool::open_connections() const {
  std::lock_guard lock(m_impl->m_mutex);
  return m_impl->m_open;
}

fs::path db_path_in(const fs::path& data_dir) {
  fs::path dir = data_dir;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (ec) throw Error(os_error_text(ec));
    // The folder holds the provider keys (settings table): owner only.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      throw Error(os_error_text(std::error_code(errno, std::generic_category())));
    if (!fs::is_directory(dir, ec))
      throw Error(os_error_text(ec ? ec : std::make_error_code(std::errc::not_a_directory)));
  }
  return dir / "quenza.db";
}

void create_private_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  ::close(fd);
}

namespace {

// An asynchronous lock: a task awaits it without blocking its thread.
class AsyncLock {
 public:
  explicit AsyncLock(asio::any_io_executor executor) : m_channel(std::move(executor), 1) {}

  Task<void> lock() {
    co_await m_channel.async_send(boost::system::error_code{}, asio::use_awaitable);
  }
  void unlock() {
    m_channel.try_receive([](boost::system::error_code) {});
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> m_channel;
};

struct PoolSlot {
  AsyncLock lock{Runtime::get().io().get_executor()};
  std::optional<DbPool> pool;
  fs::path file;
};

PoolSlot& pool_slot() {
  static PoolSlot* slot = new PoolSlot();  // never destroyed: the pool is never closed
  return *slot;
}

DbPool::Options pool_options() {
  DbPool::Options options;
  if (const char* ms = seams::env_value("QUENZA_DB_ACQUIRE_TIMEOUT_MS"))
    options.acquire_timeout = std::chrono::milliseconds(std::atol(ms));
  return options;
}

struct Unlock {
  AsyncLock* lock;
  ~Unlock() { lock->unlock(); }
};

}  // namespace

Task<DbPool> get_pool_in(fs::path data_dir) {
  PoolSlot& slot = pool_slot();
  co_await slot.lock.lock();
  Unlock unlock{&slot.lock};
#ifdef QUENZA_TEST_HOOKS
  if (slot.pool) {
    if (data_dir / "quenza.db" != slot.file) slot.pool.reset();
  }
#endif
  if (slot.pool) co_return *slot.pool;
  auto create = [data_dir] {
    fs::path file = db_path_in(data_dir);
    return std::pair{file, DbPool::open(file, pool_options())};
  };
  auto [file, pool] = co_await run_blocking(std::move(create));
  slot.pool = pool;
  slot.file = file;
  co_return pool;
}

#ifdef QUENZA_TEST_HOOKS
void reset_pool_for_tests() {
  PoolSlot& slot = pool_slot();
  slot.pool.reset();
  slot.file.clear();
}
#endif

}  // namespace quenza

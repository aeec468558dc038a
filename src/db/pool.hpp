#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

#include "db/sqlite.hpp"
#include "util/runtime.hpp"

namespace quenza {

// The program's connection pool on quenza.db. Cheap to copy; copies share the
// connections. At most 5 connections, 30 s to wait for one, idle ones closed
// after 10 minutes, each replaced after 30 minutes of life; every connection
// has a 15 s busy time-out and foreign keys on.
class DbPool {
 public:
  struct Options {
    std::size_t max_connections = 5;
    std::chrono::milliseconds acquire_timeout{30000};
    std::chrono::milliseconds idle_timeout{10 * 60 * 1000};
    std::chrono::milliseconds max_lifetime{30 * 60 * 1000};
    int busy_timeout_ms = 15000;
    // Read-only connections never create the file.
    bool read_only = false;
  };

  class Impl;

  // An empty handle (asio's co_spawn needs one to report a failure); only
  // handles from `open` or `get_pool` may be used.
  DbPool() = default;

  // Opens the pool and its first connection; throws Error with the
  // database's own text on failure.
  static DbPool open(const std::filesystem::path& file, Options options);

  // Runs `f(connection)` on the blocking pool with a leased connection and
  // returns its result. The lease is given back when `f` ends; waiting longer
  // than the acquire time-out fails with
  // "pool timed out while waiting for an open connection".
  template <class F>
  auto with(F f) const -> Task<std::invoke_result_t<F&, sql::Connection&>> {
    // Named first: g++ 12 mishandles a closure temporary inside co_await.
    auto job = [impl = m_impl, f = std::move(f)]() mutable {
      auto lease = lease_connection(*impl);
      return f(lease.connection());
    };
    co_return co_await run_blocking(std::move(job));
  }

  // Blocking form for code that already runs on the blocking pool.
  template <class F>
  auto with_blocking(F&& f) const -> std::invoke_result_t<F&, sql::Connection&> {
    auto lease = lease_connection(*m_impl);
    return f(lease.connection());
  }

  // Test introspection: connections opened over the pool's life, and open now.
  std::size_t opened_connections() const;
  std::size_t open_connections() const;
  bool same_pool(const DbPool& other) const { return m_impl == other.m_impl; }

  class Lease {
   public:
    Lease(Impl* impl, std::unique_ptr<sql::Connection> connection,
          std::chrono::steady_clock::time_point born);
    Lease(Lease&&) noexcept;
    Lease(const Lease&) = delete;
    ~Lease();
    sql::Connection& connection() { return *m_connection; }

   private:
    Impl* m_impl;
    std::unique_ptr<sql::Connection> m_connection;
    std::chrono::steady_clock::time_point m_born;
  };

  // Leases a connection, blocking the calling thread (never a runtime worker).
  static Lease lease_connection(Impl& impl);

 private:
  explicit DbPool(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
  std::shared_ptr<Impl> m_impl;
};

// quenza.db directly in the application data directory, which is created
// (with its parents, mode 0700) when missing. Throws Error with the file
// system's text.
std::filesystem::path db_path_in(const std::filesystem::path& data_dir);

// The database layer sits below the shell: it takes any handle that knows
// the data directory (the App) without depending on it.
template <class Handle>
std::filesystem::path db_path(const Handle& app) {
  return db_path_in(app.data_dir());
}

// Creates the database file with mode 0600 when it does not exist yet, since
// the settings table holds the user's provider keys. Failures are left to the
// database layer, which reports them when it opens the file.
void create_private_file(const std::filesystem::path& file);

// The process-wide pool, created by the first successful call under an
// asynchronous lock; a failed creation is not kept. Throws Error with the
// underlying text, no prefix.
Task<DbPool> get_pool_in(std::filesystem::path data_dir);

template <class Handle>
Task<DbPool> get_pool(const Handle& app) {
  return get_pool_in(app.data_dir());
}

}  // namespace quenza

#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <type_traits>

#include "db/sqlite.hpp"
#include "shell/runtime.hpp"

namespace quenza {

class App;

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
  };

  class Impl;

  // Opens the pool and its first connection; throws Error with the
  // database's own text on failure.
  static DbPool open(const std::filesystem::path& file, Options options);

  // Runs `f(connection)` on the blocking pool with a leased connection and
  // returns its result. The lease is given back when `f` ends; waiting longer
  // than the acquire time-out fails with
  // "pool timed out while waiting for an open connection".
  template <class F>
  auto with(F f) const -> Task<std::invoke_result_t<F&, sql::Connection&>> {
    auto impl = m_impl;
    co_return co_await run_blocking([impl, f = std::move(f)]() mutable {
      auto lease = lease_connection(*impl);
      return f(lease.connection());
    });
  }

  // Blocking form for code that already runs on the blocking pool.
  template <class F>
  auto with_blocking(F&& f) const -> std::invoke_result_t<F&, sql::Connection&> {
    auto lease = lease_connection(*m_impl);
    return f(lease.connection());
  }

  // Test introspection.
  std::size_t opened_connections() const;
  std::size_t open_connections() const;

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
  std::shared_ptr<Impl> m_impl;
};

// quenza.db directly in the application data directory, which is created
// (with its parents, mode 0700) when missing. Throws Error with the file
// system's text.
std::filesystem::path db_path(const App& app);

// The process-wide pool, created by the first successful call under an
// asynchronous lock; a failed creation is not kept. Throws Error with the
// underlying text, no prefix.
Task<DbPool> get_pool(App& app);

}  // namespace quenza

#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "db.hpp"

namespace quenza::cp {

// The service's database and a few open connections shared by the request
// threads: controlplane.db in its data directory, or a PostgreSQL server
// when given its URI. The organisation files stay in the data directory.
class Store {
 public:
  // Creates the folder (mode 0700) and the database, and runs the migrations.
  explicit Store(std::filesystem::path data_dir, std::string database_uri = {});
  ~Store();

  const std::filesystem::path& data_dir() const { return m_data_dir; }
  // The organisation's own folder: data_dir/orgs/<id>.
  std::filesystem::path org_dir(const std::string& org_id) const;

  // Runs `f(connection)` on a connection of its own.
  template <class F>
  auto read(F&& f) {
    Lease lease(*this);
    return f(*lease.connection);
  }
  // Runs `f(connection)` as one write transaction; writers queue.
  template <class F>
  auto write(F&& f) {
    Lease lease(*this);
    return lease.connection->write([&] { return f(*lease.connection); });
  }
  Dialect dialect() const { return m_dialect; }

 private:
  struct Lease {
    explicit Lease(Store& s);
    ~Lease();
    Store& store;
    std::unique_ptr<Db> connection;
  };
  std::unique_ptr<Db> open() const;

  std::filesystem::path m_data_dir;
  std::filesystem::path m_db_path;
  std::string m_database_uri;
  Dialect m_dialect = Dialect::sqlite;
  std::mutex m_mutex;
  std::vector<std::unique_ptr<Db>> m_idle;
};

// True when `e` is a UNIQUE or PRIMARY KEY violation.
bool is_unique_violation(const sql::SqlError& e);

}  // namespace quenza::cp

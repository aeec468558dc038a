// The embedded store: the SQLite wrapper of src/db behind the service's
// connection interface.

#include "db.hpp"

namespace quenza::cp {

namespace {

// Adapts one prepared sql::Statement to the QueryImpl interface. Apart from bind, the methods are
// plain forwards, so stepping and column access follow the rules of the wrapped statement.
class SqliteQuery final : public QueryImpl {
 public:
  explicit SqliteQuery(sql::Statement stmt) : m_stmt(std::move(stmt)) {}

  void bind(int index, SqlValue value) override {
    // The variant is unpacked to the bind overload for the type it holds. decltype(v) is a
    // reference here, so decay_t is needed before the comparison with std::string can match;
    // strings then go in as a view.
    std::visit([&](auto& v) {
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) m_stmt.bind(index, std::string_view(v));
      else m_stmt.bind(index, v);
    }, value);
  }
  bool step() override { return m_stmt.step(); }
  std::int64_t run() override { return m_stmt.run(); }
  bool is_null(int col) const override { return m_stmt.is_null(col); }
  std::optional<std::string> get_text(int col) const override { return m_stmt.get_text(col); }
  std::optional<std::int64_t> get_int(int col) const override { return m_stmt.get_int(col); }
  std::optional<double> get_double(int col) const override { return m_stmt.get_double(col); }

 private:
  sql::Statement m_stmt;
};

class SqliteDb final : public Db {
 public:
  explicit SqliteDb(sql::Connection connection) : m_connection(std::move(connection)) {}

  Dialect dialect() const override { return Dialect::sqlite; }
  Query prepare(std::string_view text) override {
    return Query(std::make_unique<SqliteQuery>(m_connection.prepare(text)));
  }
  void exec(std::string_view text) override { m_connection.exec(text); }
  // IMMEDIATE: two writers queue on the lock instead of failing on upgrade.
  void begin_write() override { m_connection.exec("BEGIN IMMEDIATE"); }

 private:
  sql::Connection m_connection;
};

}  // namespace

std::unique_ptr<Db> open_sqlite(const std::filesystem::path& path) {
  sql::OpenOptions options;
  // SQLite enforces foreign keys per connection, and by default not at all. Without this the
  // schema's ON DELETE CASCADE and SET NULL clauses would do nothing.
  options.foreign_keys = true;
  return std::make_unique<SqliteDb>(sql::Connection::open(path, options));
}

}  // namespace quenza::cp

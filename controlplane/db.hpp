#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "db/sqlite.hpp"

// The service's SQL connection, the same to the route handlers whether the
// database is the embedded SQLite file or a PostgreSQL server. Statements
// number their parameters "?1", "?2" … (or a bare "?"); failures are thrown as
// sql::SqlError with SQLite's extended result codes, so a unique violation
// reads the same from either database.
namespace quenza::cp {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// What a database gives a statement; Query adds the typed helpers.
class QueryImpl {
 public:
  virtual ~QueryImpl() = default;
  virtual void bind(int index, SqlValue value) = 0;
  // Advances to the next row; false when there is none.
  virtual bool step() = 0;
  // Runs the statement to its end; the number of changed rows.
  virtual std::int64_t run() = 0;
  virtual bool is_null(int col) const = 0;
  // TEXT values only (numbers give nullopt, as SQLite's typed readers do).
  virtual std::optional<std::string> get_text(int col) const = 0;
  // INTEGER values only.
  virtual std::optional<std::int64_t> get_int(int col) const = 0;
  virtual std::optional<double> get_double(int col) const = 0;
};

class Query {
 public:
  explicit Query(std::unique_ptr<QueryImpl> impl) : m_impl(std::move(impl)) {}

  Query& bind(int index, std::nullptr_t) { return put(index, nullptr); }
  Query& bind(int index, std::int64_t value) { return put(index, value); }
  Query& bind(int index, int value) { return put(index, static_cast<std::int64_t>(value)); }
  Query& bind(int index, double value) { return put(index, value); }
  Query& bind(int index, std::string_view value) { return put(index, std::string(value)); }
  Query& bind(int index, const char* value) { return put(index, std::string(value)); }
  Query& bind(int index, const std::string& value) { return put(index, value); }
  Query& bind(int index, const std::optional<std::string>& value) {
    return value ? put(index, *value) : put(index, nullptr);
  }
  Query& bind(int index, const std::optional<std::int64_t>& value) {
    return value ? put(index, *value) : put(index, nullptr);
  }
  template <class... A>
  Query& bind_all(A&&... values) {
    int index = 1;
    (bind(index++, std::forward<A>(values)), ...);
    return *this;
  }

  bool step() { return m_impl->step(); }
  std::int64_t run() { return m_impl->run(); }
  bool is_null(int col) const { return m_impl->is_null(col); }
  std::optional<std::string> get_text(int col) const { return m_impl->get_text(col); }
  std::optional<std::int64_t> get_int(int col) const { return m_impl->get_int(col); }
  std::optional<double> get_double(int col) const { return m_impl->get_double(col); }
  // The text, or `fallback` when NULL or not text.
  std::string text_or(int col, std::string fallback = {}) const {
    auto value = get_text(col);
    return value ? std::move(*value) : std::move(fallback);
  }

 private:
  Query& put(int index, SqlValue value) {
    m_impl->bind(index, std::move(value));
    return *this;
  }
  std::unique_ptr<QueryImpl> m_impl;
};

enum class Dialect { sqlite, postgres };

class Db {
 public:
  virtual ~Db() = default;
  virtual Dialect dialect() const = 0;
  virtual Query prepare(std::string_view sql) = 0;
  // Runs one or more statements without parameters.
  virtual void exec(std::string_view sql) = 0;
  // Opens a write transaction that queues behind every other writer, so a
  // read-then-write inside it sees no concurrent change.
  virtual void begin_write() = 0;
  // False once the connection is lost; such a one is not reused.
  virtual bool usable() const { return true; }

  // Runs `f` as one write transaction; rolls back and rethrows when it throws.
  template <class F>
  auto write(F&& f) -> decltype(f()) {
    begin_write();
    try {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        exec("COMMIT");
      } else {
        auto result = f();
        exec("COMMIT");
        return result;
      }
    } catch (...) {
      try {
        exec("ROLLBACK");
      } catch (...) {
        // The first failure is rethrown below; a failed ROLLBACK adds nothing to it.
      }
      throw;
    }
  }
};

// The SQLite file at `path` (created when missing, foreign keys on).
std::unique_ptr<Db> open_sqlite(const std::filesystem::path& path);
// A PostgreSQL server by its connection URI ("postgresql://…").
std::unique_ptr<Db> open_postgres(const std::string& uri);
// True for "postgresql://…" and "postgres://…".
bool is_postgres_uri(std::string_view text);
// `sql` with its "?N" and "?" parameters written as PostgreSQL's "$N";
// quoted text and comments are left alone.
std::string postgres_placeholders(std::string_view sql);

}  // namespace quenza::cp

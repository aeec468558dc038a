#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quenza::sql {

// A database failure. Its text is the display text the commands pass on:
// "error returned from database: (code: <n>) <message>".
class SqlError : public Error {
 public:
  SqlError(int code, const std::string& message);
  int code() const { return m_code; }

 private:
  int m_code;
};

// What the database layer says when a read that must return a row does not.
inline constexpr const char* kNoRowText =
    "no rows returned by a query that expected to return at least one row";

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in SQL text ("?1").
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind(int index, const std::optional<std::int64_t>& value);
  Statement& bind_blob(int index, const void* data, std::size_t size);

  template <class... A>
  Statement& bind_all(A&&... values) {
    int index = 1;
    (bind(index++, std::forward<A>(values)), ...);
    return *this;
  }

  // Advances to the next row; false when the statement is done.
  bool step();
  // Runs the statement to its end; returns the number of changed rows.
  std::int64_t run();
  void reset();

  int column_count() const;
  std::string column_name(int col) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int type(int col) const;
  bool is_null(int col) const;
  // Typed readers: the value when the stored type fits, else nullopt.
  // get_text accepts TEXT (and BLOB bytes); get_int only INTEGER; get_double
  // INTEGER or FLOAT.
  std::optional<std::string> get_text(int col) const;
  std::optional<std::int64_t> get_int(int col) const;
  std::optional<double> get_double(int col) const;
  std::vector<unsigned char> get_blob(int col) const;
  // Convenience: the text, or `fallback` when NULL or not text.
  std::string text_or(int col, std::string fallback = {}) const;

  // By-name readers for rows of "SELECT *" and the like. The index of the
  // column of that name, or -1.
  int column_index(std::string_view name) const;
  // The text of the named column; throws Error naming the column when it is
  // missing ("no column named `title`") or holds no text ("column `title`
  // holds NULL, not text").
  std::string text_named(std::string_view name) const;
  // The text, or nullopt when the column is missing, NULL or not text.
  std::optional<std::string> opt_text_named(std::string_view name) const;
  // The integer, or nullopt when the column is missing or not an INTEGER.
  std::optional<std::int64_t> opt_int_named(std::string_view name) const;

  bool readonly() const;
  sqlite3_stmt* handle() const { return m_stmt; }

 private:
  [[noreturn]] void fail(int rc) const;
  sqlite3* m_db;
  sqlite3_stmt* m_stmt;
};

struct OpenOptions {
  bool create = true;
  bool read_only = false;
  int busy_timeout_ms = 15000;
  bool foreign_keys = true;
};

class Connection {
 public:
  static Connection open(const std::filesystem::path& path, const OpenOptions& options = {});

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  Statement prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  sqlite3* handle() const { return m_db; }
  // What the database may have become since this connection last looked:
  // equal stamps of one connection mean that no row changed, neither
  // through it nor through any other connection's commit. Statements that
  // changed rows and were rolled back still move it.
  struct ChangeStamp {
    std::uint64_t connection = 0;  // unique per opened connection
    std::int64_t own_changes = 0;
    std::int64_t others_commits = 0;
    bool operator==(const ChangeStamp&) const = default;
  };
  ChangeStamp change_stamp();

  // Runs `f` inside BEGIN (or BEGIN IMMEDIATE) ... COMMIT; rolls back and
  // rethrows when `f` throws.
  template <class F>
  auto transaction(F&& f, bool immediate = false) -> decltype(f()) {
    exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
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
      roll_back();
      throw;
    }
  }

 private:
  // Ends the open transaction without a word: the failure that led here is
  // the one the caller sees, and a failed ROLLBACK adds nothing to it.
  void roll_back() noexcept;

  explicit Connection(sqlite3* db);
  sqlite3* m_db = nullptr;
  std::uint64_t m_serial = 0;
};

}  // namespace quenza::sql

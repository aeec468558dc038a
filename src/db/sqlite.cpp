/*
 * Wraps the SQLite C API in two owning types. A Connection holds the database handle and prepares
 * Statements, which borrow that handle to read error text and change counts. Callers bind values,
 * step through rows and read columns by index or name. SQLite failures are mostly turned into
 * SqlError, while a value of an unexpected type usually comes back as nullopt.
 */
#include "db/sqlite.hpp"

#include <atomic>

#include <fmt/format.h>
#include <sqlite3.h>

namespace quenza::sql {

SqlError::SqlError(int code, const std::string& message)
    : Error(fmt::format("error returned from database: (code: {}) {}", code, message)),
      m_code(code) {}

Statement::Statement(Statement&& other) noexcept : m_db(other.m_db), m_stmt(other.m_stmt) {
  // Leaves the source empty, so that only one of the two destructors finalizes the statement.
  other.m_stmt = nullptr;
}

Statement::~Statement() {
  if (m_stmt) sqlite3_finalize(m_stmt);
}

void Statement::fail(int rc) const {
  // The extended code tells more than the primary one; rc stands in when the handle has no error
  // recorded.
  throw SqlError(sqlite3_extended_errcode(m_db) ? sqlite3_extended_errcode(m_db) : rc,
                 sqlite3_errmsg(m_db));
}

Statement& Statement::bind(int index, std::nullptr_t) {
  if (int rc = sqlite3_bind_null(m_stmt, index); rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(m_stmt, index, value); rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (int rc = sqlite3_bind_double(m_stmt, index, value); rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before the
  // statement is stepped. A view whose data pointer is null binds NULL, not empty text.
  int rc = sqlite3_bind_text64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, nullptr);
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind(index, nullptr);
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
  if (int rc = sqlite3_bind_blob64(m_stmt, index, data, size, SQLITE_TRANSIENT); rc != SQLITE_OK)
    fail(rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(rc);
}

std::int64_t Statement::run() {
  while (step()) {
  }
  // SQLite keeps this count per connection, for its latest INSERT, UPDATE or DELETE, so it is
  // meaningful only when this statement was one of those.
  return sqlite3_changes64(m_db);
}

void Statement::reset() {
  sqlite3_reset(m_stmt);
  // sqlite3_reset alone keeps the old values; once cleared, a parameter that is not bound again
  // reads as NULL.
  sqlite3_clear_bindings(m_stmt);
}

int Statement::column_count() const { return sqlite3_column_count(m_stmt); }

std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(m_stmt, col);
  return name ? name : "";
}

int Statement::type(int col) const { return sqlite3_column_type(m_stmt, col); }

bool Statement::is_null(int col) const { return type(col) == SQLITE_NULL; }

std::optional<std::string> Statement::get_text(int col) const {
  // The type is checked before any read, so SQLite never converts: an INTEGER 42 yields nullopt,
  // not "42".
  int t = type(col);
  if (t != SQLITE_TEXT && t != SQLITE_BLOB) return std::nullopt;
  const void* data = t == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(m_stmt, col))
                                      : sqlite3_column_blob(m_stmt, col);
  // The size is asked for after the pointer, since fetching the text may convert its encoding and
  // change the length.
  int size = sqlite3_column_bytes(m_stmt, col);
  // A zero-length BLOB comes back as a null pointer; it is a present but empty value, not nullopt.
  if (!data) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::optional<std::int64_t> Statement::get_int(int col) const {
  if (type(col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(m_stmt, col);
}

std::optional<double> Statement::get_double(int col) const {
  int t = type(col);
  if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) return std::nullopt;
  return sqlite3_column_double(m_stmt, col);
}

std::vector<unsigned char> Statement::get_blob(int col) const {
  const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(m_stmt, col));
  int size = sqlite3_column_bytes(m_stmt, col);
  // NULL and an empty BLOB both end up as an empty vector; is_null tells them apart.
  if (!data || size <= 0) return {};
  return std::vector<unsigned char>(data, data + size);
}

std::string Statement::text_or(int col, std::string fallback) const {
  auto value = get_text(col);
  return value ? std::move(*value) : std::move(fallback);
}

int Statement::column_index(std::string_view name) const {
  // Compares exactly, case included; when a join yields two columns of one name, the first wins.
  for (int i = 0; i < column_count(); ++i)
    if (column_name(i) == name) return i;
  return -1;
}

std::string Statement::text_named(std::string_view name) const {
  int i = column_index(name);
  if (i < 0) throw Error(fmt::format("no column named `{}`", name));
  if (auto v = get_text(i)) return std::move(*v);
  // Indexed by SQLite's type codes, which run from 1 to 5: a NULL column has type 5 and prints
  // "NULL". Slot 0 is only a filler.
  static constexpr const char* kTypes[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
  int t = type(i);
  throw Error(fmt::format("column `{}` holds {}, not text", name, t >= 1 && t <= 5 ? kTypes[t] : "?"));
}

std::optional<std::string> Statement::opt_text_named(std::string_view name) const {
  int i = column_index(name);
  return i < 0 ? std::nullopt : get_text(i);
}

std::optional<std::int64_t> Statement::opt_int_named(std::string_view name) const {
  int i = column_index(name);
  return i < 0 ? std::nullopt : get_int(i);
}

bool Statement::readonly() const { return sqlite3_stmt_readonly(m_stmt) != 0; }

Connection Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  sqlite3* db = nullptr;
  // Without SQLite's own mutex, a connection must not be used by two threads at once.
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= options.read_only ? SQLITE_OPEN_READONLY
                             : (SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0));
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the error and must be closed; text
    // and code are copied out first.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw SqlError(code, message);
  }
  sqlite3_extended_result_codes(db, 1);
  Connection connection(db);
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  if (options.foreign_keys) connection.exec("PRAGMA foreign_keys = ON");
  return connection;
}

namespace {
// Atomic because connections may be opened on several threads. The first serial is 1, so a default
// ChangeStamp matches no connection.
std::atomic<std::uint64_t> g_connections{0};
}

Connection::Connection(sqlite3* db) : m_db(db), m_serial(++g_connections) {}

Connection::Connection(Connection&& other) noexcept : m_db(other.m_db), m_serial(other.m_serial) {
  other.m_db = nullptr;
}

Connection::ChangeStamp Connection::change_stamp() {
  ChangeStamp stamp;
  stamp.connection = m_serial;
  // The two counters complement each other: total_changes sees only rows changed through this
  // connection, data_version moves only when another connection commits.
  stamp.own_changes = sqlite3_total_changes64(m_db);
  auto st = prepare("PRAGMA data_version");
  stamp.others_commits = st.step() ? st.get_int(0).value_or(0) : 0;
  return stamp;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // If statements are still unfinalized, sqlite3_close_v2 puts off the real close until the last
    // one is gone.
    if (m_db) sqlite3_close_v2(m_db);
    m_db = other.m_db;
    m_serial = other.m_serial;
    other.m_db = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (m_db) sqlite3_close_v2(m_db);
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Compiles only the first statement in the text; exec is the one that runs several.
  int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw SqlError(sqlite3_extended_errcode(m_db), sqlite3_errmsg(m_db));
  return Statement(m_db, stmt);
}

void Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string msg = message ? message : sqlite3_errmsg(m_db);
    sqlite3_free(message);
    throw SqlError(sqlite3_extended_errcode(m_db), msg);
  }
}

// The result is ignored: after some errors SQLite has already rolled back by itself, and ROLLBACK
// then fails for want of a transaction.
void Connection::roll_back() noexcept { sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr); }

std::int64_t Connection::changes() const { return sqlite3_changes64(m_db); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(m_db); }

}  // namespace quenza::sql

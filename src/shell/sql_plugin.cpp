#include "shell/sql_plugin.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include "db/migrations.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"

namespace quenza {

void SqlPlugin::start(App& app) {
  auto file = db_path(app);
  create_private_file(file);
  {
    sql::OpenOptions options;
    auto connection = sql::Connection::open(file, options);
    // A fresh file's migrations are many commits: through the write-ahead
    // log with normal syncing (the mode the pool keeps the file in) they do
    // not each wait for the disk.
    // Set before the first table exists, the vacuum mode needs no VACUUM
    // (which the pool runs on a file made without it). Only then: on a file
    // that has pages the statement still rewrites the header, a commit and
    // its syncs at every start.
    best_effort("Making the database's free pages returnable", [&] {
      auto pages = connection.prepare("PRAGMA page_count");
      if (pages.step() && pages.get_int(0).value_or(0) == 0) connection.exec("PRAGMA auto_vacuum = INCREMENTAL");
    });
    best_effort("Switching the database to write-ahead logging", [&] {
      connection.exec("PRAGMA journal_mode = WAL");
      connection.exec("PRAGMA synchronous = NORMAL");
    });
    apply_migrations(connection);
  }
  DbPool::Options options;
  options.read_only = true;
  m_pool = DbPool::open(file, options);
}

namespace {

void check_database(const std::string& db_name) {
  if (db_name != SqlPlugin::kDatabase)
    throw Error(fmt::format("database {} is not available", db_name));
}

void bind_param(sql::Statement& stmt, int index, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      stmt.bind(index, nullptr);
      break;
    case Json::value_t::boolean:
      stmt.bind(index, static_cast<std::int64_t>(value.get<bool>() ? 1 : 0));
      break;
    case Json::value_t::number_integer:
      stmt.bind(index, value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      stmt.bind(index, static_cast<std::int64_t>(value.get<std::uint64_t>()));
      break;
    case Json::value_t::number_float:
      stmt.bind(index, value.get<double>());
      break;
    case Json::value_t::string:
      stmt.bind(index, value.get_ref<const std::string&>());
      break;
    default:
      stmt.bind(index, dump_json(value));
      break;
  }
}

Json column_value(const sql::Statement& stmt, int col) {
  switch (stmt.type(col)) {
    case SQLITE_INTEGER:
      return *stmt.get_int(col);
    case SQLITE_FLOAT:
      return *stmt.get_double(col);
    case SQLITE_TEXT:
      return *stmt.get_text(col);
    case SQLITE_BLOB: {
      Json bytes = Json::array();
      for (unsigned char b : stmt.get_blob(col)) bytes.push_back(b);
      return bytes;
    }
    default:
      return nullptr;
  }
}

}  // namespace

namespace {

// What the page's statements may call: plain functions of values, no
// function that reaches files, extensions, the tokenizer table or that
// makes values of a size the caller chooses (zeroblob, randomblob, printf
// widths are bounded by the length limit).
constexpr std::string_view kPlainFunctions[] = {
    "abs",        "avg",      "char",        "coalesce",       "count",     "date",
    "datetime",   "glob",     "group_concat", "hex",           "ifnull",    "iif",
    "instr",      "json",     "json_array",  "json_array_length", "json_extract", "json_object",
    "json_type",  "json_valid", "julianday", "length",         "like",      "lower",
    "ltrim",      "max",      "min",         "nullif",         "printf",    "format",
    "quote",      "replace",  "round",       "rtrim",          "sign",      "strftime",
    "substr",     "substring", "sum",        "time",           "total",     "trim",
    "typeof",     "unicode",  "unixepoch",   "upper",
};

constexpr auto kSelectDeadline = std::chrono::seconds(5);
constexpr int kValueLimit = 16 * 1024 * 1024;
constexpr std::size_t kRowLimit = 10'000;
constexpr std::size_t kReplyLimit = 32u * 1024 * 1024;

constexpr const char* kReadOnly = "only read-only statements are allowed";
constexpr const char* kOnlyTables = "only reads of quenza.db's tables and plain functions are allowed";

struct Guard {
  int denied = 0;  // the first action the authorizer refused
  std::chrono::steady_clock::time_point deadline;
};

// For SQLITE_FUNCTION the function's name is the second text (the first is
// null); for SQLITE_READ the first two are the table and the column.
int authorize(void* data, int action, const char*, const char* b, const char* db, const char*) {
  auto* guard = static_cast<Guard*>(data);
  bool ok = false;
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      ok = true;
      break;
    case SQLITE_READ:
      // count(*) reports a read of the whole table with an empty column and
      // no database name; attaching is refused, so it is a table of main or
      // a CTE.
      ok = db ? std::string_view(db) == "main" : (b && !*b);
      break;
    case SQLITE_FUNCTION:
      ok = b && std::find(std::begin(kPlainFunctions), std::end(kPlainFunctions),
                          std::string_view(b)) != std::end(kPlainFunctions);
      break;
    default:
      break;
  }
  if (!ok && !guard->denied) guard->denied = action;
  return ok ? SQLITE_OK : SQLITE_DENY;
}

int past_deadline(void* data) {
  return std::chrono::steady_clock::now() > static_cast<Guard*>(data)->deadline ? 1 : 0;
}

// Holds the page's rules on a connection of the plug-in's pool for one
// statement, and leaves the connection as it was found: no handler of a
// finished call, no transaction left open.
class LockedDown {
 public:
  explicit LockedDown(sql::Connection& connection) : m_db(connection.handle()) {
    m_guard.deadline = std::chrono::steady_clock::now() + kSelectDeadline;
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_limit(m_db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(m_db, SQLITE_LIMIT_LENGTH, kValueLimit);
    sqlite3_set_authorizer(m_db, authorize, &m_guard);
    sqlite3_progress_handler(m_db, 1000, past_deadline, &m_guard);
  }
  ~LockedDown() {
    sqlite3_set_authorizer(m_db, nullptr, nullptr);
    sqlite3_progress_handler(m_db, 0, nullptr, nullptr);
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  LockedDown(const LockedDown&) = delete;

  // The one statement of `text`; refuses a second one and anything the
  // authorizer denied.
  sql::Statement prepare(const std::string& text) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(m_db, text.c_str(), static_cast<int>(text.size()), &stmt, &tail);
    if (rc != SQLITE_OK) throw_failure(rc);
    sql::Statement statement(m_db, stmt);
    if (!stmt) throw Error("the statement is empty");
    sqlite3_stmt* next = nullptr;
    int left = static_cast<int>(text.c_str() + text.size() - tail);
    rc = sqlite3_prepare_v2(m_db, tail, left, &next, nullptr);
    sqlite3_finalize(next);
    if (rc != SQLITE_OK || next) throw Error("only one statement is allowed");
    return statement;
  }

  [[noreturn]] void throw_failure(int rc) const {
    // A refused function fails the statement with SQLITE_ERROR, not
    // SQLITE_AUTH: what the authorizer denied decides the text.
    if (rc == SQLITE_AUTH || m_guard.denied) {
      bool reach = m_guard.denied == SQLITE_FUNCTION || m_guard.denied == SQLITE_READ ||
                   m_guard.denied == SQLITE_ATTACH || m_guard.denied == SQLITE_DETACH;
      throw Error(reach ? kOnlyTables : kReadOnly);
    }
    if (rc == SQLITE_INTERRUPT) throw Error("the statement ran longer than 5 seconds");
    if (rc == SQLITE_TOOBIG) throw Error("a value of the statement is larger than 16 MiB");
    throw sql::SqlError(sqlite3_extended_errcode(m_db), sqlite3_errmsg(m_db));
  }

 private:
  sqlite3* m_db;
  Guard m_guard;
};

}  // namespace

Json select_rows(sql::Connection& connection, const std::string& statement, const Json& params) {
  LockedDown locked(connection);
  auto stmt = locked.prepare(statement);
  // The authorizer has refused every write already; this check stays as
  // the second line.
  if (!stmt.readonly()) throw Error(kReadOnly);
  if (params.is_array()) {
    int index = 1;
    for (const Json& value : params) bind_param(stmt, index++, value);
  }
  Json rows = Json::array();
  std::size_t reply_bytes = 0;
  for (;;) {
    int rc = sqlite3_step(stmt.handle());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) locked.throw_failure(rc);
    if (rows.size() == kRowLimit)
      throw Error(fmt::format("the statement returned more than {} rows", kRowLimit));
    Json row = Json::object();
    for (int col = 0; col < stmt.column_count(); ++col) {
      // Blobs go out as arrays of numbers: up to four characters a byte.
      int type = stmt.type(col);
      std::size_t size = static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), col));
      reply_bytes += 16 + (type == SQLITE_BLOB ? 4 * size : size);
      if (reply_bytes > kReplyLimit) throw Error("the statement's answer is larger than 32 MiB");
      row[stmt.column_name(col)] = column_value(stmt, col);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string SqlPlugin::load(const std::string& db_name) const {
  check_database(db_name);
  if (!m_pool) throw Error(fmt::format("database {} is not available", db_name));
  return db_name;
}

Task<Json> SqlPlugin::select(const std::string& db_name, std::string statement,
                             Json params) const {
  check_database(db_name);
  if (!m_pool) throw Error(fmt::format("database {} is not available", db_name));
  DbPool pool = *m_pool;
  auto read = [statement = std::move(statement), params = std::move(params)](sql::Connection& c) {
    return select_rows(c, statement, params);
  };
  co_return co_await pool.with(std::move(read));
}

bool SqlPlugin::close(const std::string& db_name) const {
  check_database(db_name);
  return true;
}

}  // namespace quenza

#include "shell/sql_plugin.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "db/migrations.hpp"
#include "shell/app.hpp"

namespace quenza {

void SqlPlugin::start(App& app) {
  auto file = db_path(app);
  create_private_file(file);
  {
    sql::OpenOptions options;
    auto connection = sql::Connection::open(file, options);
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

Json select_rows(sql::Connection& connection, const std::string& statement, const Json& params) {
  auto stmt = connection.prepare(statement);
  // The connection is read-only as well; this check gives the page a clear
  // answer before anything runs.
  if (!stmt.readonly()) throw Error("only read-only statements are allowed");
  if (params.is_array()) {
    int index = 1;
    for (const Json& value : params) bind_param(stmt, index++, value);
  }
  Json rows = Json::array();
  while (stmt.step()) {
    Json row = Json::object();
    for (int col = 0; col < stmt.column_count(); ++col)
      row[stmt.column_name(col)] = column_value(stmt, col);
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

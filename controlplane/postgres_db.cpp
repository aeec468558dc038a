// The team store: a PostgreSQL server through libpq, behind the same
// connection interface as the SQLite file.
#include <charconv>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include "db.hpp"
#include "util/text.hpp"

namespace quenza::cp {

namespace {

// Type ids of PostgreSQL's built-in types (pg_type.oid).
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;

// Every write transaction takes this lock first, so writers queue as they
// do on the SQLite file and a message's sequence number is committed in
// the order it was given.
constexpr std::int64_t kWriteLockKey = 0x51'75'65'6e'7a'61;  // "Quenza"

// The SQLite extended code matching a PostgreSQL error class, so callers
// test one set of codes.
int sqlite_code_for(const char* sqlstate) {
  // A missing SQLSTATE becomes an empty string and ends as the general SQLITE_ERROR.
  std::string_view s = sqlstate ? sqlstate : "";
  if (s == "23505") return SQLITE_CONSTRAINT_UNIQUE;
  if (s == "23503") return SQLITE_CONSTRAINT_FOREIGNKEY;
  if (s == "23502") return SQLITE_CONSTRAINT_NOTNULL;
  if (s == "23514") return SQLITE_CONSTRAINT_CHECK;
  // Must follow the exact codes above: 23505 has to give the unique code that accept_invite's
  // duplicate check depends on, not this general one.
  if (s.starts_with("23")) return SQLITE_CONSTRAINT;
  if (s.starts_with("08")) return SQLITE_IOERR;
  return SQLITE_ERROR;
}

// Takes a null as empty text, and drops the newline that libpq puts at the end of its messages.
std::string trimmed(const char* text) { return std::string(text::trim(text ? text : "")); }

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Throws unless `r` is a finished command or a set of rows.
Result checked(PGconn* conn, PGresult* raw) {
  // Takes ownership at once, so the result is cleared on each path that throws.
  Result r(raw);
  // Without a result there is no SQLSTATE to ask for, so the connection's own message is used.
  if (!r) throw sql::SqlError(SQLITE_IOERR, trimmed(PQerrorMessage(conn)));
  auto status = PQresultStatus(r.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
  const char* primary = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
  // The message fields point into the result, so their text is copied into the error before the
  // result is freed.
  throw sql::SqlError(sqlite_code_for(PQresultErrorField(r.get(), PG_DIAG_SQLSTATE)),
                      primary ? trimmed(primary) : trimmed(PQerrorMessage(conn)));
}

bool is_integer_type(Oid t) { return t == kInt8Oid || t == kInt4Oid || t == kInt2Oid; }
bool is_number_type(Oid t) {
  // Booleans count as numbers here, so a flag reads as 0 or 1 through get_int and as nothing
  // through get_text.
  return is_integer_type(t) || t == kFloat4Oid || t == kFloat8Oid || t == kNumericOid || t == kBoolOid;
}

// One statement with its parameters. Nothing is sent until the first step or run; the whole result
// is then kept and step walks through it. Values must be bound before that, since a later bind
// does not run the statement again. The connection is borrowed and must outlive the query.
class PostgresQuery final : public QueryImpl {
 public:
  PostgresQuery(PGconn* conn, std::string sql) : m_conn(conn), m_sql(std::move(sql)) {}

  void bind(int index, SqlValue value) override {
    if (index < 1) throw sql::SqlError(SQLITE_RANGE, "column index out of range");
    auto i = static_cast<std::size_t>(index - 1);
    // Parameters count from 1 and may come in any order. Binding number 3 first makes room for
    // three, and the two skipped ones are sent as null unless they are bound later.
    if (m_values.size() <= i) {
      m_values.resize(i + 1);
      m_types.resize(i + 1, 0);
    }
    std::visit([&](auto& v) {
      using T = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<T, std::nullptr_t>) {
        m_values[i].reset();
        m_types[i] = 0;
      } else if constexpr (std::is_same_v<T, std::int64_t>) {
        m_values[i] = std::to_string(v);
        m_types[i] = kInt8Oid;
      } else if constexpr (std::is_same_v<T, double>) {
        // Writes the shortest text that reads back as the same double, so no precision is lost on
        // the way.
        m_values[i] = fmt::format("{}", v);
        m_types[i] = kFloat8Oid;
      } else {
        // libpq takes C strings: a NUL would silently cut the text short.
        if (v.find('\0') != std::string::npos)
          throw sql::SqlError(SQLITE_MISMATCH, "a text holding a NUL byte cannot be stored");
        // Untyped: the server reads the text as the type its place needs.
        m_values[i] = std::move(v);
        m_types[i] = 0;
      }
    }, value);
  }

  bool step() override {
    execute();
    // The row starts at -1, so the first call moves to row 0. With two rows the calls give true,
    // true, false.
    return ++m_row < PQntuples(m_result.get());
  }

  std::int64_t run() override {
    execute();
    const char* tuples = PQcmdTuples(m_result.get());
    // The count is an empty string for commands that have none, which gives 0.
    return tuples && *tuples ? std::strtoll(tuples, nullptr, 10) : 0;
  }

  // Also true before the first step, after the last row and for a column out of range, so the
  // getters below return nothing there.
  bool is_null(int col) const override { return !has_row(col) || PQgetisnull(m_result.get(), m_row, col); }

  std::optional<std::string> get_text(int col) const override {
    // A number column gives no text, so callers must read it through get_int or get_double.
    if (is_null(col) || is_number_type(PQftype(m_result.get(), col))) return std::nullopt;
    return std::string(PQgetvalue(m_result.get(), m_row, col),
                       static_cast<std::size_t>(PQgetlength(m_result.get(), m_row, col)));
  }

  std::optional<std::int64_t> get_int(int col) const override {
    if (is_null(col)) return std::nullopt;
    Oid type = PQftype(m_result.get(), col);
    std::string_view text = PQgetvalue(m_result.get(), m_row, col);
    if (type == kBoolOid) return text == "t" ? 1 : 0;
    // Sums of integers come back as numeric; a whole one reads as an integer.
    if (!is_integer_type(type) && type != kNumericOid) return std::nullopt;
    std::int64_t n = 0;
    // The whole text must be a number that fits: a numeric "12" gives 12, while "12.50" stops at
    // the point and gives nothing, as does a value beyond 64 bits.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
  }

  std::optional<double> get_double(int col) const override {
    if (is_null(col) || !is_number_type(PQftype(m_result.get(), col))) return std::nullopt;
    // A boolean arrives as "t" or "f", which strtod would read as 0 in both cases.
    if (PQftype(m_result.get(), col) == kBoolOid) return get_int(col).value_or(0);
    return std::strtod(PQgetvalue(m_result.get(), m_row, col), nullptr);
  }

 private:
  bool has_row(int col) const {
    return m_result && m_row >= 0 && m_row < PQntuples(m_result.get()) && col >= 0 &&
           col < PQnfields(m_result.get());
  }

  void execute() {
    // The result is kept, so repeated steps do not send the statement again. If it fails, nothing
    // is kept and the error goes to the caller.
    if (m_result) return;
    std::vector<const char*> values;
    values.reserve(m_values.size());
    // The pointers borrow from m_values, which stays unchanged during the call; a null pointer
    // stands for an SQL null.
    for (const auto& v : m_values) values.push_back(v ? v->c_str() : nullptr);
    // The last 0 asks for results as text, which is the form the getters parse.
    m_result = checked(m_conn, PQexecParams(m_conn, m_sql.c_str(), static_cast<int>(values.size()),
                                            m_types.data(), values.data(), nullptr, nullptr, 0));
  }

  PGconn* m_conn;
  std::string m_sql;
  std::vector<std::optional<std::string>> m_values;
  // Runs parallel to m_values; 0 leaves the type for the server to work out.
  std::vector<Oid> m_types;
  Result m_result;
  int m_row = -1;
};

// Owns the connection and closes it when destroyed, so its queries must be gone by then.
class PostgresDb final : public Db {
 public:
  explicit PostgresDb(PGconn* conn) : m_conn(conn) {}
  ~PostgresDb() override { PQfinish(m_conn); }

  Dialect dialect() const override { return Dialect::postgres; }
  Query prepare(std::string_view text) override {
    // Sends nothing yet, so a mistake in the SQL shows up at the first step or run.
    return Query(std::make_unique<PostgresQuery>(m_conn, postgres_placeholders(text)));
  }
  void exec(std::string_view text) override {
    // PQexec needs a string that ends in NUL, which a view does not promise.
    std::string statement(text);
    checked(m_conn, PQexec(m_conn, statement.c_str()));
  }
  void begin_write() override {
    // The lock belongs to the transaction, so a commit or a rollback releases it without a
    // separate call.
    exec(fmt::format("BEGIN; SELECT pg_advisory_xact_lock({})", kWriteLockKey));
  }
  bool usable() const override {
    // A connection still inside a transaction, even a failed one, does not count as usable.
    return PQstatus(m_conn) == CONNECTION_OK && PQtransactionStatus(m_conn) == PQTRANS_IDLE;
  }

 private:
  PGconn* m_conn;
};

void ignore_notice(void*, const char*) {}

}  // namespace

bool is_postgres_uri(std::string_view text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

// Turns SQLite's ?N and bare ? into PostgreSQL's $N, leaving quoted text and line comments alone.
// A bare ? takes the number after the highest so far: "a = ?2 AND b = ?" becomes "a = $2 AND b =
// $3".
std::string postgres_placeholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  int highest = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // Quoted text or name, with doubled quotes inside, copied unchanged.
      std::size_t end = i + 1;
      while (end < sql.size()) {
        if (sql[end] == c) {
          // A doubled quote stands for one quote inside the text, so the search goes on past both.
          if (end + 1 < sql.size() && sql[end + 1] == c) {
            end += 2;
            continue;
          }
          break;
        }
        ++end;
      }
      out.append(sql.substr(i, end - i + 1));
      i = end;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      std::size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size();
      out.append(sql.substr(i, end - i));
      // Stops just before the newline, which the next turn copies like any other character.
      i = end - 1;
    } else if (c == '?') {
      std::size_t digits = i + 1;
      while (digits < sql.size() && sql[digits] >= '0' && sql[digits] <= '9') ++digits;
      int n = 0;
      if (digits > i + 1) {
        std::from_chars(sql.data() + i + 1, sql.data() + digits, n);
      } else {
        n = highest + 1;
      }
      highest = std::max(highest, n);
      out += '$';
      out += std::to_string(n);
      i = digits - 1;
    } else {
      out += c;
    }
  }
  return out;
}

std::unique_ptr<Db> open_postgres(const std::string& uri) {
  PGconn* conn = PQconnectdb(uri.c_str());
  if (!conn) throw Error("Cannot connect to the database: out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    // Copied before PQfinish, which frees the message. libpq hands back a connection object even
    // when connecting failed, and it has to be finished too.
    std::string why = trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    throw Error("Cannot connect to the database: " + why);
  }
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  if (PQsetClientEncoding(conn, "UTF8") != 0) {
    PQfinish(conn);
    throw Error("Cannot connect to the database: the server does not take UTF-8");
  }
  // From here the PostgresDb owns the connection; on the failures above it was finished by hand.
  return std::make_unique<PostgresDb>(conn);
}

}  // namespace quenza::cp

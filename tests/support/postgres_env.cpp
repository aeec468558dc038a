/*
 * Finds or starts a PostgreSQL server for the tests and runs SQL on it through libpq. The server's
 * address comes from a one-line file named uri, either in the folder given by the environment or
 * in a temporary folder of this process's own server. It is looked up once per process, and test
 * databases are then addressed by swapping the database name in that URI.
 */
#include "support/postgres_env.hpp"
#include "support/test_paths.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <libpq-fe.h>

#include "support/process_run.hpp"
#include "support/temp_env.hpp"
#include "util/text.hpp"

namespace quenza::testing {

namespace {

// Gives an empty string when the file is missing or its first line is blank; callers take that as
// no server.
std::string read_uri(const std::filesystem::path& dir) {
  std::ifstream in(dir / "uri");
  std::string line;
  std::getline(in, line);
  return std::string(text::trim(line));
}

// A server of this process's own, for a test binary started without CTest.
class OwnServer {
 public:
  OwnServer() {
    auto r = run_process(script(), {"start", m_dir.path().string()});
    if (r.status != 0) throw std::runtime_error("private-postgres start failed: " + r.out + r.err);
    m_uri = read_uri(m_dir.path());
  }
  ~OwnServer() { run_process(script(), {"stop", m_dir.path().string()}); }
  const std::string& uri() const { return m_uri; }

 private:
  static std::string script() { return std::string(QUENZA_SOURCE_DIR) + "/tests/support/private-postgres"; }
  TempDir m_dir;
  std::string m_uri;
};

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};

std::unique_ptr<PGconn, ConnDeleter> connect(const std::string& uri) {
  std::unique_ptr<PGconn, ConnDeleter> conn(PQconnectdb(uri.c_str()));
  // libpq returns a connection object even when connecting fails; the deleter still frees it after
  // the message has been copied into the exception.
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK)
    throw std::runtime_error("cannot connect to " + uri + ": " + PQerrorMessage(conn.get()));
  return conn;
}

}  // namespace

bool testing_postgres_store() {
  const char* store = std::getenv("QUENZA_CP_TEST_STORE");
  return store && std::string_view(store) == "postgres";
}

std::optional<std::string> test_postgres_uri() {
  static std::once_flag once;
  static std::optional<std::string> uri;
  // Being static, the server is stopped by its destructor when the process exits normally.
  static std::unique_ptr<OwnServer> own;
  // If starting the server throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    if (const char* dir = std::getenv("QUENZA_TEST_POSTGRES_DIR"); dir && *dir) {
      std::string found = read_uri(dir);
      if (!found.empty()) uri = found;
      return;
    }
    own = std::make_unique<OwnServer>();
    if (!own->uri().empty()) uri = own->uri();
  });
  return uri;
}

std::string test_postgres_database(const std::string& name) {
  auto server = test_postgres_uri();
  if (!server) throw std::runtime_error("no PostgreSQL server for the tests");
  auto conn = connect(*server);
  // The name is made by the tests from hex digits only.
  std::string create = "CREATE DATABASE " + name;
  PGresult* r = PQexec(conn.get(), create.c_str());
  // The error field is null on success, and its text is copied because PQclear frees it.
  std::string state = PQresultErrorField(r, PG_DIAG_SQLSTATE) ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : "";
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || state == "42P04";  // already there
  std::string why = PQerrorMessage(conn.get());
  PQclear(r);
  if (!ok) throw std::runtime_error("CREATE DATABASE failed: " + why);
  // Only the part after the last slash changes: a URI ending in /postgres with name t1 comes back
  // ending in /t1.
  auto slash = server->rfind('/');
  return server->substr(0, slash + 1) + name;
}

std::optional<std::int64_t> postgres_exec(const std::string& uri, const std::string& sql) {
  auto conn = connect(uri);
  PGresult* r = PQexec(conn.get(), sql.c_str());
  auto status = PQresultStatus(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string why = PQerrorMessage(conn.get());
    PQclear(r);
    throw std::runtime_error("SQL failed: " + why);
  }
  std::optional<std::int64_t> first;
  if (status == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0 && !PQgetisnull(r, 0, 0)) {
    char* end = nullptr;
    const char* v = PQgetvalue(r, 0, 0);
    long long n = std::strtoll(v, &end, 10);
    // The whole text must be a number: 12 is returned, while 12a or an empty value gives nullopt.
    if (end && *end == '\0' && end != v) first = n;
  }
  PQclear(r);
  return first;
}

}  // namespace quenza::testing

#include "store.hpp"

#include <sys/stat.h>

#include <sqlite3.h>

#include "util/error.hpp"

namespace quenza::cp {

namespace {

constexpr std::size_t kIdleConnections = 8;

// Each entry moves the schema one version up; entries are never edited once
// released, new ones are appended.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  segment TEXT NOT NULL,
  password_hash TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE orgs (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  segment TEXT NOT NULL,
  members_can_view_company_kb INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE memberships (
  org_id TEXT NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'blocked')),
  created_at TEXT NOT NULL,
  PRIMARY KEY (org_id, user_id)
);
CREATE INDEX memberships_by_user ON memberships(user_id);
CREATE TABLE tokens (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  org_id TEXT NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL
);
CREATE INDEX tokens_by_user ON tokens(user_id);
CREATE TABLE google_states (
  state_hash TEXT PRIMARY KEY,
  segment TEXT NOT NULL,
  org_name TEXT,
  expires_at INTEGER NOT NULL,
  user_id TEXT REFERENCES users(id) ON DELETE CASCADE,
  org_id TEXT REFERENCES orgs(id) ON DELETE CASCADE
);
)sql",
};

}  // namespace

bool is_unique_violation(const sql::SqlError& e) {
  return e.code() == SQLITE_CONSTRAINT_UNIQUE || e.code() == SQLITE_CONSTRAINT_PRIMARYKEY;
}

Store::Store(std::filesystem::path data_dir) : m_data_dir(std::move(data_dir)) {
  std::error_code ec;
  std::filesystem::create_directories(m_data_dir, ec);
  if (ec || ::chmod(m_data_dir.c_str(), 0700) != 0)
    throw Error("Cannot create the data directory " + m_data_dir.string());
  m_db_path = m_data_dir / "controlplane.db";
  auto db = open();
  db->exec("PRAGMA journal_mode=WAL");
  auto version_stmt = db->prepare("PRAGMA user_version");
  version_stmt.step();
  std::int64_t version = version_stmt.get_int(0).value_or(0);
  const std::int64_t latest = std::size(kMigrations);
  for (std::int64_t v = version; v < latest; ++v) {
    db->transaction([&] {
      db->exec(kMigrations[v]);
      db->exec("PRAGMA user_version = " + std::to_string(v + 1));
    }, true);
  }
  ::chmod(m_db_path.c_str(), 0600);
  m_idle.push_back(std::move(db));
}

Store::~Store() = default;

std::filesystem::path Store::org_dir(const std::string& org_id) const {
  return m_data_dir / "orgs" / org_id;
}

std::unique_ptr<sql::Connection> Store::open() const {
  sql::OpenOptions options;
  options.foreign_keys = true;
  return std::make_unique<sql::Connection>(sql::Connection::open(m_db_path, options));
}

Store::Lease::Lease(Store& s) : store(s) {
  {
    std::lock_guard lock(s.m_mutex);
    if (!s.m_idle.empty()) {
      connection = std::move(s.m_idle.back());
      s.m_idle.pop_back();
    }
  }
  if (!connection) connection = s.open();
}

Store::Lease::~Lease() {
  std::lock_guard lock(store.m_mutex);
  if (store.m_idle.size() < kIdleConnections) store.m_idle.push_back(std::move(connection));
}

}  // namespace quenza::cp

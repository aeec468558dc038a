/*
 * Brings the SQLite schema up to date at start and then lends connections to callers. The
 * constructor prepares the folder, opens the first connection, runs the outstanding migrations on
 * it and leaves it as the first idle one. From then on a Lease takes an idle connection or opens
 * another, and gives it back when it ends. The idle list is the state the threads share, and
 * m_mutex guards it; a borrowed connection belongs to its Lease alone.
 */
#include "store.hpp"

#include <sys/stat.h>

#include <sqlite3.h>

#include "util/error.hpp"

namespace quenza::cp {

namespace {

// Caps the connections kept idle, not those in use. With nine Leases alive at once nine
// connections are open; as they end, eight are kept and the ninth is closed.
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
    R"sql(
CREATE TABLE rooms (
  id TEXT PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('dm', 'channel')),
  confidential INTEGER NOT NULL DEFAULT 0,
  -- A direct room's two members, the smaller id first; NULL for channels.
  member_a TEXT REFERENCES users(id) ON DELETE CASCADE,
  member_b TEXT REFERENCES users(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  UNIQUE (org_id, member_a, member_b)
);
CREATE INDEX rooms_by_org ON rooms(org_id);
CREATE TABLE messages (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  author_user_id TEXT REFERENCES users(id) ON DELETE SET NULL,
  client_id TEXT,
  body TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (room_id, author_user_id, client_id)
);
CREATE INDEX messages_by_room ON messages(room_id, seq);
CREATE TABLE attachments (
  id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  uploader_user_id TEXT REFERENCES users(id) ON DELETE SET NULL,
  message_id TEXT REFERENCES messages(id) ON DELETE SET NULL,
  filename TEXT NOT NULL,
  content_type TEXT NOT NULL,
  byte_size INTEGER NOT NULL,
  learned INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX attachments_by_message ON attachments(message_id);
CREATE TABLE read_marks (
  room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  PRIMARY KEY (room_id, user_id)
);
CREATE TABLE presence (
  org_id TEXT NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  last_seen_ms INTEGER NOT NULL,
  PRIMARY KEY (org_id, user_id)
);
)sql",
    R"sql(
CREATE TABLE invites (
  id TEXT PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  role TEXT NOT NULL,
  email TEXT,
  max_uses INTEGER NOT NULL,
  used_count INTEGER NOT NULL DEFAULT 0,
  expires_at INTEGER NOT NULL,
  revoked_at TEXT,
  created_by TEXT REFERENCES users(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX invites_by_org ON invites(org_id, created_at);
)sql",
    R"sql(
ALTER TABLE orgs ADD COLUMN vault_mode TEXT NOT NULL DEFAULT 'local';
CREATE TABLE vault_files (
  id TEXT PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
  project_id TEXT NOT NULL,
  filename TEXT NOT NULL,
  content_type TEXT NOT NULL,
  source_label TEXT NOT NULL DEFAULT '',
  byte_size INTEGER NOT NULL,
  uploaded_by TEXT REFERENCES users(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  UNIQUE (org_id, project_id, filename)
);
)sql",
    R"sql(
ALTER TABLE messages ADD COLUMN confidential INTEGER NOT NULL DEFAULT 0;
UPDATE messages SET confidential = (SELECT r.confidential FROM rooms r WHERE r.id = messages.room_id);
CREATE TABLE collab_processed (
  message_id TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  org_id TEXT NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
  processed_at TEXT NOT NULL
);
CREATE TABLE collab_contexts (
  id TEXT PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  -- The name lower-cased: one context per name whatever its case.
  name_key TEXT NOT NULL,
  summary TEXT NOT NULL,
  confidence REAL NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  updated_ms INTEGER NOT NULL,
  UNIQUE (org_id, name_key)
);
CREATE INDEX collab_contexts_by_change ON collab_contexts(org_id, updated_ms);
CREATE TABLE collab_extracts (
  id TEXT PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
  room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  message_id TEXT REFERENCES messages(id) ON DELETE CASCADE,
  attachment_id TEXT REFERENCES attachments(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  -- The body trimmed, lower-cased, white space runs as one space.
  body_key TEXT NOT NULL,
  status TEXT NOT NULL,
  confidence REAL NOT NULL,
  -- JSON array of texts.
  context_names TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  updated_ms INTEGER NOT NULL,
  -- The order in which the organisation's extracts were made.
  seq INTEGER NOT NULL
);
CREATE INDEX collab_extracts_by_change ON collab_extracts(org_id, updated_ms);
CREATE INDEX collab_extracts_by_body ON collab_extracts(org_id, body_key);
CREATE TABLE collab_promotions (
  id TEXT PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs(id) ON DELETE CASCADE,
  extract_id TEXT NOT NULL UNIQUE REFERENCES collab_extracts(id) ON DELETE CASCADE,
  status TEXT NOT NULL CHECK (status IN ('pending', 'promoted', 'skipped')),
  created_at TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX collab_promotions_by_org ON collab_promotions(org_id, status);
)sql",
};

}  // namespace

// These are extended result codes, so e.code() must carry the extended value: the plain
// SQLITE_CONSTRAINT matches neither. Other broken constraints, such as CHECK, NOT NULL or a
// foreign key, give false.
bool is_unique_violation(const sql::SqlError& e) {
  return e.code() == SQLITE_CONSTRAINT_UNIQUE || e.code() == SQLITE_CONSTRAINT_PRIMARYKEY;
}

// A throw at any step means no Store exists, but migrations already committed stay in the
// database, and the next start carries on after them.
Store::Store(std::filesystem::path data_dir) : m_data_dir(std::move(data_dir)) {
  std::error_code ec;
  std::filesystem::create_directories(m_data_dir, ec);
  // create_directories leaves the mode of an existing folder alone and gives a new one a mode that
  // depends on the umask, so chmod sets 0700 at each start.
  if (ec || ::chmod(m_data_dir.c_str(), 0700) != 0)
    throw Error("Cannot create the data directory " + m_data_dir.string());
  // Must be set before open(), which reads it.
  m_db_path = m_data_dir / "controlplane.db";
  auto db = open();
  // Lets readers go on while one connection writes. The mode is recorded in the database file, so
  // later connections need not set it; SQLite cannot change it inside a transaction, hence its
  // place before the migrations.
  db->exec("PRAGMA journal_mode=WAL");
  auto version_stmt = db->prepare("PRAGMA user_version");
  version_stmt.step();
  // A new database reports 0. The number counts the migrations already applied, and so is also the
  // index of the next one to run.
  std::int64_t version = version_stmt.get_int(0).value_or(0);
  const std::int64_t latest = std::size(kMigrations);
  // With five entries and a stored version of 2, this runs indexes 2, 3 and 4 and leaves the
  // version at 5. A version equal to latest runs nothing.
  for (std::int64_t v = version; v < latest; ++v) {
    // The schema change and its version number commit together. Were they apart, a crash between
    // them would make the next start repeat the entry and fail on its first CREATE TABLE or ADD
    // COLUMN.
    db->transaction([&] {
      db->exec(kMigrations[v]);
      db->exec("PRAGMA user_version = " + std::to_string(v + 1));
    }, true);
  }
  ::chmod(m_db_path.c_str(), 0600);
  // No lock is needed, as no other thread can hold this Store before its constructor returns.
  m_idle.push_back(std::move(db));
}

// Closes the idle connections only. A Lease keeps a reference to its Store and locks its mutex on
// the way out, so each Lease must end first.
Store::~Store() = default;

// Only composes the path and creates nothing; write_sealed, for one, makes the folders it needs
// below it.
std::filesystem::path Store::org_dir(const std::string& org_id) const {
  return m_data_dir / "orgs" / org_id;
}

std::unique_ptr<sql::Connection> Store::open() const {
  sql::OpenOptions options;
  // Foreign key enforcement is a setting of the connection, not of the file, so each one opened
  // here must ask for it.
  options.foreign_keys = true;
  return std::make_unique<sql::Connection>(sql::Connection::open(m_db_path, options));
}

// Takes the connection returned last, or opens a new one when none is idle; it never waits for
// another Lease to end. If opening throws, the destructor does not run and the idle list is
// unchanged.
Store::Lease::Lease(Store& s) : store(s) {
  {
    // The inner block ends the lock before open(), so a slow open does not hold up threads that
    // could take or return a connection.
    std::lock_guard lock(s.m_mutex);
    if (!s.m_idle.empty()) {
      connection = std::move(s.m_idle.back());
      s.m_idle.pop_back();
    }
  }
  if (!connection) connection = s.open();
}

// The connection goes back as it is, so no transaction may still be open on it. When the list is
// full it stays in the member and is closed after the lock has been released, since members are
// destroyed after the body's locals.
Store::Lease::~Lease() {
  std::lock_guard lock(store.m_mutex);
  if (store.m_idle.size() < kIdleConnections) store.m_idle.push_back(std::move(connection));
}

}  // namespace quenza::cp

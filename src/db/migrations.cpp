#include "db/migrations.hpp"

#include <chrono>
#include <map>

#include <fmt/format.h>
// The low-level digest calls are deprecated in OpenSSL 3 but kept by it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "db/migration_list.hpp"
#include "db/sqlite.hpp"
#include "util/text.hpp"

namespace quenza {

std::span<const Migration> migrations() { return kMigrations; }

// The digest's own functions, not the EVP interface: every start checks the
// checksums before the address line, and the first EVP call loads OpenSSL's
// configuration and providers, milliseconds that nothing else at start needs.
std::string migration_checksum(std::string_view sql) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, sql.data(), sql.size());
  SHA256_Final(digest, &context);
  return text::lower_hex({reinterpret_cast<const char*>(digest), sizeof digest});
}

namespace {

void create_history_table(sql::Connection& c) {
  c.exec(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "    version INTEGER PRIMARY KEY,\n"
      "    description TEXT NOT NULL,\n"
      "    installed_on TEXT NOT NULL DEFAULT (datetime('now')),\n"
      "    success INTEGER NOT NULL,\n"
      "    checksum TEXT NOT NULL,\n"
      "    execution_time INTEGER NOT NULL\n"
      ")",
      kMigrationHistoryTable));
}

// version → checksum of every recorded migration.
std::map<std::int64_t, std::string> recorded(sql::Connection& c) {
  std::map<std::int64_t, std::string> rows;
  auto stmt = c.prepare(fmt::format("SELECT version, checksum FROM {} ORDER BY version",
                                    kMigrationHistoryTable));
  while (stmt.step()) rows.emplace(stmt.get_int(0).value_or(0), stmt.text_or(1));
  return rows;
}

void apply_one(sql::Connection& c, const Migration& m) {
  auto started = std::chrono::steady_clock::now();
  c.transaction(
      [&] {
        c.exec(m.sql);
        auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - started);
        c.prepare(fmt::format("INSERT INTO {} (version, description, success, checksum, "
                              "execution_time) VALUES (?1, ?2, 1, ?3, ?4)",
                              kMigrationHistoryTable))
            .bind_all(m.version, m.description, migration_checksum(m.sql),
                      static_cast<std::int64_t>(elapsed.count()))
            .run();
      },
      true);
}

}  // namespace

void apply_migrations(sql::Connection& connection) { apply_migrations(connection, migrations()); }

void apply_migrations(sql::Connection& connection, std::span<const Migration> list) {
  try {
    create_history_table(connection);
  } catch (const std::exception& e) {
    throw Error(fmt::format("while creating the migration history: {}", e.what()));
  }
  auto done = recorded(connection);
  // Versions recorded by a newer build that this list does not know are left
  // alone; a changed text of a known version is refused before anything runs.
  for (const Migration& m : list) {
    auto it = done.find(m.version);
    if (it != done.end() && it->second != migration_checksum(m.sql))
      throw Error(fmt::format("migration {} was previously applied but has been modified",
                              m.version));
  }
  for (const Migration& m : list) {
    if (done.contains(m.version)) continue;
    try {
      apply_one(connection, m);
    } catch (const std::exception& e) {
      throw Error(fmt::format("while executing migration {} ({}): {}", m.version,
                              m.description, e.what()));
    }
  }
}

std::vector<std::int64_t> applied_versions(sql::Connection& connection) {
  std::vector<std::int64_t> versions;
  for (const auto& [version, checksum] : recorded(connection)) versions.push_back(version);
  return versions;
}

}  // namespace quenza

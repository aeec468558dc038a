#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenza {

namespace sql {
class Connection;
}

// One forward migration of quenza.db. A released migration's version,
// description and SQL never change: the history keeps a checksum of the SQL.
struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

// The whole schema, in ascending version order (1–4 and 7–19).
std::span<const Migration> migrations();

// Lower-case hexadecimal SHA-256 of a migration's SQL text.
std::string migration_checksum(std::string_view sql);

// Name of the table that records the applied migrations.
inline constexpr std::string_view kMigrationHistoryTable = "_quenza_migrations";

// Creates the history table when missing, refuses a database whose recorded
// checksum of a listed version differs from the list, then applies each
// unrecorded migration in ascending order, each in one transaction with its
// history row. Throws Error on the first failure; the failing migration is
// rolled back and later ones are not tried.
void apply_migrations(sql::Connection& connection);
void apply_migrations(sql::Connection& connection, std::span<const Migration> list);

// The versions recorded as applied, ascending.
std::vector<std::int64_t> applied_versions(sql::Connection& connection);

}  // namespace quenza

#pragma once
#include <filesystem>
#include <string>

namespace quenza::sql {
class Connection;
}

namespace quenza::testing {

// Every entry of sqlite_master (tables, indexes, automatic indexes) ordered by
// type and name, one block each: "-- <type> <name> ON <table>" and its SQL.
std::string schema_dump(sql::Connection& connection);

// The checked-in expected schema of a fully migrated quenza.db.
std::filesystem::path schema_fixture();

}  // namespace quenza::testing

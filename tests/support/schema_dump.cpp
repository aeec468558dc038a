/*
 * Renders a database's schema as text in a fixed order, so that two dumps can be compared, and
 * locates the expected one.
 */
#include "support/schema_dump.hpp"

#include "db/sqlite.hpp"
#include "support/test_paths.hpp"

namespace quenza::testing {

std::string schema_dump(sql::Connection& connection) {
  auto stmt = connection.prepare(
      "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  std::string out;
  while (stmt.step()) {
    out += "-- " + stmt.text_or(0) + " " + stmt.text_or(1) + " ON " + stmt.text_or(2) + "\n";
    // SQLite keeps a null sql for automatic indexes, so their block is the heading alone.
    if (auto text = stmt.get_text(3)) out += *text + ";\n";
    out += "\n";
  }
  return out;
}

std::filesystem::path schema_fixture() {
  return std::filesystem::path(QUENZA_SOURCE_DIR) / "tests" / "fixtures" / "schema.sql";
}

}  // namespace quenza::testing

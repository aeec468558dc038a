#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace quenza::testing {

// True when this run tests the control plane's PostgreSQL store
// (QUENZA_CP_TEST_STORE=postgres, as CTest sets for the second run of the
// control-plane suites).
bool testing_postgres_store();

// The URI of the private PostgreSQL server of the tests, or nullopt when
// PostgreSQL is not installed. Under CTest the server is the one its
// fixture started (QUENZA_TEST_POSTGRES_DIR); a test run by hand starts its
// own and stops it at exit.
std::optional<std::string> test_postgres_uri();

// The URI of database `name` on that server, made when missing.
std::string test_postgres_database(const std::string& name);

// Runs `sql` (no parameters) on the database at `uri`; the first column of
// the first row when there is one and it is a number.
std::optional<std::int64_t> postgres_exec(const std::string& uri, const std::string& sql);

}  // namespace quenza::testing

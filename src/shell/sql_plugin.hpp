#pragma once
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "shell/plugin.hpp"
#include "util/json.hpp"

namespace quenza {

// The SQL plug-in: at start it opens quenza.db (creating the folder and the
// file), applies the pending migrations, and keeps a read-only pool of its
// own for the page, which may load "sqlite:quenza.db" and read from it.
class SqlPlugin : public Plugin {
 public:
  static constexpr const char* kDatabase = "sqlite:quenza.db";

  std::string name() const override { return "sql"; }

  // Throws Error when the file cannot be opened or a migration fails; the
  // start-up code then ends the process with status 101.
  void start(App& app) override;

  // The page's `load`: answers the database name for "sqlite:quenza.db";
  // any other name is refused with "database <name> is not available".
  std::string load(const std::string& db_name) const;

  // The page's `select`: one statement that only reads, with positional
  // parameters (a JSON array), answered as an array of row objects keyed by
  // column name. A statement that would write is refused with
  // "only read-only statements are allowed".
  Task<Json> select(const std::string& db_name, std::string statement, Json params) const;

  // The page's `close`: the plug-in's pool stays open; answers true.
  bool close(const std::string& db_name) const;

 private:
  std::optional<DbPool> m_pool;
};

// Reads rows of one read-only statement (blocking). Shared with tests.
Json select_rows(sql::Connection& connection, const std::string& statement, const Json& params);

}  // namespace quenza

#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "workspace/projects.hpp"
#include "commands/registry.hpp"
#include "db/sqlite.hpp"
#include "shell/app.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace quenza::testing {

// A temporary home with a migrated quenza.db and an application handle (with
// the active-organisation state), for tests that run commands.
class CommandEnv {
 public:
  CommandEnv();
  ~CommandEnv();

  App& app() { return m_app; }
  const TempHome& home() const { return m_home; }

  // A direct connection for arranging and inspecting rows.
  sql::Connection& db() { return *m_db; }
  void exec(const std::string& sql) { m_db->exec(sql); }
  void set_setting(const std::string& key, std::optional<std::string> value);
  // Sets (or, with nullopt, clears) the active organisation.
  void set_org(std::optional<ActiveOrg> org);
  std::int64_t count(const std::string& sql);
  std::vector<std::string> column(const std::string& sql);

  // A project row of type "docs" named as its id.
  void add_project(const std::string& id, std::optional<std::string> local_path = std::nullopt,
                   std::optional<std::string> memory_path = std::nullopt);

  // One call through the command table's argument reader and dispatcher.
  CallOutcome call(const std::string& name, Json args);
  // The result of a call that must succeed (fails the test otherwise).
  Json ok(const std::string& name, Json args);

 private:
  TempHome m_home;
  App m_app;
  std::optional<sql::Connection> m_db;
};

// The command environment with the projects and memory folders of the
// knowledge commands.
class KnowledgeEnv : public CommandEnv {
 public:
  std::filesystem::path default_memory_dir(const std::string& project_id) const {
    return home().app_data_dir() / "projects" / project_id / ".memory";
  }
};

}  // namespace quenza::testing

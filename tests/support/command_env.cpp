/*
 * Gives tests a database and an application handle that work on the same file. The constructor
 * migrates the database before a test can touch it, and the helpers then arrange or read rows over
 * a direct connection. Commands go through call(), which blocks the test thread until the
 * runtime's workers have finished them.
 */
#include "support/command_env.hpp"

#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "db/migrations.hpp"
#include "support/async.hpp"
#include "shell/app.hpp"

namespace quenza::testing {

CommandEnv::CommandEnv() {
  m_db = sql::Connection::open(db_path(m_app));
  apply_migrations(*m_db);
  // Registered here because set_org() looks this state up in the application.
  m_app.manage(std::make_shared<ActiveOrgState>());
}

CommandEnv::~CommandEnv() = default;

void CommandEnv::add_project(const std::string& id, std::optional<std::string> local_path,
                               std::optional<std::string> memory_path) {
  auto st = db().prepare(
      "INSERT INTO projects (id, name, type, local_path, memory_path) VALUES (?1, ?1, 'docs', ?2, ?3)");
  st.bind_all(id, local_path, memory_path);
  st.run();
}

void CommandEnv::set_setting(const std::string& key, std::optional<std::string> value) {
  auto st = m_db->prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
  st.bind_all(key, value);
  st.run();
}

void CommandEnv::set_org(std::optional<ActiveOrg> org) {
  auto& state = m_app.state<ActiveOrgState>();
  // Commands run on worker threads, so the state is changed only under its mutex.
  std::lock_guard lock(state.mutex);
  state.org = std::move(org);
}

std::int64_t CommandEnv::count(const std::string& sql) {
  auto st = m_db->prepare(sql);
  // Gives -1 both for no row and for a NULL in the first column.
  return st.step() ? st.get_int(0).value_or(-1) : -1;
}

std::vector<std::string> CommandEnv::column(const std::string& sql) {
  auto st = m_db->prepare(sql);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text_or(0, "<null>"));
  return out;
}

CallOutcome CommandEnv::call(const std::string& name, Json args) {
  return run_sync(call_command(m_app, name, std::move(args)));
}

Json CommandEnv::ok(const std::string& name, Json args) {
  CallOutcome outcome = call(name, std::move(args));
  // EXPECT does not stop the test, so the value is returned even after a failure.
  EXPECT_TRUE(outcome.ok) << name << ": " << outcome.error;
  return outcome.value;
}

}  // namespace quenza::testing

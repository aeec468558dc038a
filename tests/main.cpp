// The main of every test executable: the command table is joined once, as
// the app does at start-up, before any test dispatches a command.
#include <gtest/gtest.h>

#include "app/command_lists.hpp"
#include "support/postgres_env.hpp"
#include "util/child_call.hpp"

namespace {

// The second run of the control-plane suites, on the PostgreSQL store, is
// skipped as a whole where PostgreSQL is not installed.
class PostgresStoreEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    if (!quenza::testing::test_postgres_uri())
      GTEST_SKIP() << "PostgreSQL (initdb, pg_ctl) is not installed: the PostgreSQL store is not tested";
  }
};

}  // namespace

int main(int argc, char** argv) {
  quenza::serve_child_task_if_asked(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (quenza::testing::testing_postgres_store()) testing::AddGlobalTestEnvironment(new PostgresStoreEnvironment);
  quenza::install_all_commands();
  return RUN_ALL_TESTS();
}

// The main of every test executable: the command table is joined once, as
// the app does at start-up, before any test dispatches a command.
#include <gtest/gtest.h>

#include "app/command_lists.hpp"
#include "providers/models.hpp"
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

// CTest runs a program's tests in one process, not one process each: what a
// test finds of the process-wide state is what a fresh process would hold.
class FreshProcessState : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override {
    // The "auto" mode's rotation: which model answers first.
    quenza::AUTO_MODE_RR.store(0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  quenza::serve_child_task_if_asked(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (quenza::testing::testing_postgres_store()) testing::AddGlobalTestEnvironment(new PostgresStoreEnvironment);
  quenza::install_all_commands();
  testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessState);
  return RUN_ALL_TESTS();
}

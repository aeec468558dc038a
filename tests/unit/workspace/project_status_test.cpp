// A project's analysis status and memory folder.
#include "workspace/project_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/async.hpp"
#include "support/command_env.hpp"

namespace quenza {
namespace {

using testing::run_sync;
using Names = std::vector<std::string>;

class ProjectStatus : public ::testing::Test {
 protected:
  void SetUp() override { env.add_project("p1"); }
  // The at(0) throws when the row is gone, so a lost project fails the test.
  std::string status() { return env.column("SELECT status FROM projects WHERE id = 'p1'").at(0); }
  std::string analyzed_at() {
    // IFNULL maps a missing timestamp to empty text, which lets the caller test it with empty().
    return env.column("SELECT IFNULL(last_analyzed_at, '') FROM projects WHERE id = 'p1'").at(0);
  }

  testing::KnowledgeEnv env;
};

TEST_F(ProjectStatus, StatusAndMemoryPathUpdates) {
  for (const char* s : {"analyzing", "ready", "error"}) {
    SCOPED_TRACE(s);
    // Without this reset, the timestamp written for "analyzing" would still be there for "ready"
    // and "error", and the check below would pass even if those two wrote none.
    env.exec("UPDATE projects SET last_analyzed_at = NULL WHERE id = 'p1'");
    run_sync(stamp_project_status(env.app(), "p1", s));
    EXPECT_EQ(status(), s);
    EXPECT_FALSE(analyzed_at().empty());
  }
  run_sync(update_project_memory_path(env.app(), "p1", "/m/p1"));
  EXPECT_EQ(env.column("SELECT memory_path FROM projects WHERE id = 'p1'"), Names{"/m/p1"});
  // No row has this id; the call must still finish without throwing.
  run_sync(stamp_project_status(env.app(), "nope", "ready"));
}

}  // namespace
}  // namespace quenza

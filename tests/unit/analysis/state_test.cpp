// Cancel flags with their wake-up, the cancel command against a real child,
// and the knowledge-file index of a memory folder, on a real database.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "analysis/analysis.hpp"
#include "workspace/projects.hpp"
#include "shell/process.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/event_recorder.hpp"
#include "support/temp_env.hpp"

namespace quenza {
namespace {

using testing::run_sync;
using Names = std::vector<std::string>;

class AnalysisStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.app().manage(std::make_shared<AnalysisState>());
    env.add_project("p1");
  }
  std::string status() { return env.column("SELECT status FROM projects WHERE id = 'p1'").at(0); }
  std::string analyzed_at() {
    return env.column("SELECT IFNULL(last_analyzed_at, '') FROM projects WHERE id = 'p1'").at(0);
  }

  testing::KnowledgeEnv env;
};

TEST_F(AnalysisStateTest, FlagsFollowRegistrationAndCancellation) {
  App& app = env.app();
  EXPECT_FALSE(analysis::is_cancelled(app, "never-seen"));
  analysis::register_analysis_cancel_flag(app, "p1");
  EXPECT_FALSE(analysis::is_cancelled(app, "p1"));
  EXPECT_EQ(env.ok("cancel_project_analysis", {{"projectId", "p1"}}), Json(nullptr));
  EXPECT_TRUE(analysis::is_cancelled(app, "p1"));
  // A cancel with no analysis running leaves the flag set until the next one.
  analysis::register_analysis_cancel_flag(app, "p1");
  EXPECT_FALSE(analysis::is_cancelled(app, "p1"));
  // Without the state nothing is ever cancelled.
  App bare;
  EXPECT_EQ(analysis::register_analysis_cancel_flag(bare, "p1"), nullptr);
  EXPECT_FALSE(analysis::is_cancelled(bare, "p1"));
}

TEST_F(AnalysisStateTest, AWaiterWakesWhenTheCancelRuns) {
  auto flag = analysis::register_analysis_cancel_flag(env.app(), "p1");
  std::promise<void> woke;
  Runtime::get().start_workers();
  asio::co_spawn(Runtime::get().io(), flag->wait(), [&](std::exception_ptr) { woke.set_value(); });
  auto future = woke.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  env.ok("cancel_project_analysis", {{"projectId", "p1"}});
  future.get();
  // A wait that starts after the cancel ends at once.
  run_sync(flag->wait());
}

TEST_F(AnalysisStateTest, CancelWritesReadyAndSendsTheErrorProgressEachTime) {
  testing::EventRecorder events(env.app());
  env.exec("UPDATE projects SET status = 'analyzing', last_analyzed_at = NULL WHERE id = 'p1'");
  env.ok("cancel_project_analysis", {{"projectId", "p1"}});
  EXPECT_EQ(status(), "ready");
  EXPECT_FALSE(analyzed_at().empty());
  env.ok("cancel_project_analysis", {{"projectId", "p1"}});
  auto recorded = events.events();
  ASSERT_EQ(events.names(), (Names{"analysis-progress-p1", "analysis-progress-p1"}));
  for (const auto& e : recorded)
    EXPECT_EQ(e.payload.dump(), R"({"step":"error","progress":0,"total":1,"message":"Analysis cancelled by user."})");
  // An unknown project is no error either.
  EXPECT_EQ(env.ok("cancel_project_analysis", {{"projectId", "nope"}}), Json(nullptr));
}

TEST_F(AnalysisStateTest, CancelKillsTheRegisteredChildWithItsGroup) {
  testing::TempDir dir;
  auto pidfile = dir / "grandchild.pid";
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "sleep 1000 & echo $! > " + pidfile.string() + "; echo started; wait"};
  auto child = ChildProcess::spawn_events(std::move(spec));
  auto first = run_sync(child->next_event());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "started\n");
  int grandchild = std::stoi(testing::read_file(pidfile));
  analysis::register_child(env.app(), "p1", child);
  env.ok("cancel_project_analysis", {{"projectId", "p1"}});
  std::optional<ProcessEvent> event;
  do event = run_sync(child->next_event());
  while (event && event->kind != ProcessEvent::Kind::Terminated);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->status.signal, SIGKILL);
  while (::kill(grandchild, 0) == 0) std::this_thread::yield();
  EXPECT_TRUE(env.app().state<AnalysisState>().children.empty());
  // The second cancel finds no child.
  env.ok("cancel_project_analysis", {{"projectId", "p1"}});
}

TEST_F(AnalysisStateTest, RemovalTakesOnlyTheSameChildAndKillsNothing) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "echo hi"};
  auto a = ChildProcess::spawn_events(spec);
  auto b = ChildProcess::spawn_events(spec);
  analysis::register_child(env.app(), "p1", a);
  analysis::register_child(env.app(), "p1", b);
  analysis::remove_child(env.app(), "p1", a);
  EXPECT_EQ(env.app().state<AnalysisState>().children.at("p1"), b);
  analysis::remove_child(env.app(), "p1", b);
  EXPECT_TRUE(env.app().state<AnalysisState>().children.empty());
  std::optional<ProcessEvent> event;
  do event = run_sync(a->next_event());
  while (event && event->kind != ProcessEvent::Kind::Terminated);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->status.code, 0);
}

}  // namespace
}  // namespace quenza

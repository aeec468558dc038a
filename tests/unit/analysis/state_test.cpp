// Cancel flags with their wake-up, the cancel command against a real child,
// and the knowledge-file index of a memory folder, on a real database.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "analysis/analysis.hpp"
#include "knowledge/file_index.hpp"
#include "knowledge/knowledge.hpp"
#include "workspace/project_status.hpp"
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
  Names rows() { return env.column("SELECT filename FROM knowledge_files WHERE project_id = 'p1' ORDER BY filename"); }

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

TEST_F(AnalysisStateTest, IndexTakesTopLevelMarkdownOnly) {
  testing::TempDir memory;
  testing::write_file(memory / "a.md", "one two\nthree");
  testing::write_file(memory / "b.txt", "not markdown");
  testing::write_file(memory / "c.MD", "upper case");
  testing::write_file(memory / "d" / "e.md", "nested");
  testing::write_file(memory / ".md", "no name");
  testing::write_file(memory / "blank.md", " \n\t ");
  std::filesystem::create_directories(memory / "x.md");
  run_sync(index_knowledge_files(env.app(), "p1", memory.path()));
  EXPECT_EQ(rows(), (Names{"a.md", "blank.md", "x.md"}));
  EXPECT_EQ(env.column("SELECT word_count || ' ' || (filepath = '" + (memory / "a.md").string() +
                       "') FROM knowledge_files WHERE filename = 'a.md'"),
            Names{"3 1"});
  EXPECT_EQ(env.column("SELECT word_count || '' FROM knowledge_files WHERE filename IN ('blank.md', 'x.md')"),
            (Names{"0", "0"}));
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM knowledge_files WHERE category IS NULL AND added_by_user_id IS NULL"),
            3);

  Names ids_before = env.column("SELECT id FROM knowledge_files ORDER BY id");
  run_sync(index_knowledge_files(env.app(), "p1", memory.path()));
  Names ids_after = env.column("SELECT id FROM knowledge_files ORDER BY id");
  EXPECT_EQ(ids_after.size(), 3u);
  for (const auto& id : ids_after) EXPECT_EQ(std::count(ids_before.begin(), ids_before.end(), id), 0);

  run_sync(index_knowledge_files(env.app(), "p1", memory / "missing"));
  EXPECT_EQ(rows(), Names{});
}

TEST_F(AnalysisStateTest, TheFilesOfARunAreTheMembersWhoRanIt) {
  testing::TempDir memory;
  for (const char* name : {"README.md", "ARCHITECTURE.md", "code-map.md"}) testing::write_file(memory / name, "text");
  testing::write_file(memory / "note.md", "a colleague's note");
  env.exec(
      "INSERT INTO knowledge_files (id, project_id, filename, filepath, word_count, updated_at, added_by_user_id) "
      "VALUES ('n1', 'p1', 'note.md', '" + (memory / "note.md").string() + "', 4, 'then', 'u2')");
  set_active_org(env.app(), "org1", "smb", "u1", "member");
  run_sync(index_knowledge_files(env.app(), "p1", memory.path()));
  EXPECT_EQ(env.column("SELECT filename || ' ' || added_by_user_id FROM knowledge_files ORDER BY filename"),
            (Names{"ARCHITECTURE.md u1", "README.md u1", "code-map.md u1", "note.md u2"}));

  // The member who ran the analysis is shown every document it wrote.
  Names listed;
  for (const auto& f : run_sync(list_knowledge_files(env.app(), "p1"))) listed.push_back(f.filename);
  EXPECT_EQ(listed, (Names{"ARCHITECTURE.md", "README.md", "code-map.md"}));
  clear_active_org(env.app());
}

TEST_F(AnalysisStateTest, AFailingInsertKeepsTheEarlierRows) {
  testing::TempDir memory;
  testing::write_file(memory / "a.md", "alpha");
  run_sync(index_knowledge_files(env.app(), "p1", memory.path()));
  testing::write_file(memory / "b.md", "beta");
  env.exec(
      "CREATE TRIGGER refuse_b BEFORE INSERT ON knowledge_files WHEN NEW.filename = 'b.md' "
      "BEGIN SELECT RAISE(ABORT, 'b.md refused'); END");
  try {
    run_sync(index_knowledge_files(env.app(), "p1", memory.path()));
    FAIL() << "the insert should fail";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "error returned from database: (code: 1811) b.md refused");
  }
  EXPECT_EQ(rows(), Names{"a.md"});
}

TEST_F(AnalysisStateTest, StatusAndMemoryPathUpdates) {
  for (const char* s : {"analyzing", "ready", "error"}) {
    SCOPED_TRACE(s);
    env.exec("UPDATE projects SET last_analyzed_at = NULL WHERE id = 'p1'");
    run_sync(stamp_project_status(env.app(), "p1", s));
    EXPECT_EQ(status(), s);
    EXPECT_FALSE(analyzed_at().empty());
  }
  run_sync(update_project_memory_path(env.app(), "p1", "/m/p1"));
  EXPECT_EQ(env.column("SELECT memory_path FROM projects WHERE id = 'p1'"), Names{"/m/p1"});
  run_sync(stamp_project_status(env.app(), "nope", "ready"));
}

}  // namespace
}  // namespace quenza

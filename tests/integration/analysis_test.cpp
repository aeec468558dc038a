// Repository analysis through the running binary: the command bridge, its
// event socket and the real SQLite file, with fake model runners on the
// search path, real git and file:// bare repositories.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "db/sqlite.hpp"
#include "fakes/fake_runner.hpp"
#include "support/app_process.hpp"
#include "support/git_repo.hpp"
#include "support/process_run.hpp"
#include "support/temp_env.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Names = std::vector<std::string>;

// One column of a project's row, read from the app's own database file.
std::string project_column(const AppProcess& app, const std::string& id, const std::string& column) {
  // Opened afresh for each read and never created, so a missing file is not replaced by an empty
  // database.
  auto db = sql::Connection::open(app.data_dir() / "quenza.db", {.create = false, .read_only = true});
  // A column name cannot be a bound parameter, so it is spliced into the SQL: pass only literal
  // names. IFNULL makes a NULL column read as "", which keeps it apart from "(no row)".
  auto st = db.prepare("SELECT IFNULL(" + column + ", '') FROM projects WHERE id = ?1");
  st.bind_all(id);
  return st.step() ? st.get_text(0).value_or("") : "(no row)";
}

// Makes org1 the active organisation, adds the project and returns the id from the reply. A
// refused add has no id string to return, so the get throws and ends the test there.
std::string add_project(const AppProcess& app, const Json& project) {
  EXPECT_EQ(app.post_ipc("set_active_org", {{"orgId", "org1"}, {"segment", "it"}}), Json::parse(R"({"ok":null})"));
  Json reply = app.post_ipc("add_project", {{"project", project}});
  EXPECT_TRUE(reply.contains("ok")) << reply.dump();
  return reply["ok"]["id"].get<std::string>();
}

TEST(AnalysisBridge, CancelSendsOneEventPerCallAndMarksTheProjectReady) {
  AppProcess app;
  std::string a = add_project(app, {{"name", "A"}, {"type", "local"}});
  std::string b = add_project(app, {{"name", "B"}, {"type", "local"}});
  auto events = app.client().connect_events();
  events->listen("analysis-progress-" + a);
  events->listen("analysis-progress-" + b);

  const std::string cancelled =
      R"({"step":"error","progress":0,"total":1,"message":"Analysis cancelled by user."})";
  // The second round cancels projects that the first already left ready, and must see the same
  // events again. A surplus event for b in the first round would turn up as the first frame of the
  // second.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(app.post_ipc("cancel_project_analysis", {{"projectId", a}}), Json::parse(R"({"ok":null})"));
    EXPECT_EQ(app.post_ipc("cancel_project_analysis", {{"projectId", b}}), Json::parse(R"({"ok":null})"));
    // Events arrive in the order they were sent: a second event for the
    // first project would come before the second project's.
    Json first = events->receive();
    EXPECT_EQ(first["event"], "analysis-progress-" + a);
    // Compared as text, so the order of the keys counts too.
    EXPECT_EQ(first["payload"].dump(), cancelled);
    EXPECT_EQ(events->receive()["event"], "analysis-progress-" + b);
    EXPECT_EQ(project_column(app, a, "status"), "ready");
    // "(no row)" would pass here as well; the status check above has already ruled it out.
    EXPECT_FALSE(project_column(app, a, "last_analyzed_at").empty());
  }
}

// Gives each test a temporary root whose bin directory holds ollama as the only fake runner.
class AnalyzeBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    install_fake_runners(bin());
    // The install writes all three names; removing these two leaves the provider that the test's
    // custom model uses.
    fs::remove(bin() / "claude");
    fs::remove(bin() / "gemini");
  }
  fs::path bin() const { return root.path() / "bin"; }

  // Progress messages ("step n/total message") up to the done event, which
  // must come exactly once, after them.
  Names read_run(EventClient& events, const std::string& id) {
    Names out;
    for (;;) {
      // The 60 seconds are for each frame, not for the whole run.
      Json frame = events.receive(std::chrono::seconds(60));
      // Returns at the first done event. A surplus one would stay queued and end the next read_run
      // on the same socket early, before that run's messages.
      if (frame["event"] == "analysis-done-" + id) {
        EXPECT_TRUE(frame["payload"].is_null());
        return out;
      }
      // Every other frame is taken for progress, so the socket may listen only to this project's
      // two events.
      const Json& p = frame["payload"];
      if (p["progress"] == 2) continue;  // the code index's own lines
      // For example, step "scanning", progress 0, total 5 gives "scanning 0/5 Scanning project
      // source...".
      out.push_back(fmt::format("{} {}/{} {}", p["step"].get<std::string>(), p["progress"].get<int>(),
                                p["total"].get<int>(), p["message"].get<std::string>()));
    }
  }

  // The order of these members matters: `search` is built from root.path() and bin(), which itself
  // reads `root`, so `root` must be declared before it.
  GitIsolation git;
  TempDir root;
  RunnerSearchEnv search{root.path(), bin()};
};

// Runs the analysis twice in one app: the first run must push its documents to the knowledge
// repository, the second must find the code unchanged and keep them.
TEST_F(AnalyzeBridge, AGitProjectIsAnalysedPublishedAndThenReused) {
  std::string url = make_bare_repo(root / "shop.git", {{"README.md", "# Shop\n"}, {"src/main.rs", "pub fn main() {}\n"}});
  std::string kb = make_bare_repo(root / "kb.git", {{"README.md", "# Company knowledge\n"}});
  AppProcess app(AppOptions{.env = {"FAKE_RUNNER_DIR=" + root.path().string(), "FAKE_RUNNER_OLLAMA=doc",
                                    "QUENZA_CHILD_EXIT_GRACE_MS=200", "QUENZA_PROBE_TIMEOUT_MS=10000"}});
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{
           {"custom_models", R"([{"id":"o1","name":"Model One","provider":"ollama","modelId":"m1"}])"},
           {"knowledge_repo_url", kb}}) {
    ASSERT_EQ(app.post_ipc("save_setting", {{"key", key}, {"value", value}}), Json::parse(R"({"ok":null})"));
  }
  std::string id = add_project(app, {{"name", "Shop"}, {"type", "git_remote"}, {"url", url}});
  auto events = app.client().connect_events();
  // Both listens come before the analysis starts, because an event goes only to sockets already
  // listening for it.
  events->listen("analysis-progress-" + id);
  events->listen("analysis-done-" + id);

  ASSERT_EQ(app.post_ipc("analyze_project", {{"projectId", id}}), Json::parse(R"({"ok":null})"));
  Names run = read_run(*events, id);
  // Must stop the test when it fails, since front() and back() are undefined on an empty vector.
  ASSERT_FALSE(run.empty());
  // The total is not fixed over a run: it is 5 here, 6 for publishing and done, and 7 in the reuse
  // message below.
  EXPECT_EQ(run.front(), "scanning 0/5 Scanning project source...");
  EXPECT_EQ(run.back(), "done 6/6 Analysis complete! Knowledge base is ready.");
  // A publishing line alone does not show that anything was pushed, so its text is also searched
  // for the two phrases that would say otherwise.
  auto published = std::find_if(run.begin(), run.end(), [](const std::string& s) { return s.starts_with("publishing 6/6 "); });
  ASSERT_NE(published, run.end());
  EXPECT_EQ(published->find("not configured"), std::string::npos) << *published;
  EXPECT_EQ(published->find("skipped"), std::string::npos) << *published;

  EXPECT_EQ(project_column(app, id, "status"), "ready");
  fs::path memory = project_column(app, id, "memory_path");
  EXPECT_TRUE(fs::exists(memory / "code-map.md"));
  // Asks the bare repository itself, so the files must have arrived there and not just in a local
  // copy. Without -r, ls-tree would list only the top-level "projects" and neither search below
  // could match.
  std::string tree = run_process("git", {"--git-dir", (root / "kb.git").string(), "ls-tree", "-r", "--name-only", "main"}).out;
  EXPECT_NE(tree.find("projects/shop/"), std::string::npos) << tree;
  EXPECT_NE(tree.find("code-map.md"), std::string::npos) << tree;

  // Nothing was committed to shop.git since the first run, which is what makes reuse the expected
  // outcome. The socket's listens still hold.
  ASSERT_EQ(app.post_ipc("analyze_project", {{"projectId", id}}), Json::parse(R"({"ok":null})"));
  Names again = read_run(*events, id);
  EXPECT_NE(std::find(again.begin(), again.end(),
                      "analyzing 7/7 Code unchanged \u2014 reusing existing memory docs (skipping LLM)."),
            again.end());
  EXPECT_EQ(project_column(app, id, "status"), "ready");
}

}  // namespace
}  // namespace quenza

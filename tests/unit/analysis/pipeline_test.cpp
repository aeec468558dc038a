// The repository analysis end to end on a real database, real git with a
// file:// remote, fake runners writing the requested document, and a
// loopback Confluence page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "analysis/analysis.hpp"
#include "analysis/pipeline.hpp"
#include "app/hooks.hpp"
#include "fakes/fake_http.hpp"
#include "fakes/fake_runner.hpp"
#include "providers/models.hpp"
#include "shell/path_env.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/event_recorder.hpp"
#include "support/git_repo.hpp"
#include "support/temp_env.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Runs analyze_project to its end on a single project row, p1, and checks what it leaves behind:
// the documents in the project's .memory folder, the columns of the row and the progress events. A
// test adds the row first, then calls analyze(), which blocks until the command has answered.
// Recorded events and the runner's doc-runs.log both pile up over a test, so a second run needs
// events.clear() or a removed log before its counts stand for that run alone.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_fake_runners(bin());
    fs::remove(bin() / "claude");
    fs::remove(bin() / "gemini");
    env.set("FAKE_RUNNER_DIR", records().string());
    env.set("FAKE_RUNNER_OLLAMA", "doc");
    env.set("QUENZA_CHILD_EXIT_GRACE_MS", "200");
    // The fake runners are shell scripts: under a loaded machine their probe
    // can take longer than the short default of the test environment.
    env.set("QUENZA_PROBE_TIMEOUT_MS", "10000");
    fix_path_env();
    install_hooks(commands.app());
    commands.app().manage(std::make_shared<AnalysisState>());
    // One custom model, with claude and gemini removed, gives the "1 Auto Mode model slot(s)" that
    // the progress lines report.
    commands.set_setting("custom_models", R"([{"id":"o1","name":"Model One","provider":"ollama","modelId":"m1"}])");
  }

  // The id is fixed, so a test that wants another project deletes the first row before calling
  // this again.
  void add_project(const std::string& type, std::optional<std::string> url, std::optional<std::string> local) {
    auto st = commands.db().prepare(
        "INSERT INTO projects (id, name, type, url, local_path) VALUES ('p1', 'Shop', ?1, ?2, ?3)");
    st.bind_all(type, url, local);
    st.run();
  }
  // Returns an empty string on success and the error text otherwise, so a failed comparison with
  // "" prints the reason. The slot counter is reset for every run, not just for every test.
  std::string analyze() {
    AUTO_MODE_RR.store(0);
    auto outcome = commands.call("analyze_project", {{"projectId", "p1"}});
    return outcome.ok ? "" : outcome.error;
  }
  // The name is pasted into the SQL, so it must be a plain column name. NULL reads as an empty
  // string, and at(0) throws when the row is gone.
  std::string column(const std::string& name) {
    return commands.column("SELECT IFNULL(" + name + ", '') FROM projects WHERE id = 'p1'").at(0);
  }
  // Renders events as "step progress/total message", for example "reading 1/5 Reading ...". Those
  // with progress 2 are dropped whatever their step or total, so an expected list must not contain
  // one.
  Names progress() {
    Names out;
    for (const auto& e : events.events())
      if (e.name == "analysis-progress-p1" && e.payload["progress"] != 2)
        out.push_back(fmt::format("{} {}/{} {}", e.payload["step"].get<std::string>(),
                                  e.payload["progress"].get<int>(), e.payload["total"].get<int>(),
                                  e.payload["message"].get<std::string>()));
    return out;
  }
  std::size_t count(const std::string& name) {
    auto names = events.names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
  // The log gets one line for each document the fake writes; no log at all counts as zero.
  // Clearing the events does not reset it.
  std::size_t doc_runs() {
    auto log = records() / "doc-runs.log";
    if (!fs::exists(log)) return 0;
    std::string text = testing::read_file(log);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  fs::path memory() const { return commands.home().app_data_dir() / "projects" / "p1" / ".memory"; }
  fs::path bin() const { return root.path() / "bin"; }
  fs::path records() const { return root.path(); }

  testing::GitIsolation git;
  testing::CommandEnv commands;
  testing::TempDir root;
  // Reads root, also through bin(), and must therefore stay declared after it.
  testing::RunnerSearchEnv search{root.path(), bin()};
  testing::ScopedEnv env;
  testing::EventRecorder events{commands.app()};
};

TEST_F(Pipeline, AGitProjectEndsReadyWithSevenDocumentsAndThenReusesThem) {
  std::string url = testing::make_bare_repo(
      root / "shop.git", {{"README.md", "# Shop\n"}, {"src/main.rs", "pub fn main() {}\n"}});
  add_project("git_remote", url, std::nullopt);
  EXPECT_EQ(analyze(), "");
  for (const auto& doc : analysis::kKnowledgeDocs) EXPECT_TRUE(fs::exists(memory() / std::string(doc.file_name)));
  EXPECT_TRUE(fs::exists(memory() / "code-map.md"));
  EXPECT_TRUE(fs::exists(memory() / "code-map.hash"));
  // Eight rows for nine files: the seven documents and one of the two code map files.
  EXPECT_EQ(commands.count("SELECT COUNT(*) FROM knowledge_files WHERE project_id = 'p1'"), 8);
  EXPECT_EQ(column("status"), "ready");
  EXPECT_EQ(column("memory_path"), memory().string());
  // The row starts without a local path; the run clones here and stores the folder.
  fs::path copy = commands.home().app_data_dir() / "projects" / "p1" / "repo";
  EXPECT_EQ(column("local_path"), copy.string());
  Names got = progress();
  // These seven lines come before the models start, so their order is fixed. After them the
  // documents are generated in parallel, and only selected lines are checked.
  Names head(got.begin(), got.begin() + 7);
  EXPECT_EQ(head, (Names{"scanning 0/5 Scanning project source...", "scanning 0/5 Cloning Git repository: " + url + "...",
                         "scanning 0/5 Scanning cloned repository files...",
                         "reading 1/5 Reading configuration and documentation files...",
                         "reading 1/5 Extracting code map (symbols & APIs)...",
                         "reading 1/5 Wrote code-map.md (2 files, 1 symbols, 0 APIs).",
                         "analyzing 0/7 Generating 7 docs in parallel across 1 Auto Mode model slot(s)..."}));
  // The later steps in order (the code index of the retrieval rebuild adds
  // its own lines between them).
  Names later = {"indexing 4/5 Indexing knowledge base...", "indexing 4/6 Building RAG retrieval index...",
                 "publishing 5/6 Auto-publishing knowledge to company KB (if new or changed)...",
                 "publishing 6/6 Company KB not configured \u2014 local analysis only. Add repo URL in Settings to "
                 "auto-share.",
                 "done 6/6 Analysis complete! Knowledge base is ready."};
  // The iterator only moves forward, so each step must come after the one before it. Once a step
  // is missing it stays at the end, and the remaining steps fail too.
  auto at = got.begin();
  for (const std::string& step : later) {
    at = std::find(at, got.end(), step);
    EXPECT_NE(at, got.end()) << step;
  }
  EXPECT_EQ(got.back(), later.back());
  EXPECT_EQ(count("analysis-done-p1"), 1u);
  EXPECT_EQ(doc_runs(), 7u);

  // Without this the done event of the first run would be counted again below.
  events.clear();
  EXPECT_EQ(analyze(), "");
  got = progress();
  EXPECT_NE(std::find(got.begin(), got.end(), "analyzing 7/7 Code unchanged \u2014 reusing existing memory docs (skipping LLM)."),
            got.end());
  // The log still holds the first run's seven lines and nothing more, so the second run asked no
  // model, yet it sends its done event and ends ready.
  EXPECT_EQ(doc_runs(), 7u);
  EXPECT_EQ(count("analysis-done-p1"), 1u);
  EXPECT_EQ(column("status"), "ready");
}

TEST_F(Pipeline, ABlankGitAddressEndsInError) {
  // The address is two spaces, not empty, so a check for an empty string alone would let it
  // through to the clone.
  add_project("git_remote", "  ", std::nullopt);
  EXPECT_EQ(analyze(),
            "Git repository URL is missing or empty for this project. Please delete and re-add the project with a "
            "valid URL.");
  EXPECT_EQ(progress(), Names{"scanning 0/5 Scanning project source..."});
  EXPECT_EQ(column("status"), "error");
  EXPECT_EQ(count("analysis-done-p1"), 0u);
  // This id is not in the table either, yet it gets its own message: the form of an id is checked
  // before the lookup.
  EXPECT_EQ(commands.call("analyze_project", {{"projectId", "../x"}}).error, "Invalid project id");
  EXPECT_EQ(commands.call("analyze_project", {{"projectId", "nope"}}).error, "Project not found in database");
}

TEST_F(Pipeline, AWebPageTakesTheConfluenceRouteAndAMissingFolderStillEndsReady) {
  testing::FakeHttpServer server;
  testing::FakeAnswer page;
  page.body = "<html><body><h1>Payments</h1><p>Refunds within 30 days.</p></body></html>";
  page.headers = {{"Content-Type", "text/html"}};
  server.on("GET", "/wiki/payments", page);
  // The type says git_local and the address sits in local_path, so the route is chosen by the web
  // address and not by the type.
  add_project("git_local", std::nullopt, server.base_url() + "/wiki/payments");
  EXPECT_EQ(analyze(), "");
  Names got = progress();
  EXPECT_EQ(got.at(1), "reading 1/5 Fetching page content from " + server.base_url() + "/wiki/payments...");
  EXPECT_FALSE(fs::exists(memory() / "code-map.md"));
  EXPECT_EQ(doc_runs(), 7u);
  EXPECT_EQ(column("status"), "ready");

  commands.exec("DELETE FROM projects");
  // Needed for the count below, which would otherwise reach 14. The second project has the same id
  // and memory folder, so seven new lines also show that the page's documents were not reused.
  fs::remove(records() / "doc-runs.log");
  add_project("git_local", std::nullopt, (root / "no-such-folder").string());
  EXPECT_EQ(analyze(), "");
  EXPECT_EQ(doc_runs(), 7u);
  EXPECT_EQ(column("status"), "ready");
}

TEST_F(Pipeline, ACancelDuringGenerationFailsTheCallAndTheNextRunRegenerates) {
  testing::TempDir source;
  testing::write_file(source / "main.rs", "fn main() {}\n");
  add_project("git_local", std::nullopt, source.path().string());
  auto gate = root.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  env.set("FAKE_RUNNER_GATE", gate.string());
  env.set("FAKE_RUNNER_OLLAMA", "wait-gate");
  std::promise<std::string> done;
  // The command blocks until the analysis ends, so it gets its own thread and the test thread
  // stays free to cancel. The promise carries the error text back.
  std::thread caller([&] { done.set_value(commands.call("analyze_project", {{"projectId", "p1"}}).error); });
  while (testing::recorded_pid(records(), "ollama") <= 0) std::this_thread::yield();
  int pid = testing::recorded_pid(records(), "ollama");
  commands.ok("cancel_project_analysis", {{"projectId", "p1"}});
  EXPECT_EQ(done.get_future().get(), "Analysis cancelled by user.");
  caller.join();
  // The runner ended with the cancel, never let through its gate.
  while (::kill(-pid, 0) == 0) std::this_thread::yield();
  // A cancel puts the project back to ready, unlike the blank address above, which leaves it in
  // error.
  EXPECT_EQ(column("status"), "ready");
  EXPECT_EQ(count("analysis-done-p1"), 0u);
  // The stored hash belongs to a finished run. Had the cancelled one left it, the next run could
  // take the unchanged code as a reason to skip generation.
  EXPECT_FALSE(fs::exists(memory() / "code-map.hash"));

  env.set("FAKE_RUNNER_OLLAMA", "doc");
  EXPECT_EQ(analyze(), "");
  // Exactly seven: the cancelled run added no line to the log, and the new run wrote every
  // document.
  EXPECT_EQ(doc_runs(), 7u);
}

}  // namespace
}  // namespace quenza

// The analysis working copy with real git and file:// bare remotes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "analysis/analysis.hpp"
#include "analysis/pipeline.hpp"
#include "shell/path_env.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/event_recorder.hpp"
#include "support/git_repo.hpp"
#include "support/process_run.hpp"
#include "support/temp_env.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::run_sync;
using Names = std::vector<std::string>;

class WorkingCopy : public ::testing::Test {
 protected:
  void SetUp() override { env.app().manage(std::make_shared<AnalysisState>()); }

  void clone(const std::string& address) {
    run_sync(analysis::clone_git_repository(env.app(), "p1", address, copy()));
  }
  std::string failure(const std::string& address) {
    try {
      clone(address);
    } catch (const Error& e) {
      return e.what();
    }
    return "(no failure)";
  }
  fs::path copy() const { return env.home().app_data_dir() / "projects" / "p1" / "repo"; }
  Names texts(const std::string& name) {
    Names out;
    for (const auto& e : events.events()) {
      if (e.name != name) continue;
      out.push_back(e.payload.is_string() ? e.payload.get<std::string>() : e.payload["message"].get<std::string>());
    }
    return out;
  }

  testing::GitIsolation git;
  testing::CommandEnv env;
  testing::TempDir remotes;
  testing::EventRecorder events{env.app()};
};

TEST_F(WorkingCopy, ClonesThenPullsThenClonesAgainAfterARewrite) {
  std::string url = testing::make_bare_repo(remotes / "shop.git", {{"README.md", "# Shop\n"}});
  clone(url);
  EXPECT_EQ(testing::read_file(copy() / "README.md"), "# Shop\n");
  EXPECT_EQ(texts("analysis-progress-p1"), Names{"Cloning Git repository: " + url + "..."});
  Names logs = texts("analysis-log-p1");
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[0], "$ git clone --depth 1 " + url + " " + copy().string());
  EXPECT_EQ(logs[1], "Cloning into '" + copy().string() + "'...\n");
  EXPECT_EQ(testing::run_process("git", {"-C", copy().string(), "rev-list", "--count", "HEAD"}).out, "1\n");

  events.clear();
  clone(url);
  EXPECT_EQ(texts("analysis-progress-p1"), Names{"Updating repository via git pull: " + url + "..."});
  EXPECT_EQ(texts("analysis-log-p1").at(0), "$ git -C " + copy().string() + " pull");

  events.clear();
  testing::rewrite_bare_repo(url, {{"README.md", "# Shop, again\n"}});
  clone(url);
  EXPECT_EQ(texts("analysis-progress-p1"),
            (Names{"Updating repository via git pull: " + url + "...", "Cloning Git repository: " + url + "..."}));
  EXPECT_EQ(testing::read_file(copy() / "README.md"), "# Shop, again\n");

  // A folder without .git is replaced by a clone.
  fs::remove_all(copy() / ".git");
  testing::write_file(copy() / "stale.txt", "old");
  events.clear();
  clone(url);
  EXPECT_FALSE(fs::exists(copy() / "stale.txt"));
  EXPECT_EQ(texts("analysis-progress-p1"), Names{"Cloning Git repository: " + url + "..."});
}

TEST_F(WorkingCopy, BadAddresses) {
  auto marker = remotes / "marker";
  EXPECT_EQ(failure("  "),
            "Git repository URL is missing or empty for this project. Please delete and re-add the project with a "
            "valid URL.");
  EXPECT_EQ(failure("--upload-pack=touch " + marker.string()),
            "Invalid repository address: --upload-pack=touch " + marker.string());
  EXPECT_FALSE(fs::exists(marker));
  std::string missing = "file://" + (remotes / "none.git").string();
  std::string text = failure(missing);
  EXPECT_EQ(text.rfind("git clone failed: ", 0), 0u) << text;
  EXPECT_NE(text.find("does not appear to be a git repository"), std::string::npos) << text;
}

TEST_F(WorkingCopy, CredentialsNeverShow) {
  std::string address = "http://user:secret@127.0.0.1:9/shop.git";
  failure(address);
  for (const auto& e : events.events()) {
    EXPECT_EQ(e.payload.dump().find("secret"), std::string::npos) << e.payload.dump();
  }
  EXPECT_EQ(texts("analysis-progress-p1"), Names{"Cloning Git repository: http://user:***@127.0.0.1:9/shop.git..."});
  EXPECT_EQ(failure(address).find("secret"), std::string::npos);
}

TEST_F(WorkingCopy, ACancelKillsAHangingGit) {
  testing::TempDir tools;
  testing::write_file(tools / "bin" / "git",
                      "#!/bin/sh\necho \"$$\" > " + (tools / "git.pid").string() +
                          "\necho 'Cloning into repo...'\nexec sleep 1000\n");
  ::chmod((tools / "bin" / "git").c_str(), 0755);
  testing::ScopedEnv path;
  path.set("PATH", std::getenv("PATH"));  // the repair below replaces it
  testing::RunnerSearchEnv search(tools.path(), tools / "bin");
  fix_path_env();
  analysis::register_analysis_cancel_flag(env.app(), "p1");
  std::promise<std::string> done;
  Runtime::get().start_workers();
  asio::co_spawn(Runtime::get().io(),
                 analysis::clone_git_repository(env.app(), "p1", "file:///nowhere/shop.git", copy()),
                 [&](std::exception_ptr ep) {
                   try {
                     if (ep) std::rethrow_exception(ep);
                     done.set_value("(cloned)");
                   } catch (const std::exception& e) {
                     done.set_value(e.what());
                   }
                 });
  ASSERT_TRUE(events.wait_until([](const std::vector<testing::RecordedEvent>& all) {
    for (const auto& e : all)
      if (e.name == "analysis-log-p1" && e.payload == "Cloning into repo...\n") return true;
    return false;
  }));
  env.ok("cancel_project_analysis", {{"projectId", "p1"}});
  EXPECT_EQ(done.get_future().get(), "Analysis cancelled by user.");
  int pid = std::stoi(testing::read_file(tools / "git.pid"));
  while (::kill(pid, 0) == 0) std::this_thread::yield();
  EXPECT_TRUE(env.app().state<AnalysisState>().children.empty());
}

}  // namespace
}  // namespace quenza

// The running binary ends everything it started: a chat assistant that hangs
// (and the process that assistant started) and a git clone whose transport
// hangs (git, its ssh stand-in and that one's child) are gone from the
// process table after the app ends by SIGTERM and after it is killed with
// SIGKILL. The app leads a session of its own, so the table shows every
// process it started, whichever parent it was handed to after the app died.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "fakes/fake_runner.hpp"
#include "support/app_process.hpp"
#include "support/git_repo.hpp"
#include "support/temp_env.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

// The processes of session `sid`, from the process table.
std::set<pid_t> session_members(pid_t sid) {
  std::set<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: its entry then reads as nothing.
    int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[1024];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0) continue;
    std::string stat(buffer, static_cast<std::size_t>(got));
    // "pid (comm) state ppid pgrp session ...": the name may hold spaces.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    rest >> state >> ppid >> pgrp >> session;
    if (session == sid) out.insert(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Waits for the file a stand-in writes its pid into.
pid_t wait_for_pid_file(const fs::path& file) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::yield();
  }
  return -1;
}

// Waits until the session has no process left; what is left otherwise.
std::set<pid_t> left_in_session(pid_t sid) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  std::set<pid_t> left = session_members(sid);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    left = session_members(sid);
  }
  return left;
}

TEST(ChildEnd, NothingTheAppStartedOutlivesIt) {
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    GitIsolation git;
    TempDir root;
    install_fake_runners(root / "bin");
    fs::remove(root / "bin" / "gemini");
    fs::remove(root / "bin" / "ollama");
    RunnerSearchEnv search{root.path(), root / "bin"};
    // The transport of an ssh address: it starts a child and waits on it.
    const fs::path ssh = root / "fake-ssh";
    write_file(ssh, "#!/bin/sh\nsleep 1000 &\necho $$ > '" + (root / "ssh.pid").string() + "'\nwait\n");
    fs::permissions(ssh, fs::perms::owner_all);
    AppOptions options{.env = {"FAKE_RUNNER_DIR=" + root.path().string(), "FAKE_RUNNER_CLAUDE=hang",
                               "GIT_SSH_COMMAND=" + ssh.string(), "QUENZA_CHILD_EXIT_GRACE_MS=200",
                               "QUENZA_PROBE_TIMEOUT_MS=20000", "QUENZA_RUNNER_IDLE_MS=3600000"},
                       .new_session = true};
    AppProcess app(options);
    const pid_t sid = app.pid();
    ASSERT_EQ(app.post_ipc("set_active_org", {{"orgId", "org1"}, {"segment", "it"}}), Json::parse(R"({"ok":null})"));

    // A chat answer from the assistant that hangs.
    Json chat = app.post_ipc("add_project", {{"project", {{"name", "Ops"}, {"type", "git_local"}}}});
    ASSERT_TRUE(chat.contains("ok")) << chat.dump();
    Json conversation = app.post_ipc("create_conversation", {{"projectId", chat["ok"]["id"]}, {"title", "Q"}});
    ASSERT_TRUE(conversation.contains("ok")) << conversation.dump();
    ASSERT_EQ(app.post_ipc("chat_with_claude", {{"projectId", chat["ok"]["id"]},
                                                {"conversationId", conversation["ok"]["id"]},
                                                {"prompt", "When is the deploy?"}}),
              Json::parse(R"({"ok":null})"));
    // An analysis whose clone waits on its transport.
    Json repo = app.post_ipc(
        "add_project", {{"project", {{"name", "Shop"}, {"type", "git_remote"}, {"url", "ssh://example.invalid/shop.git"}}}});
    ASSERT_TRUE(repo.contains("ok")) << repo.dump();
    // The call answers when the analysis ends, which it never does: the app
    // is ended first, and the call with it.
    std::string body = dump_json(Json{{"cmd", "analyze_project"}, {"args", {{"projectId", repo["ok"]["id"]}}}});
    std::jthread analysis([&app, body] {
      try {
        (void)app.client().http_request("POST", "/ipc",
                                        {{"X-Quenza-Token", app.token()}, {"Content-Type", "application/json"}}, body);
      } catch (const std::exception&) {
      }
    });

    const pid_t assistant = wait_for_pid_file(root / "claude.pid");
    const pid_t transport = wait_for_pid_file(root / "ssh.pid");
    if (assistant <= 0 || transport <= 0) app.stop();
    ASSERT_GT(assistant, 0);
    ASSERT_GT(transport, 0);
    // The app, the watcher, the assistant's shell and its sleep, git, the
    // transport's shell and its sleep, at the least.
    std::set<pid_t> running = session_members(sid);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (running.size() < 7 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      running = session_members(sid);
    }
    EXPECT_GE(running.size(), 7u);
    EXPECT_TRUE(running.contains(assistant));
    EXPECT_TRUE(running.contains(transport));

    app.signal_and_wait(signal);
    analysis.join();
    EXPECT_EQ(left_in_session(sid), std::set<pid_t>{});
  }
}

}  // namespace
}  // namespace quenza

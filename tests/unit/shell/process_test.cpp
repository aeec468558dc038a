/*
 * Starts real shell processes and checks what comes back: captured lines, exit code or signal,
 * environment, descriptors and process group. Simple cases go through run, which blocks until the
 * process has ended and its output is collected. Tests that need the live process spawn a
 * ChildProcess, act on it, then block on wait. The kernel's view under /proc serves as the
 * independent witness, so these tests need Linux.
 */
#include "shell/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/async.hpp"
#include "support/shell_spec.hpp"
#include "util/error.hpp"
#include "support/temp_env.hpp"

using namespace quenza;
using quenza::testing::run_sync;
using quenza::testing::TempDir;
using quenza::testing::write_file;
namespace fs = std::filesystem;

namespace {

using quenza::testing::sh_spec;

ProcessOutput run(ProcessSpec spec) { return run_sync(run_process(std::move(spec))); }

void write_script(const fs::path& path, const std::string& body) {
  // The kernel needs both the #! line and the execute bit to start the file by name.
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

}  // namespace

TEST(Process, LinesStatusAndSignal) {
  struct Case {
    const char* script;
    std::string out, err;
    std::optional<int> code, signal;
  };
  // The first case prints CR LF and ends without a newline: the CR is dropped, and the last line,
  // "four", still comes back with a newline. A process yields either an exit code or a signal, so
  // the other field stays empty.
  const Case cases[] = {
      {"echo one; echo two >&2; printf 'three\\r\\nfour'; exit 3", "one\nthree\nfour\n", "two\n", 3,
       std::nullopt},
      {"cat; echo done", "done\n", "", 0, std::nullopt},  // stdin is /dev/null
      {"kill -TERM $$", "", "", std::nullopt, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = run(sh_spec(c.script));
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status.code, c.code);
    EXPECT_EQ(result.status.signal, c.signal);
    EXPECT_FALSE(result.status.timed_out);
  }
}

TEST(Process, ResolvesOnTheGivenSearchPathWithExplicitEnvironment) {
  TempDir dir;
  write_script(dir / "fake-runner", "echo \"$1 A=$A\"\n");
  ProcessSpec spec;
  spec.program = "fake-runner";
  spec.args = {"--version"};
  // The missing directory comes first, so the lookup has to carry on to the second entry.
  spec.search_path = "/nonexistent:" + dir.path().string();
  spec.env = std::vector<std::string>{"A=1"};
  auto result = run(std::move(spec));
  EXPECT_EQ(result.out, "--version A=1\n");
  EXPECT_TRUE(result.status.success());

  ProcessSpec missing;
  missing.program = "fake-runner";
  missing.search_path = "/nonexistent";
  try {
    // A program that can't be found is reported as an exception, not as an exit status.
    run(std::move(missing));
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
}

TEST(Process, OwnGroupAndNoInheritedDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  std::vector<std::string> lines;
  // The shell expands $$ to its own pid, so ls lists the shell's descriptors and not its own.
  // Field 5 of stat is the process group; it equals the pid when the child leads its own group.
  auto spec = sh_spec("ls /proc/$$/fd; cut -d' ' -f5 /proc/$$/stat");
  spec.on_line = [&lines](OutputStream, std::string_view line) { lines.emplace_back(line); };
  auto child = ChildProcess::spawn(std::move(spec));
  auto status = run_sync(child->wait());
  ::close(leaked);
  EXPECT_TRUE(status.success());
  EXPECT_EQ(lines, (std::vector<std::string>{"0", "1", "2", std::to_string(child->pid())}));
}

TEST(Process, TimeoutAndKillEndTheWholeGroup) {
  TempDir dir;
  struct Case { const char* name; bool use_timeout; };
  for (const Case& c : {Case{"timeout", true}, Case{"kill", false}}) {
    SCOPED_TRACE(c.name);
    fs::path pid_file = dir / (std::string(c.name) + ".pid");
    // The final wait keeps the shell alive next to its background sleep, so there is a group of
    // two to end.
    auto spec = sh_spec("sleep 1000 & echo $! > '" + pid_file.string() + "'; wait");
    if (c.use_timeout) spec.timeout = std::chrono::milliseconds(100);
    auto child = ChildProcess::spawn(std::move(spec));
    // The redirect creates the file before echo fills it, so the loop also waits for a size above
    // zero. Killing earlier could leave no pid to look up.
    if (!c.use_timeout) {
      while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) std::this_thread::yield();
      child->kill();
    }
    auto status = run_sync(child->wait());
    EXPECT_EQ(status.timed_out, c.use_timeout);
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_FALSE(status.success());
    // The background sleep was in the group: it is gone (or a zombie).
    std::string grandchild = quenza::testing::read_file(pid_file);
    while (!grandchild.empty() && grandchild.back() == '\n') grandchild.pop_back();
    // A killed process may still show as running for a moment while it exits.
    std::string state = "Z";
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline; std::this_thread::yield()) {
      std::ifstream stat("/proc/" + grandchild + "/stat");
      std::string pid, comm;
      // The third field is the state. A failed read means the process entry is gone, which counts
      // the same as a zombie.
      if (!(stat >> pid >> comm >> state)) state = "Z";
      if (state == "Z") break;
    }
    EXPECT_EQ(state, "Z");
  }
}

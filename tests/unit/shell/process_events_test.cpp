// The process plug-in's event mode: lines with their terminators in arrival
// order across both pipes, one Terminated event, the idle bound and release.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "shell/process.hpp"
#include "support/async.hpp"
#include "support/shell_spec.hpp"
#include "support/temp_env.hpp"
#include "util/error.hpp"

using namespace quenza;
using quenza::testing::run_sync;
using quenza::testing::ScopedEnv;
using quenza::testing::TempDir;
namespace fs = std::filesystem;

namespace {

using Kind = ProcessEvent::Kind;

using quenza::testing::sh_spec;

// "out:<bytes>", "err:<bytes>" or "end:<code>/<signal>/<timed out>".
std::string describe(const ProcessEvent& e) {
  if (e.kind == Kind::Stdout) return "out:" + e.bytes;
  if (e.kind == Kind::Stderr) return "err:" + e.bytes;
  // A part that does not apply is written as "-": a normal exit gives "end:0/-/f", a kill at the
  // idle bound "end:-/9/t".
  return "end:" + (e.status.code ? std::to_string(*e.status.code) : "-") + "/" +
         (e.status.signal ? std::to_string(*e.status.signal) : "-") + "/" + (e.status.timed_out ? "t" : "f");
}

// Blocks until an event arrives; nullopt means that the end was already delivered.
std::optional<std::string> next(ChildProcess& child) {
  auto event = run_sync(child.next_event());
  if (!event) return std::nullopt;
  return describe(*event);
}

// The last element is the Terminated event, so a comparison with the list also checks how the
// child ended.
std::vector<std::string> drain(ChildProcess& child) {
  std::vector<std::string> out;
  while (auto e = next(child)) out.push_back(*e);
  return out;
}

// Signal 0 sends nothing and just asks whether the pid exists. The answer is never false: the loop
// goes on until the process is gone. Reading the state as the third word relies on a program name
// without spaces, such as (sleep).
bool process_gone(int pid) {
  // Reaped by the plug-in, or a zombie of another parent at worst.
  for (;;) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string p, comm, state;
    if (stat >> p >> comm >> state && state == "Z") return true;
    std::this_thread::yield();
  }
}

// The shell creates the file before echo writes to it, so existing is not enough; the wait goes on
// until it has content.
int read_pid(const fs::path& file) {
  while (!fs::exists(file) || fs::file_size(file) == 0) std::this_thread::yield();
  std::ifstream in(file);
  int pid = -1;
  in >> pid;
  return pid;
}

}  // namespace

TEST(ProcessEvents, LinesKeepTheirTerminators) {
  struct Case {
    const char* script;
    std::vector<std::string> events;
  };
  // A lone \r ends a line, but \r\n counts as one terminator, and a last line without any is
  // delivered as it is. cat returns at once because its input is empty. The byte \351 is not valid
  // UTF-8 by itself and must come through unchanged; signal 15 is SIGTERM, so that case has no
  // exit code.
  const Case cases[] = {
      {"printf 'a\\rb\\rc'", {"out:a\r", "out:b\r", "out:c", "end:0/-/f"}},
      {"printf 'x\\r\\ny\\nlast'; exit 4", {"out:x\r\n", "out:y\n", "out:last", "end:4/-/f"}},
      {"cat; echo 'stdin was empty'", {"out:stdin was empty\n", "end:0/-/f"}},
      {"printf 'caf\\351\\n' >&2; kill -TERM $$", {"err:caf\351\n", "end:-/15/f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = ChildProcess::spawn_events(sh_spec(c.script));
    EXPECT_EQ(drain(*child), c.events);
    EXPECT_EQ(next(*child), std::nullopt);  // the end stays the end
  }
}

TEST(ProcessEvents, StdoutAndStderrInArrivalOrder) {
  TempDir dir;
  // Each read in the script blocks on a FIFO until the test has seen the line before. Otherwise
  // both pipes could hold data at once and their order would be left to chance.
  for (const char* fifo : {"go1", "go2"}) ASSERT_EQ(::mkfifo((dir / fifo).c_str(), 0600), 0);
  // Opening a FIFO for writing waits for its reader, so the release cannot come before the shell
  // is there to take it.
  auto release = [&dir](const char* fifo) { std::ofstream(dir / fifo) << "\n"; };
  std::string d = dir.path().string();
  auto child = ChildProcess::spawn_events(
      sh_spec("echo out1; read x < '" + d + "/go1'; echo err1 >&2; read x < '" + d + "/go2'; echo out2"));
  EXPECT_EQ(next(*child), "out:out1\n");
  release("go1");
  EXPECT_EQ(next(*child), "err:err1\n");
  release("go2");
  EXPECT_EQ(drain(*child), (std::vector<std::string>{"out:out2\n", "end:0/-/f"}));
}

TEST(ProcessEvents, GrandchildHoldingStdoutEndsAfterTheGraceAndReleaseEndsIt) {
  ScopedEnv env;
  // The shell exits at once, but sleep inherited its stdout and keeps the pipe open. Waiting for
  // the pipe to close would take as long as the sleep, so the end is reported after this grace of
  // 200 ms.
  env.set("QUENZA_CHILD_EXIT_GRACE_MS", "200");
  auto child = ChildProcess::spawn_events(sh_spec("sleep 1000 & echo $!"));
  auto first = next(*child);
  ASSERT_TRUE(first && first->starts_with("out:"));
  // Skips the four characters of "out:"; stoi stops at the newline that ends the line.
  int grandchild = std::stoi(first->substr(4));
  EXPECT_EQ(drain(*child), (std::vector<std::string>{"end:0/-/f"}));
  EXPECT_EQ(::kill(grandchild, 0), 0) << "still running until released";
  child->release();
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(ProcessEvents, SilenceBeyondTheIdleBoundKillsTheGroup) {
  auto spec = sh_spec("echo hi; sleep 1000");
  // The script prints once and then stays silent for far longer than this. Signal 9 in the result
  // is SIGKILL, and the "t" tells this end from a kill that came from elsewhere.
  spec.idle_timeout = std::chrono::milliseconds(150);
  auto child = ChildProcess::spawn_events(std::move(spec));
  EXPECT_EQ(drain(*child), (std::vector<std::string>{"out:hi\n", "end:-/9/t"}));
}

TEST(ProcessEvents, ReleaseEndsARunningChild) {
  TempDir dir;
  fs::path pid_file = dir / "sleep.pid";
  // The pid is written before "ready" is printed, and wait keeps the shell alive, so at the
  // release both the shell and its sleep are running.
  auto child = ChildProcess::spawn_events(sh_spec("sleep 1000 & echo $! > '" + pid_file.string() + "'; echo ready; wait"));
  EXPECT_EQ(next(*child), "out:ready\n");
  int grandchild = read_pid(pid_file);
  child->release();
  EXPECT_TRUE(process_gone(child->pid()));
  EXPECT_TRUE(process_gone(grandchild));
  child->release();  // twice is harmless
}

TEST(ProcessEvents, NulBytesAreRefused) {
  auto with_nul_arg = sh_spec("echo never");
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold just "a".
  with_nul_arg.args.push_back(std::string("a\0b", 3));
  auto with_nul_env = sh_spec("echo never");
  with_nul_env.env = std::vector<std::string>{std::string("A=1\0B=2", 7)};
  for (auto* spec : {&with_nul_arg, &with_nul_env}) {
    try {
      ChildProcess::spawn_events(*spec);
      ADD_FAILURE() << "started";
    } catch (const Error& e) {
      // Error 22 is EINVAL, the same for an argument and for an environment entry.
      EXPECT_STREQ(e.what(), "Invalid argument (os error 22)");
    }
  }
}

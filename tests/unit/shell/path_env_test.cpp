#include "shell/path_env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "support/temp_env.hpp"

using namespace quenza;
using quenza::testing::TempDir;
using quenza::testing::read_file;
using quenza::testing::write_file;

TEST(PathEnv, RepairRule) {
  struct Case {
    const char* name;
    std::optional<std::string> login;
    std::optional<std::string> inherited;
    std::string want;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
      {"usr bin only", std::nullopt, "/usr/bin", "/usr/bin:/usr/local/bin:/opt/homebrew/bin:/bin"},
      {"all present", std::nullopt, "/bin:/usr/bin:/opt/homebrew/bin:/usr/local/bin",
       "/bin:/usr/bin:/opt/homebrew/bin:/usr/local/bin"},
      {"trailing slash", std::nullopt, "/usr/local/bin/:/bin",
       "/usr/local/bin/:/bin:/usr/local/bin:/opt/homebrew/bin:/usr/bin"},
      {"empty path", std::nullopt, "", ":/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin"},
      {"login answer", "  /a:/b\n", "/usr/bin", "/a:/b:/usr/bin"},
      {"login and own overlap", "/a:/usr/bin\n", "/usr/bin:/c:/a", "/a:/usr/bin:/c"},
      {"login, own not utf-8", "/a\n", "/b\xff", "/a"},
      {"login blanks", " \n\t\n", "/usr/bin", "/usr/bin:/usr/local/bin:/opt/homebrew/bin:/bin"},
      {"banner first", "Welcome to the machine\n/x:/y\n", std::nullopt, "/x:/y"},
      // White space is Unicode's: an em space does not end up inside PATH.
      {"unicode space", "\u2003/a:/b\u2003\n", "/usr/bin", "/a:/b:/usr/bin"},
      {"unicode blanks", "\u2003\u00a0\n", "/usr/bin", "/usr/bin:/usr/local/bin:/opt/homebrew/bin:/bin"},
      // A PATH that is not valid text counts as unset.
      {"path not utf-8", std::nullopt, "/usr/bin:/b\xff", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repair_search_path(c.login, c.inherited), c.want);
  }
}

TEST(PathEnv, LoginShellCases) {
  TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    auto path = dir / name;
    write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path.string();
  };
  // Long enough for a shell's start on a loaded machine; the hanging shell
  // still ends by it.
  setenv("QUENZA_LOGIN_SHELL_TIMEOUT_MS", "2000", 1);
  set_environment_writes(false);

  struct Case {
    const char* name;
    std::string shell;
    std::optional<std::string> login;  // nullopt: the fallback rule
  };
  const Case cases[] = {
      {"answers", script("ok", "printf '  /a:/b\\n'\n"), "/a:/b"},
      {"banner", script("banner", "echo 'Last login: today'\necho /x:/y\n"), "/x:/y"},
      {"status 1", script("fails", "echo /p:/q\nexit 1\n"), std::nullopt},
      {"blanks", script("blank", "echo '   '\n"), std::nullopt},
      {"missing program", (dir / "no-such-shell").string(), std::nullopt},
      {"hangs", script("hangs", "sleep 60\n"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = current_search_path();
    setenv("SHELL", c.shell.c_str(), 1);
    auto started = std::chrono::steady_clock::now();
    fix_path_env();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(current_search_path(), repair_search_path(c.login, before));
    if (c.login) {
      EXPECT_TRUE(current_search_path().starts_with(*c.login + ":"));
    }
  }
  unsetenv("SHELL");
}

TEST(PathEnv, AToolOnTheStartPathOrTheLoginShellPathIsFound) {
  TempDir dir;
  auto tool = [&](const std::string& folder, const std::string& name) {
    std::filesystem::create_directories(dir / folder);
    write_file(dir / folder / name, "#!/bin/sh\n");
    chmod((dir / folder / name).c_str(), 0755);
  };
  tool("start", "from-start");
  tool("login", "from-login");
  auto shell = [&](const std::string& name, const std::string& path) {
    write_file(dir / name, "#!/bin/sh\necho " + path + "\n");
    chmod((dir / name).c_str(), 0755);
    return (dir / name).string();
  };
  set_environment_writes(false);
  // The first answer stands for the path the process was started with.
  setenv("SHELL", shell("first", (dir / "start").string()).c_str(), 1);
  fix_path_env();
  setenv("SHELL", shell("second", (dir / "login").string()).c_str(), 1);
  fix_path_env();
  unsetenv("SHELL");

  EXPECT_TRUE(current_search_path().starts_with((dir / "login").string() + ":"));
  EXPECT_EQ(find_on_search_path("from-start"), dir / "start" / "from-start");
  EXPECT_EQ(find_on_search_path("from-login"), dir / "login" / "from-login");
}

TEST(PathEnv, TheLoginShellAnswerIsKeptWhileFreshAndUnchanged) {
  TempDir dir;
  auto log = dir / "asked.log";
  auto shell = dir / "counting-shell";
  auto write_shell = [&](const std::string& path) {
    write_file(shell, "#!/bin/sh\necho asked >> '" + log.string() + "'\necho " + path + "\n");
    chmod(shell.c_str(), 0755);
  };
  auto asked = [&] {
    std::string text = std::filesystem::exists(log) ? read_file(log) : "";
    return std::count(text.begin(), text.end(), '\n');
  };
  set_environment_writes(false);
  write_shell("/kept/a");
  setenv("SHELL", shell.c_str(), 1);
  for (int i = 0; i < 3; ++i) fix_path_env();
  EXPECT_EQ(asked(), 1);
  EXPECT_TRUE(current_search_path().starts_with("/kept/a:")) << current_search_path();

  // A changed shell program is asked again.
  write_shell("/kept/bb");
  fix_path_env();
  EXPECT_EQ(asked(), 2);
  EXPECT_TRUE(current_search_path().starts_with("/kept/bb:")) << current_search_path();

  // So is an unchanged one once its answer is older than the keeping time.
  setenv("QUENZA_LOGIN_SHELL_KEEP_MS", "0", 1);
  fix_path_env();
  EXPECT_EQ(asked(), 3);
  unsetenv("QUENZA_LOGIN_SHELL_KEEP_MS");
  fix_path_env();
  EXPECT_EQ(asked(), 3);
  unsetenv("SHELL");
}

// The start-up repair goes on beside the start: it returns while the login
// shell is still held (here by a FIFO no one has opened yet), and a reader
// of the search path waits for the shell's answer instead of the path the
// process was started with.
TEST(PathEnv, TheStartRepairDoesNotHoldTheStartAndReadersWaitForIt) {
  TempDir dir;
  auto gate = dir / "gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  auto shell = dir / "held-shell";
  write_file(shell, "#!/bin/sh\nread _ < '" + gate.string() + "'\necho /answered/late\n");
  chmod(shell.c_str(), 0755);
  setenv("QUENZA_LOGIN_SHELL_TIMEOUT_MS", "60000", 1);
  setenv("SHELL", shell.c_str(), 1);
  begin_path_repair();
  // Reached only because the repair did not wait for the held shell.
  {
    std::ofstream open_gate(gate);
    open_gate << "go\n";
  }
  EXPECT_TRUE(current_search_path().starts_with("/answered/late:")) << current_search_path();
  // The process environment keeps its own: other threads may read it.
  const char* own = getenv("PATH");
  EXPECT_TRUE(!own || std::string_view(own).find("/answered/late") == std::string_view::npos) << own;
  unsetenv("SHELL");
  unsetenv("QUENZA_LOGIN_SHELL_TIMEOUT_MS");
}

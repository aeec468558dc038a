#include "shell/path_env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>

#include "support/temp_env.hpp"

using namespace quenza;
using quenza::testing::TempDir;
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
      {"login answer", "  /a:/b\n", "/usr/bin", "/a:/b"},
      {"login blanks", " \n\t\n", "/usr/bin", "/usr/bin:/usr/local/bin:/opt/homebrew/bin:/bin"},
      {"banner first", "Welcome to the machine\n/x:/y\n", std::nullopt, "/x:/y"},
      // White space is Unicode's: an em space does not end up inside PATH.
      {"unicode space", "\u2003/a:/b\u2003\n", "/usr/bin", "/a:/b"},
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
  setenv("QUENZA_LOGIN_SHELL_TIMEOUT_MS", "400", 1);
  set_environment_writes(false);

  struct Case {
    const char* name;
    std::string shell;
    std::optional<std::string> want;  // nullopt: the fallback rule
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
    // Start each case from a known inherited value.
    setenv("SHELL", script("reset", "echo /usr/bin\n").c_str(), 1);
    fix_path_env();
    ASSERT_EQ(current_search_path(), "/usr/bin");

    setenv("SHELL", c.shell.c_str(), 1);
    auto started = std::chrono::steady_clock::now();
    fix_path_env();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(current_search_path(),
              c.want.value_or("/usr/bin:/usr/local/bin:/opt/homebrew/bin:/bin"));
  }
  unsetenv("SHELL");
}

/*
 * Runs the built binary with --version and with --help, expecting status 0, the exact version
 * line, and a help text that mentions the four options listed.
 */
#include <gtest/gtest.h>

#include "support/process_run.hpp"
#include "support/test_paths.hpp"

using quenza::testing::run_process;

TEST(Entry, VersionAndHelp) {
  auto version = run_process(QUENZA_BINARY, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quenza 0.1.0\n");

  auto help = run_process(QUENZA_BINARY, {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--headless", "--port", "--dev-url", "--test-dialogs"}) {
    SCOPED_TRACE(option);
    EXPECT_NE(help.out.find(option), std::string::npos);
  }
}

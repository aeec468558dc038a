// The main of every test executable: the command table is joined once, as
// the app does at start-up, before any test dispatches a command.
#include <gtest/gtest.h>

#include "app/command_lists.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  quenza::install_all_commands();
  return RUN_ALL_TESTS();
}

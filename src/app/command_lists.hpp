#pragma once
#include <vector>

#include "commands/registry.hpp"

namespace quenza {

// The command lists of every module.
std::vector<CommandList> all_command_lists();

// Installs them as the process's dispatcher (see install_commands).
void install_all_commands();

}  // namespace quenza

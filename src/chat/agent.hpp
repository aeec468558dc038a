#pragma once

#include "commands/registry.hpp"

namespace quenza {

// The module's commands, for the dispatcher.
CommandList agent_commands();

}  // namespace quenza

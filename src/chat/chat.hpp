#pragma once

#include "commands/registry.hpp"

namespace quenza {

// The module's commands, for the dispatcher.
CommandList chat_commands();

}  // namespace quenza

#pragma once

#include "commands/registry.hpp"

namespace quenza {

// The module's commands, for the dispatcher.
CommandList market_data_commands();

}  // namespace quenza

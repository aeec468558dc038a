#pragma once

#include "commands/registry.hpp"

namespace quenza {

// The module's commands, for the dispatcher.
CommandList collab_sync_commands();

}  // namespace quenza

#pragma once

#include "commands/registry.hpp"

namespace quenza {

// The module's commands, for the dispatcher.
CommandList qa_cache_commands();

}  // namespace quenza

#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "commands/registry.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

// The conversation's newest `limit` stored messages as (role, content),
// oldest first; empty when the pool, the query or a row cannot be read.
Task<std::vector<std::pair<std::string, std::string>>> load_recent_turns(App& app, std::string conversation_id,
                                                                         std::int64_t limit);

// True only when the setting web_search_enabled is exactly "1" or "true";
// false when the settings cannot be read.
Task<bool> web_search_enabled(App& app);

// The module's commands, for the dispatcher.
CommandList web_search_commands();

}  // namespace quenza

#pragma once
#include <functional>
#include <string>

#include "util/runtime.hpp"
#include "commands/registry.hpp"

namespace quenza {

class App;

// The project's folder in the company knowledge repository, relative to the
// organisation's clone. Until the knowledge repository is built it fails.
Task<std::string> ensure_project_kb_folder(App& app, std::string project_id);

// The module's commands, for the dispatcher.
CommandList kb_commands();

}  // namespace quenza

#pragma once
#include <functional>
#include <string>

#include "shell/runtime.hpp"

namespace quenza {

class App;

using EnsureProjectKbFolderFn = std::function<Task<std::string>(App&, std::string project_id)>;

// The project's folder in the company knowledge repository, relative to the
// organisation's clone. Until the knowledge repository is built the default
// fails; `set_ensure_project_kb_folder` installs another implementation.
Task<std::string> ensure_project_kb_folder(App& app, std::string project_id);
void set_ensure_project_kb_folder(EnsureProjectKbFolderFn fn);

}  // namespace quenza

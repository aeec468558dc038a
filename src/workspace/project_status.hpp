#pragma once
// The project row's analysis fields, written when an analysis or an import of
// shared documents ends.
#include <string>

#include "util/runtime.hpp"

namespace quenza {

class App;

// Sets the project's status and stamps last_analyzed_at. No row: no error.
Task<void> stamp_project_status(App& app, std::string project_id, std::string status);
// Sets the project's memory_path. No row: no error.
Task<void> update_project_memory_path(App& app, std::string project_id, std::string memory_path);

}  // namespace quenza

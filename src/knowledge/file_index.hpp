#pragma once
#include <filesystem>
#include <string>

#include "util/runtime.hpp"

namespace quenza {

class App;

// Replaces the project's knowledge-file rows with one row per entry of the
// memory folder (not recursive) whose extension is exactly "md". One
// transaction: when an insert fails the earlier rows stay as they were and
// the database's text is thrown. A folder that cannot be listed gives no rows.
Task<void> index_knowledge_files(App& app, std::string project_id, std::filesystem::path memory_dir);

}  // namespace quenza

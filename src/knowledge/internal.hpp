#pragma once
// The per-project import lock shared by the knowledge module's source files.
#include <string>

#include "util/keyed_lock.hpp"
#include "util/runtime.hpp"

namespace quenza::knowledge_detail {

// Serialises imports (and replacing) per project id.
Task<KeyedLock::Guard> lock_project_imports(std::string project_id);

}  // namespace quenza::knowledge_detail

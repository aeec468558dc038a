#pragma once
#include <string_view>

#include "util/hook.hpp"

namespace quenza {

// Calls of retrieval into higher subsystems.
struct RetrievalHooks {
  // The code map's line test: whether a line starts a declaration or an API
  // route. Without it no line does, and code is cut by windows only.
  Hook<bool(std::string_view line)> is_symbol_boundary_line;
};

}  // namespace quenza

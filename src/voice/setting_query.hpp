#pragma once
#include <optional>
#include <string>

#include "util/runtime.hpp"

namespace quenza {

class App;

namespace voice {

// The trimmed `openai_api_key`, or nullopt when it is missing or blank.
// Throws like `read_setting`.
Task<std::optional<std::string>> query_openai_key(App& app);

}  // namespace voice
}  // namespace quenza

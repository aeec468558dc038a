#pragma once
#include <optional>
#include <string>

#include "util/runtime.hpp"

namespace quenza {

class App;

namespace voice {

// One settings value read with its own query: nullopt for a missing row or a
// value that is not text. Throws Error with the pool's or the database's text.
Task<std::optional<std::string>> query_setting(App& app, std::string key);

// The trimmed `openai_api_key`, or nullopt when it is missing or blank.
// Throws like `query_setting`.
Task<std::optional<std::string>> query_openai_key(App& app);

}  // namespace voice
}  // namespace quenza

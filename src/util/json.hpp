#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace quenza {

// Records keep their declared key order; provider request bodies use the
// sorted `nlohmann::json` instead.
using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// Compact JSON text; invalid UTF-8 in strings is replaced instead of throwing.
inline std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
inline std::string dump_json(const SortedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quenza

#pragma once
#include <optional>
#include <string>
#include <string_view>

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

// The value, or JSON null when there is none.
template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Parses JSON text (the whole text one value, JSON white space around it)
// like `Json::parse`, but notices a key given twice in one object, which a
// DOM parse keeps silently: in objects nested at least `from_depth` deep (the
// top-level value has depth 1) such a key holds a duplicate marker instead of
// any of its values, for a record reader to refuse; shallower objects keep the
// last value. Malformed text gives a discarded value (`is_discarded()`).
Json parse_json_marking_duplicates(std::string_view text, std::size_t from_depth = 1);

// Whether `v` is the marker of a key given twice (a binary value, which JSON
// text never yields).
inline bool is_duplicate_marker(const Json& v) { return v.is_binary(); }

}  // namespace quenza

#pragma once
#include <cstddef>
#include <string_view>

#include "util/json.hpp"

namespace quenza {

// The same result as `parse_json_marking_duplicates`, read by a scanner of
// our own: strings are found with word-wide searches, copied once from the
// text and moved into the value, where nlohmann's lexer copies each character
// twice. For request bodies, which carry tens of MB of Base64 in one string.
Json scan_json_marking_duplicates(std::string_view text, std::size_t from_depth = 1);

}  // namespace quenza

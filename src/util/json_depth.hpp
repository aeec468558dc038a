#pragma once
#include <cstddef>
#include <string_view>

#include "util/json.hpp"

namespace quenza {

// How deep outside JSON (request bodies, stored values) may nest: copying,
// comparing and dumping recurse, so a deeper value would overflow the stack.
constexpr std::size_t kJsonDepthLimit = 256;

// Whether the arrays and objects of `text` nest deeper than `limit`; text
// inside strings does not count. Meant to run before parsing.
bool nests_deeper_than(std::string_view text, std::size_t limit = kJsonDepthLimit);

// About how many bytes the parsed value of `text` takes in memory, read
// before parsing: text in strings costs its size, but every value costs a
// value's slot and its share of its array's growth, every member a map node
// and a key, whatever its text's size. So "[1,1,…]" costs some sixteen times
// its text, a string of Base64 about its own size.
std::size_t parsed_json_bytes(std::string_view text);

// Parses outside JSON: malformed text or a value nested deeper than
// kJsonDepthLimit gives a discarded value (`is_discarded()`).
template <class J = Json>
J parse_outside_json(std::string_view text) {
  if (nests_deeper_than(text)) return J(J::value_t::discarded);
  return J::parse(text, nullptr, false);
}

}  // namespace quenza

#include "util/json_depth.hpp"

namespace quenza {

bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::size_t parsed_json_bytes(std::string_view text) {
  // A value (nlohmann's 16 bytes) and as much again for the spare room of a
  // growing array; a member's map node with its key's string object; a
  // string's own object on the heap.
  constexpr std::size_t kValue = 32, kMember = 96, kString = 32;
  std::size_t bytes = kValue;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      else
        ++bytes;
    } else if (c == '"') {
      in_string = true;
      bytes += kString;
    } else if (c == ',' || c == '[' || c == '{') {
      bytes += kValue;
    } else if (c == ':') {
      bytes += kMember;
    }
  }
  return bytes;
}

}  // namespace quenza

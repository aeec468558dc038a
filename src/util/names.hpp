#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Names made from user text for files and folders.
namespace quenza {

namespace text {

// The one slug rule: trimmed and lower-cased (full mapping), every character
// other than an ASCII letter or digit a separator, the non-empty pieces
// joined by "-"; at most `max_pieces` pieces and `max_chars` characters
// (the cut may leave a trailing "-"); `fallback` when nothing is left.
std::string slugify(std::string_view text, std::size_t max_pieces, std::size_t max_chars,
                    std::string_view fallback);

}  // namespace text
}  // namespace quenza

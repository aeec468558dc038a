#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Names made from user text for files and folders.
namespace quenza {

namespace text {

// The one slug rule: trimmed and lower-cased (full mapping), every character
// other than an ASCII letter or digit a separator, the non-empty pieces
// joined by "-"; at most `max_pieces` pieces and `max_chars` characters
// (the cut may leave a trailing "-"); `fallback` when nothing is left.
std::string slugify(std::string_view text, std::size_t max_pieces, std::size_t max_chars,
                    std::string_view fallback);

// Tags as records keep them: trimmed, leading "#"s dropped, lower-cased,
// then only ASCII letters, digits, "-" and "_" kept, at most 40 of them;
// empty and repeated tags dropped; the first `max_tags` left.
std::vector<std::string> normalize_tags(const std::optional<std::vector<std::string>>& tags,
                                        std::size_t max_tags);

}  // namespace text
}  // namespace quenza

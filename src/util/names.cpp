#include "util/names.hpp"

#include "util/text.hpp"

namespace quenza {

namespace text {

std::string slugify(std::string_view text, std::size_t max_pieces, std::size_t max_chars,
                    std::string_view fallback) {
  const std::string lowered = to_lower(trim(text));
  std::string out;
  std::size_t pieces = 0;
  bool in_piece = false;
  for (char c : lowered) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      in_piece = false;
      continue;
    }
    if (!in_piece) {
      if (pieces == max_pieces) break;
      if (pieces > 0) out += '-';
      ++pieces;
      in_piece = true;
    }
    out += c;
  }
  if (out.empty()) return std::string(fallback);
  if (out.size() > max_chars) out.resize(max_chars);
  return out;
}

}  // namespace text
}  // namespace quenza

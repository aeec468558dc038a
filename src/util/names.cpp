/*
 * Reduces free user text to short ASCII names, either one slug or a list of distinct tags, by
 * filtering the lower-cased text byte by byte.
 */
#include "util/names.hpp"

#include <algorithm>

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
    // Bytes of non-ASCII characters land here too, so "Café 2" becomes "caf-2". A run of
    // separators only closes the piece; the dash waits for the next piece, so none leads or
    // doubles.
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

std::vector<std::string> normalize_tags(const std::optional<std::vector<std::string>>& tags,
                                        std::size_t max_tags) {
  auto kept_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  std::vector<std::string> out;
  if (!tags) return out;
  for (const std::string& raw : *tags) {
    // Counts kept tags, so empty and repeated ones use up no place.
    if (out.size() == max_tags) break;
    std::string_view t = trim(raw);
    while (!t.empty() && t.front() == '#') t.remove_prefix(1);
    std::string kept;
    for (char c : to_lower(t)) {
      if (kept.size() == 40) break;
      if (kept_char(c)) kept += c;
    }
    // Compared after filtering and cutting: "#My Tag" and "mytag" are the same, as are long tags
    // that share their first 40 kept characters.
    if (kept.empty() || std::find(out.begin(), out.end(), kept) != out.end()) continue;
    out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace text
}  // namespace quenza

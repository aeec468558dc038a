#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Unicode text helpers on UTF-8 strings. "White space" is the Unicode
// White_Space property; character counts are Unicode scalar values.
namespace quenza::text {

// Decodes the scalar value starting at `pos` and advances `pos` past it.
// An ill-formed sequence yields U+FFFD and advances by its maximal subpart.
char32_t next_char(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view s);
// Every ill-formed subsequence replaced by U+FFFD (one per maximal subpart).
std::string to_valid_utf8(std::string_view s);

bool is_space(char32_t c);
// Unicode Alphabetic; Numeric is the General Categories Nd, Nl and No.
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_alnum(char32_t c);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);
// Pieces between runs of white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);
// The maximal runs of characters for which `inside(c)` holds, in order.
template <class Inside>
std::vector<std::string_view> split_runs(std::string_view s, Inside inside) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    const bool in = inside(next_char(s, pos));
    if (in && start == std::string_view::npos) start = at;
    if (!in && start != std::string_view::npos) {
      out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}
// Without the spaces and tabs at either end (HTTP's optional white space);
// every other character stays.
std::string_view trim_spaces_and_tabs(std::string_view s);

// What split_lines does with a "\r" that ends the last line when no "\n"
// follows it.
enum class LastLineCr { keep, drop };
// The lines of `text`, split at "\n", each without the "\r" of a "\r\n"
// ending. A text ending in "\n" has no empty last line; an empty text has no
// line. At most `limit` lines, the first ones.
std::vector<std::string_view> split_lines(std::string_view text, LastLineCr last_cr = LastLineCr::keep,
                                          std::size_t limit = SIZE_MAX);

// Whether `needle` occurs in `haystack` (an empty needle always does).
bool contains(std::string_view haystack, std::string_view needle);
// Every occurrence of `from` replaced by `to`, left to right; a replacement is
// not searched again. An empty `from` changes nothing.
void replace_all(std::string& s, std::string_view from, std::string_view to);

// Equal when compared with ASCII letters folded to lower case; other bytes
// must match exactly.
bool iequals(std::string_view a, std::string_view b);

// Each byte as two lower-case hexadecimal digits.
std::string lower_hex(std::string_view bytes);

// Full Unicode lower-case mapping (context-sensitive final sigma included).
std::string to_lower(std::string_view s);
std::string ascii_lower(std::string_view s);
// Full Unicode upper-case mapping ("ß" becomes "SS").
std::string to_upper(std::string_view s);

// `value` with exactly `decimals` digits after the point (at most 20),
// rounding the exact binary value with ties to even (62.5 gives "62", 3.25
// gives "3.2"). A value of 1e15 or more either way is shown with six
// significant digits in exponent form ("-1e+308"), so no text grows past a
// few dozen characters; "nan" and "inf" stay as printf writes them.
std::string fixed_decimals(double value, int decimals);

// Number of scalar values.
std::size_t char_count(std::string_view s);
// The first `n` scalar values (the whole text when it has fewer).
std::string_view take_chars(std::string_view s, std::size_t n);
// The longest start of `s` of at most `max_bytes` bytes that ends on a
// character boundary (the whole text when it is that short); empty when the
// first character is longer. A text that is no UTF-8 there is cut at the
// bound.
std::string_view take_bytes(std::string_view s, std::size_t max_bytes);
// `s` in consecutive pieces of at most `max_bytes` (at least 4) bytes, each
// cut with take_bytes, so every piece of a valid text is valid; none for "".
std::vector<std::string_view> byte_pieces(std::string_view s, std::size_t max_bytes);

}  // namespace quenza::text

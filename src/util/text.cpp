#include "util/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace quenza::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

char32_t next_char(std::string_view s, std::size_t& pos) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = at(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t need;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return kReplacement;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    if (i >= s.size()) {
      pos = i;
      return kReplacement;
    }
    unsigned char b = at(i);
    bool ok = k == 0 ? (b >= lo && b <= hi) : is_cont(b);
    if (!ok) {
      pos = i;  // the maximal subpart ends before the offending byte
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  pos = i;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    char32_t c = next_char(s, pos);
    // A genuine U+FFFD is three bytes long; a replacement from bad input is not
    // always, so compare the bytes.
    if (c == kReplacement && s.substr(start, pos - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t pos = 0; pos < s.size();) append_utf8(out, next_char(s, pos));
  return out;
}

bool is_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  auto category = u_charType(static_cast<UChar32>(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

bool is_alnum(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_space(next_char(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  // Read from the end, so trimming a text of tens of megabytes costs its tail only. An ASCII byte
  // is never part of another character, so it ends a character wherever it stands: a non-ASCII
  // run is decoded forwards from the ASCII byte before it, exactly as a scan from the start would.
  std::size_t end = s.size();
  while (end > 0) {
    auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!is_space(b)) return s.substr(0, end);
      --end;
      continue;
    }
    std::size_t from = end;
    while (from > 0 && static_cast<unsigned char>(s[from - 1]) >= 0x80) --from;
    std::size_t keep = from;  // byte offset after the run's last non-space character
    for (std::size_t pos = from; pos < end;) {
      char32_t c = next_char(s, pos);
      if (!is_space(c)) keep = pos;
    }
    if (keep > from) return s.substr(0, keep);
    end = from;
  }
  return s.substr(0, 0);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view trim_spaces_and_tabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_lines(std::string_view text, LastLineCr last_cr, std::size_t limit) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size() && lines.size() < limit) {
    std::size_t end = text.find('\n', start);
    bool last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    if ((!last || last_cr == LastLineCr::drop) && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (last) break;
    start = end + 1;
  }
  return lines;
}

bool iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t word = std::string_view::npos;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    bool space = is_space(next_char(s, pos));
    if (space && word != std::string_view::npos) {
      out.push_back(s.substr(word, start - word));
      word = std::string_view::npos;
    } else if (!space && word == std::string_view::npos) {
      word = start;
    }
  }
  if (word != std::string_view::npos) out.push_back(s.substr(word));
  return out;
}

namespace {

bool is_ascii(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Full case mapping through UTF-16 under the root locale; `ascii` maps the
// text when ICU cannot.
std::string map_case(std::string_view s, CaseMap map, std::string (*ascii)(std::string_view)) {
  std::string valid = to_valid_utf8(s);
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> utf16(valid.size() + 1);
  int32_t len16 = 0;
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &len16, valid.data(),
                static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return ascii(valid);
  std::vector<UChar> mapped(static_cast<std::size_t>(len16) * 3 + 1);
  status = U_ZERO_ERROR;
  int32_t len_mapped = map(mapped.data(), static_cast<int32_t>(mapped.size()), utf16.data(), len16, "", &status);
  if (U_FAILURE(status)) return ascii(valid);
  std::string out(static_cast<std::size_t>(len_mapped) * 3 + 1, '\0');
  int32_t len8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len8, mapped.data(), len_mapped, &status);
  if (U_FAILURE(status)) return ascii(valid);
  out.resize(static_cast<std::size_t>(len8));
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

std::string lower_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

std::string to_lower(std::string_view s) {
  // ASCII text maps the same under the root locale's full mapping.
  if (is_ascii(s)) return ascii_lower(s);
  return map_case(s, u_strToLower, ascii_lower);
}

std::string to_upper(std::string_view s) {
  if (is_ascii(s)) return ascii_upper(s);
  return map_case(s, u_strToUpper, ascii_upper);
}

std::string fixed_decimals(double value, int decimals) {
  // printf rounds the exact binary value, ties to even; never std::round.
  char buffer[400];
  // Past 15 digits a double's figures are noise, and a hostile quote of
  // -1e308 would print 309 of them: such a value is shown in exponent form.
  constexpr double kFixedLimit = 1e15;
  const bool huge = std::isfinite(value) && std::fabs(value) >= kFixedLimit;
  int n = huge ? std::snprintf(buffer, sizeof buffer, "%.6g", value)
               : std::snprintf(buffer, sizeof buffer, "%.*f", std::clamp(decimals, 0, 20), value);
  if (n < 0) return {};
  return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // Built anew rather than replaced in place, which would move the tail once
  // per occurrence.
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit = s.find(from); hit != std::string::npos; hit = s.find(from, pos)) {
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(s, pos);
  s = std::move(out);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) next_char(s, pos);
  return n;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < s.size(); ++k) next_char(s, pos);
  return s.substr(0, pos);
}

std::string_view take_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  // At most three continuation bytes end a character; where there are more
  // the text is no UTF-8 and is cut at the bound.
  for (std::size_t back = 0; back < 3 && end > 0 && is_cont(static_cast<unsigned char>(s[end])); ++back) --end;
  if (is_cont(static_cast<unsigned char>(s[end]))) end = max_bytes;
  return s.substr(0, end);
}

std::vector<std::string_view> byte_pieces(std::string_view s, std::size_t max_bytes) {
  std::vector<std::string_view> pieces;
  while (!s.empty()) {
    std::string_view piece = take_bytes(s, max_bytes);
    // A bound below one character's length: the bound wins, so the pieces
    // still end.
    if (piece.empty()) piece = s.substr(0, std::max<std::size_t>(max_bytes, 1));
    pieces.push_back(piece);
    s.remove_prefix(piece.size());
  }
  return pieces;
}

}  // namespace quenza::text

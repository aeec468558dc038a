#include "chat/failure_reason.hpp"

#include <algorithm>
#include <vector>

#include "util/text.hpp"

namespace quenza {

namespace {

constexpr std::size_t kMaxShownChars = 300;
constexpr std::string_view kRedacted = "[redacted]";
// A configured key shorter than this would blank out ordinary words.
constexpr std::size_t kMinKnownKey = 4;

bool ascii_between(char c, char low, char high) { return c >= low && c <= high; }

// Skips the escape sequence that starts at `s[i]` (ESC): CSI (colours,
// cursor moves) up to its final byte, OSC (titles, links) up to BEL or
// ESC \, else the one byte after ESC.
std::size_t skip_escape(std::string_view s, std::size_t i) {
  ++i;
  if (i >= s.size()) return i;
  if (s[i] == '[') {
    ++i;
    while (i < s.size() && ascii_between(s[i], 0x20, 0x3f)) ++i;
    if (i < s.size() && ascii_between(s[i], 0x40, 0x7e)) ++i;
    return i;
  }
  if (s[i] == ']') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return i;
  }
  return i + 1;
}

bool is_control(char32_t c) { return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f); }

// Escape sequences removed, every other control character a space.
std::string without_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b') {
      i = skip_escape(s, i);
      continue;
    }
    std::size_t start = i;
    char32_t c = text::next_char(s, i);
    if (is_control(c))
      out += ' ';
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

// The configured keys, longest first so that a key inside another goes with it.
std::vector<std::string> known_keys(const ProviderKeys& keys) {
  std::vector<std::string> out;
  for (const std::optional<std::string>* key : {&keys.openai_api_key, &keys.anthropic_api_key, &keys.google_api_key}) {
    if (!*key) continue;
    std::string_view value = text::trim(**key);
    if (value.size() >= kMinKnownKey) out.emplace_back(value);
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// The letters, digits and joiners keys and tokens are made of.
bool is_token_char(char c) {
  return ascii_between(c, 'a', 'z') || ascii_between(c, 'A', 'Z') || ascii_between(c, '0', '9') || c == '-' ||
         c == '_' || c == '+';
}

bool looks_like_key(std::string_view word) {
  if (word.starts_with("sk-") && word.size() >= 7) return true;
  if (word.starts_with("AIza") && word.size() >= 20) return true;
  bool lower = false, upper = false, digit = false, hex = true;
  for (char c : word) {
    lower = lower || ascii_between(c, 'a', 'z');
    upper = upper || ascii_between(c, 'A', 'Z');
    digit = digit || ascii_between(c, '0', '9');
    hex = hex && (ascii_between(c, '0', '9') || ascii_between(c, 'a', 'f') || ascii_between(c, 'A', 'F'));
  }
  if (hex && word.size() >= 32) return true;
  // Model names and paths are lower case and shorter; random tokens mix.
  if (word.size() >= 24 && lower && upper && digit) return true;
  return word.size() >= 32 && digit && (lower || upper);
}

// A name whose value after "=" is a secret whatever it looks like.
bool names_a_secret(std::string_view word) {
  std::string lower = text::ascii_lower(word);
  for (std::string_view end : {"key", "token", "secret", "password"})
    if (lower.ends_with(end)) return true;
  return false;
}

// Key-shaped words, the word after "Bearer " and the value of a secret's
// "name=" replaced.
std::string without_token_words(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::string_view previous;      // the last word
  std::size_t previous_end = 0;   // where it ended in `s`
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_token_char(s[i])) {
      out += s[i++];
      continue;
    }
    std::size_t start = i;
    while (i < s.size() && is_token_char(s[i])) ++i;
    std::string_view word = s.substr(start, i - start);
    std::string_view gap = s.substr(previous_end, start - previous_end);
    bool after_bearer = !previous.empty() && text::ascii_lower(previous) == "bearer" && !gap.empty() &&
                        text::is_blank(gap);
    bool secret_value = !previous.empty() && gap == "=" && names_a_secret(previous);
    if (after_bearer) {
      // A bearer token may hold dots and slashes: all of it up to the next space.
      while (i < s.size() && s[i] != ' ') ++i;
      out += kRedacted;
    } else if (secret_value || looks_like_key(word)) {
      out += kRedacted;
    } else {
      out += word;
    }
    previous = word;
    previous_end = i;
  }
  return out;
}

}  // namespace

std::string shown_failure_reason(std::string_view raw, const ProviderKeys& keys) {
  std::string shown = without_controls(text::to_valid_utf8(raw));
  for (const std::string& key : known_keys(keys)) text::replace_all(shown, key, kRedacted);
  shown = without_token_words(shown);
  std::string joined;
  for (std::string_view piece : text::split_whitespace(shown)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  if (text::char_count(joined) <= kMaxShownChars) return joined;
  std::string cut(text::trim_end(text::take_chars(joined, kMaxShownChars - 1)));
  return cut + "\u2026";
}

std::string all_failed_text(std::string_view prefix, const std::optional<CandidateFailure>& last,
                            const ProviderKeys& keys) {
  std::string out(prefix);
  if (!last) return out;
  std::string reason = shown_failure_reason(last->reason, keys);
  if (reason.empty()) return out;
  out += " Last error (" + shown_failure_reason(last->label, keys) + "): " + reason;
  return out;
}

}  // namespace quenza

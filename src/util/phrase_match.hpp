#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/text.hpp"

// Byte-exact phrase tests shared by the prompt classifiers. Nothing here allocates.
namespace quenza::phrase {

// Whether `text` holds one of `phrases`: an array, a vector of texts or a
// braced list. An empty phrase is held nowhere, so an empty entry of a
// configured list matches nothing.
template <class Phrases>
bool contains_any(std::string_view text, const Phrases& phrases) {
  for (std::string_view p : phrases)
    if (!p.empty() && text.find(p) != std::string_view::npos) return true;
  return false;
}
inline bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  return contains_any<std::initializer_list<std::string_view>>(text, phrases);
}

template <std::size_t N>
bool starts_with_any(std::string_view text, const std::string_view (&phrases)[N]) {
  for (std::string_view p : phrases)
    if (text.starts_with(p)) return true;
  return false;
}

template <std::size_t N>
bool equals_any(std::string_view text, const std::string_view (&phrases)[N]) {
  for (std::string_view p : phrases)
    if (text == p) return true;
  return false;
}

// Trailing "?", "!", "." and "," removed, repeatedly.
inline std::string_view strip_end_punctuation(std::string_view s) {
  while (!s.empty() && (s.back() == '?' || s.back() == '!' || s.back() == '.' || s.back() == ','))
    s.remove_suffix(1);
  return s;
}

// The lowered, trimmed and stripped prompt: `lowered` owns the text the view points into.
struct PromptForms {
  std::string lowered;
  std::string_view trimmed;
  std::string_view stripped;

  explicit PromptForms(std::string_view prompt)
      : lowered(text::to_lower(prompt)),
        trimmed(text::trim(lowered)),
        stripped(strip_end_punctuation(trimmed)) {}
  PromptForms(const PromptForms&) = delete;
  PromptForms& operator=(const PromptForms&) = delete;
};

}  // namespace quenza::phrase

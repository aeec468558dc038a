#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Tolerant comparison of short, casual chat phrases: chat abbreviations and
// foreign greetings, a word splitter, and token equality that forgives a typo.
// All pure; nothing here fails.
namespace quenza::fuzzy {

// The expansion of a known chat abbreviation (case-sensitive, byte-exact),
// else the token itself. A view of a static text or of the argument.
std::string_view expand_abbr(std::string_view token);

// The expanded words of the text, split at every non-alphanumeric character.
std::vector<std::string> tokens(std::string_view text);

// The lower-cased, expanded words joined by single spaces.
std::string soft_phrase(std::string_view text);

// 0 for equal texts; the other's character count when one is empty; 99 when
// the character counts differ by 4 or more; else the Levenshtein distance.
std::size_t edit_distance(std::string_view a, std::string_view b);

// Levenshtein distance over scalar values (insertion, deletion and
// substitution each cost 1), worked out only as far as `bound`: any larger
// distance is reported as bound + 1.
std::size_t edit_distance_within(std::string_view a, std::string_view b, std::size_t bound);

// Same word up to the abbreviation table and a typo or two.
bool tokens_fuzzy_equal(std::string_view a, std::string_view b);

// True when some token is fuzzy-equal to some word; false when either list
// is empty.
bool has_fuzzy_token(const std::vector<std::string>& tokens,
                     std::span<const std::string_view> words);

}  // namespace quenza::fuzzy

#pragma once
// Request bodies of many keys: the shape that made a parser which searches an
// object's members for every new key take quadratic time.
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quenza::testing {

// Each member "k00000":0, takes 11 bytes (12 from the 100,000th on), so
// 95,000 of them fit a body of 1 MiB.
constexpr std::size_t kManyKeysMemberBytes = 11;

// The members "k00000":0 … of `keys` keys (the value the key's number modulo
// 10), each followed by a comma, without braces: put inside an object, before
// its last members.
inline std::string many_keys_members(std::size_t keys) {
  std::string out;
  out.reserve(keys * kManyKeysMemberBytes);
  for (std::size_t i = 0; i < keys; ++i) fmt::format_to(std::back_inserter(out), "\"k{:05}\":{},", i, i % 10);
  return out;
}

// An object of `keys` such members followed by `last` (members text, such as
// "\"email\":\"a@example.com\"").
inline std::string many_keys_object(std::size_t keys, std::string_view last) {
  return "{" + many_keys_members(keys) + std::string(last) + "}";
}

}  // namespace quenza::testing

/*
 * Turns bytes into padded Base64 text and back. Both decoders look symbols up in a table built at
 * compile time from the encoder's own alphabet, so the two directions cannot drift apart. The
 * strict decoder accepts only canonical text and gives a reason when it refuses; the lenient one
 * skips anything up to the last comma, ignores white space and reports failure only as an absent
 * result.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "util/text.hpp"

namespace quenza::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> values{};
  // -1 marks a byte that is no symbol. "=" is among them, so each decoder handles padding on its
  // own.
  for (auto& v : values) v = -1;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}
constexpr auto kValues = make_values();

DecodeResult refuse(std::string text) { return {std::nullopt, std::move(text)}; }

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Four symbols for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended into the
  // neighbouring bits.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // A lone "M" (0x4D) gives the values 19 and 16, so "TQ==".
  if (rest == 1) {
    std::uint32_t n = at(i) << 16;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += '=';
  }
  return out;
}

DecodeResult decode_strict_with_reason(std::string_view input, Outer outer) {
  std::string_view s = outer == Outer::Trim ? text::trim(input) : input;
  // Symbols end where the padding starts; padding may only close the text.
  std::size_t symbols = s.size();
  while (symbols > 0 && s[symbols - 1] == '=') --symbols;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool padding_here = c == '=' && i >= symbols;
    if (kValues[c] < 0 && !padding_here) return refuse(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  std::size_t padding = s.size() - symbols;
  // A single leftover symbol carries six bits, too few for a byte.
  if (symbols % 4 == 1) return refuse(fmt::format("Invalid input length: {}", symbols));
  std::size_t want_padding = symbols % 4 == 0 ? 0 : 4 - symbols % 4;
  if (padding != want_padding) return refuse("Invalid padding");

  // Whole groups of four symbols are three bytes each, written into place; the tail goes bit by bit.
  std::string out(symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1), '\0');
  std::size_t full = symbols / 4 * 4, o = 0;
  auto value = [&](std::size_t i) { return static_cast<std::uint32_t>(kValues[static_cast<unsigned char>(s[i])]); };
  for (std::size_t i = 0; i < full; i += 4, o += 3) {
    std::uint32_t n = value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6 | value(i + 3);
    out[o] = static_cast<char>(n >> 16 & 0xFF);
    out[o + 1] = static_cast<char>(n >> 8 & 0xFF);
    out[o + 2] = static_cast<char>(n & 0xFF);
  }
  // "TQ==" leaves acc = 1232: the byte is 1232 >> 4 = 77, "M", and the low four bits are zero.
  // "TR==" gives 1233, whose low bits are 1, and is refused.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = full; i < symbols; ++i) {
    acc = acc << 6 | value(i);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Bits of the last symbol that no byte used must be zero (canonical form).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    std::size_t last = symbols - 1;
    return refuse(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(s[last]), last));
  }
  return {std::move(out), {}};
}

std::optional<std::string> decode_lenient(std::string_view input) {
  std::size_t comma = input.rfind(',');
  std::string_view payload = text::trim(comma == std::string_view::npos ? input : input.substr(comma + 1));
  std::string symbols;
  symbols.reserve(payload.size());
  std::size_t pos = 0;
  while (pos < payload.size()) {
    std::size_t start = pos;
    char32_t c = text::next_char(payload, pos);
    if (!text::is_space(c)) symbols.append(payload, start, pos - start);
  }
  // Checked after white space is gone, so wrapped text passes, but missing padding does not.
  if (symbols.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(symbols.size() / 4 * 3);
  for (std::size_t i = 0; i < symbols.size(); i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(symbols[i + k]);
      // Padding adds zero bits here, and the tests below leave out the bytes it stands for. Unused
      // bits are not checked: "TR==" decodes to "M".
      std::int8_t v = c == '=' ? 0 : kValues[c];
      if (v < 0) return std::nullopt;
      n = n << 6 | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(n >> 16 & 0xFF);
    if (symbols[i + 2] != '=') out += static_cast<char>(n >> 8 & 0xFF);
    if (symbols[i + 3] != '=') out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::optional<std::string> decode_strict(std::string_view text) {
  return decode_strict_with_reason(text).bytes;
}

}  // namespace quenza::base64

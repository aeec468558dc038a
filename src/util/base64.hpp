#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quenza::base64 {

// Standard alphabet, the last group filled up with '=', no line breaks.
std::string encode(std::string_view bytes);

// The bytes of a canonical standard Base64 text: white space is trimmed at
// both ends; what remains must have a length that is a multiple of four,
// padding exactly as `encode` writes it and no leftover bits. Inner white
// space or any other character is refused.
struct DecodeResult {
  std::optional<std::string> bytes;
  // Why the text was refused (empty on success), e.g.
  // "Invalid symbol 32, offset 4." or "Invalid input length.".
  std::string error;
};
// With `Outer::Keep` the text is taken as it is, so white space at either end
// is refused like any other character outside the alphabet.
enum class Outer { Trim, Keep };
DecodeResult decode_strict_with_reason(std::string_view text, Outer outer = Outer::Trim);

// The forgiving reading of recorded media: the text after the last ','
// (so a data URL decodes like its payload), trimmed, inner white space
// removed; the length must then be a multiple of four. '=' counts as zero
// wherever it stands and only shortens a group when it fills the third or
// fourth place. Nullopt for any other character.
std::optional<std::string> decode_lenient(std::string_view text);

// The bytes, or nullopt when the text is not canonical Base64.
std::optional<std::string> decode_strict(std::string_view text);

}  // namespace quenza::base64

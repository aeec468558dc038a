#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace quenza {

// SipHash over `bytes` with the 128-bit key (k0, k1), `compression_rounds`
// rounds per 8-byte block and `finalization_rounds` at the end (2 and 4 for
// SipHash-2-4).
std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1,
                      int compression_rounds, int finalization_rounds);

// The one hash that keys stored text: SipHash-1-3 with both keys zero over
// the text's bytes followed by one 0xFF byte, as lower-case hexadecimal
// without leading zeros. Stored values depend on it never changing.
std::string content_hash(std::string_view text);

}  // namespace quenza

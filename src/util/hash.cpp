/*
 * Computes a keyed 64-bit hash and turns it into the text form used as a key. siphash mixes the
 * input into four words eight bytes at a time, adds a last block of leftover bytes and length,
 * then runs the final rounds and folds the words into one. content_hash fixes the key and the
 * rounds, so changing either changes its results.
 */
#include "util/hash.hpp"

#include <fmt/format.h>

namespace quenza {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  // Assembled byte by byte, so alignment and the machine's byte order do not matter; n of 0 gives
  // 0.
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1,
                      int compression_rounds, int finalization_rounds) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(data + i, 8), compression_rounds);
  // At most 7 bytes are left, so the top byte is free for the length modulo 256. For 13 bytes, 5
  // are loaded here and the top byte is 0x0d.
  std::uint64_t last = load_le(data + whole, bytes.size() - whole) |
                       (static_cast<std::uint64_t>(bytes.size() & 0xff) << 56);
  s.compress(last, compression_rounds);
  s.v2 ^= 0xff;
  for (int i = 0; i < finalization_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string content_hash(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + 1);
  bytes.append(text);
  bytes.push_back(static_cast<char>(0xff));
  return fmt::format("{:x}", siphash(bytes, 0, 0, 1, 3));
}

}  // namespace quenza

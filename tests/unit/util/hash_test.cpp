/*
 * Compares content_hash and siphash with fixed expected values, so a change in either result is
 * noticed.
 */
#include <gtest/gtest.h>

#include "util/hash.hpp"

namespace quenza {
namespace {

TEST(ContentHash, KnownValues) {
  // The last row has 14 digits, not 16: leading zeros are not written.
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "ef09e0f4895a251d"},      {"", "30406ea523c53def"},
      {"a", "719b50b9a4f0e9f3"},        {"1234567", "b9a4f30e757fe044"},
      {"12345678", "40cc4e544a5af2cd"}, {"hello world", "7161eb5598bec7cf"},
      {"q584", "860e765c3f61f7"},
  };
  for (const auto& [text, hash] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(content_hash(text), hash);
  }
}

TEST(SipHash, PublishedSipHash24Vectors) {
  // The key is the bytes 00 to 0f, read as two little-endian words.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(siphash("", k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);
  // Bytes 0 to 14: one full eight-byte word and a tail of seven.
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash(fifteen, k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
}

}  // namespace
}  // namespace quenza

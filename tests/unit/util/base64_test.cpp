/*
 * Checks base64 encoding and two ways of decoding against fixed texts. Encoded output goes back
 * through the strict decoder, which allows whitespace only at the ends, demands exact padding and
 * gives a reason for each refusal. The lenient decoder also skips a data URL prefix and whitespace
 * inside the text.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

namespace quenza {
namespace {

// RFC 4648, section 10.
TEST(Base64, Rfc4648Vectors) {
  struct Case { std::string_view bytes, text; };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64::encode(c.bytes), c.text);
    EXPECT_EQ(base64::decode_strict(c.text), std::string(c.bytes));
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  std::string text = base64::encode(bytes);
  // 256 bytes make 85 full groups and one byte over, so 86 groups of four characters, the last
  // ending in "==".
  EXPECT_EQ(text.size(), 344u);
  EXPECT_EQ(text.substr(0, 8), "AAECAwQF");
  EXPECT_EQ(text.substr(text.size() - 8), "/P3+/w==");
  EXPECT_EQ(base64::decode_strict(text), bytes);
}

TEST(Base64, StrictDecode) {
  struct Case { std::string_view in; std::optional<std::string> want; std::string_view reason; };
  // Unused bits must be zero: "g" ends in four zero bits and "h" does not, so "Zh==" is refused
  // although both would give "f". A lone "Z" carries six bits, too few for a byte.
  for (const Case& c : {
           Case{" \n\tZm9v\r\n", "foo", ""},
           Case{"Zm9vYmFy\n", "foobar", ""},
           Case{"Zm9v\nYmFy", std::nullopt, "Invalid symbol 10, offset 4."},
           Case{"Zm9v YmFy", std::nullopt, "Invalid symbol 32, offset 4."},
           Case{"Zm9v-_", std::nullopt, "Invalid symbol 45, offset 4."},
           Case{"Zg==Zg==", std::nullopt, "Invalid symbol 61, offset 2."},
           Case{"Zg", std::nullopt, "Invalid padding"},
           Case{"Zg=", std::nullopt, "Invalid padding"},
           Case{"Zg===", std::nullopt, "Invalid padding"},
           Case{"Zm8", std::nullopt, "Invalid padding"},
           Case{"Z===", std::nullopt, "Invalid input length: 1"},
           Case{"Zh==", std::nullopt, "Invalid last symbol 104, offset 1."},
           Case{"Zm9=", std::nullopt, "Invalid last symbol 57, offset 2."},
       }) {
    SCOPED_TRACE(c.in);
    auto result = base64::decode_strict_with_reason(c.in);
    EXPECT_EQ(result.bytes, c.want);
    EXPECT_EQ(result.error, c.reason);
    EXPECT_EQ(base64::decode_strict(c.in), c.want);
  }
}

}  // namespace
}  // namespace quenza

namespace quenza {
namespace {

TEST(Base64Lenient, ReadsRecordedMediaForgivingly) {
  std::string bytes = "hello world!?";
  std::string plain = base64::encode(bytes);
  EXPECT_EQ(base64::decode_lenient("data:audio/webm;base64," + plain), bytes);
  EXPECT_EQ(base64::decode_lenient(" " + plain.substr(0, 4) + "\r\n" + plain.substr(4) + "\n"), bytes);
  EXPECT_EQ(base64::decode_lenient(""), std::string());
  // Padding is still required: six characters are not a whole number of groups.
  EXPECT_EQ(base64::decode_lenient("Zm9vYg"), std::nullopt);
  EXPECT_EQ(base64::decode_lenient("Zm9*"), std::nullopt);
  EXPECT_EQ(base64::decode_lenient("Zm9-"), std::nullopt);
  // '=' counts as zero inside the text as well.
  EXPECT_EQ(base64::decode_lenient("Z=9v"), std::string("\x64\x0f\x6f", 3));
  EXPECT_EQ(base64::decode_lenient("Zg==Zg=="), std::string("ff"));
  // An '=' in third place drops only the middle byte: the bits give 0x66, 0x60 and 0x2f, and "f/"
  // remains.
  EXPECT_EQ(base64::decode_lenient("Zm=v"), std::string("f/"));
}

}  // namespace
}  // namespace quenza

// The duplicate-aware JSON parse.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/json_depth.hpp"
#include "util/json_scan.hpp"

using namespace quenza;

namespace {

TEST(Json, KeysGivenTwiceAreMarkedFromTheirDepth) {
  Json deep = parse_json_marking_duplicates(R"({"a":1,"a":2,"o":{"k":1,"k":{"x":1},"j":2}})", 2);
  ASSERT_TRUE(deep.is_object());
  EXPECT_EQ(deep["a"], 2);  // top level: the last value
  EXPECT_TRUE(is_duplicate_marker(deep["o"]["k"]));
  EXPECT_EQ(deep["o"]["j"], 2);

  Json all = parse_json_marking_duplicates(R"([{"p":"x","p":"y"},{"p":"z"}])");
  EXPECT_TRUE(is_duplicate_marker(all[0]["p"]));
  EXPECT_EQ(all[1]["p"], "z");

  Json plain = parse_json_marking_duplicates(R"( {"n":[1,2.5,-3,18446744073709551615,null,true]} )");
  EXPECT_EQ(plain, Json::parse(R"({"n":[1,2.5,-3,18446744073709551615,null,true]})"));
}

TEST(Json, LargeObjectsFindTheirRepeatedKeysInDeclaredOrder) {
  // Past a few members the builder looks keys up in an index of its own:
  // repeats both before and after the index exists, at both depth rules.
  std::string members;
  for (int i = 0; i < 40; ++i) members += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::string text = "{\"top\":{" + members + "\"k3\":\"again\",\"k30\":\"again\",\"k30\":\"third\",\"end\":1}}";
  for (auto read : {parse_json_marking_duplicates, scan_json_marking_duplicates}) {
    Json shallow = read(text, 3);
    ASSERT_TRUE(shallow.is_object());
    const Json& top = shallow["top"];
    ASSERT_EQ(top.size(), 41u);
    EXPECT_EQ(top["k3"], "again");
    EXPECT_EQ(top["k30"], "third");
    EXPECT_EQ(top["k29"], 29);
    std::vector<std::string> keys;
    for (auto it = top.begin(); it != top.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys[3], "k3");
    EXPECT_EQ(keys[30], "k30");
    EXPECT_EQ(keys.back(), "end");

    Json marked = read(text, 2);
    EXPECT_TRUE(is_duplicate_marker(marked["top"]["k3"]));
    EXPECT_TRUE(is_duplicate_marker(marked["top"]["k30"]));
    EXPECT_EQ(marked["top"]["k31"], 31);
    EXPECT_EQ(marked["top"].size(), 41u);
  }
}

TEST(Json, MalformedTextIsDiscarded) {
  for (const char* text : {"", "{", "[1] x", "{\"a\":}", "nul"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_json_marking_duplicates(text).is_discarded());
  }
}

}  // namespace

namespace {

// The value with the kind of every node spelled out: Json's == takes 1 and
// 1.0, or a signed and an unsigned 5, for equal.
std::string typed(const Json& v) {
  std::string out = std::to_string(static_cast<int>(v.type()));
  if (v.is_object()) {
    out += '{';
    for (const auto& [k, e] : v.items()) out += dump_json(Json(k)) + ':' + typed(e) + ',';
    return out + '}';
  }
  if (v.is_array()) {
    out += '[';
    for (const Json& e : v) out += typed(e) + ',';
    return out + ']';
  }
  return out + dump_json(v);
}

// Both readers give the same value, or both refuse the text.
void expect_same_reading(const std::string& text, std::size_t from_depth = 1) {
  EXPECT_EQ(typed(scan_json_marking_duplicates(text, from_depth)),
            typed(parse_json_marking_duplicates(text, from_depth)));
}

std::string operator""_b(const char* s, std::size_t n) { return std::string(s, n); }

TEST(Json, ScannerReadsTextsAsTheLibraryParserDoes) {
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  const std::string long_text = "\"" + std::string(100000, 'Q') + "\\n" + std::string(7, 'x') + "\"";
  std::string many = "{";
  for (int i = 0; i < 30; ++i) many += "\"m" + std::to_string(i) + "\":{\"x\":[" + std::to_string(i) + "],\"y\":\"v\"},";
  many += "\"m3\":9,\"m4\":{\"x\":1,\"x\":2}}";
  const std::vector<std::string> texts = {
      // accepted
      R"({"cmd":"x","args":{"a":"\"\\\/\b\f\n\r\t","b":[true,false,null]}})",
      R"("\u00e9\u20AC\ud83d\ude00\uDBFF\uDFFF\u0041")", R"("\u0000 nul")", "\"é€😀\x7f\"",
      R"([0,-0,7,-7,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
      R"([1.5,-0.0,0.0,1e3,1E+3,1e-3,-2.5E-7,2.5e-400,4e-320,1.7976931348623157e308,123456789012345678901234567890.5])",
      " \t\r\n{ \"a\" : [ 1 , { } , [ ] ] } \n ", "\xEF\xBB\xBF{}", "true", "false", "null", "\"\"", "{}", "[]", "0",
      R"({"a":1,"a":2})", R"({"k":{"d":1,"d":[1,{"d":2,"d":3}]},"k":5})", many, deep, long_text,
      "{}\0junk"_b, "[1] \0"_b, "1\0"_b, R"("a\\b\\\\c\"")",
      // refused
      "", " ", "\xEF\xBB", "\xEF\xBB\xBE{}", "\xEF\xBB\xBF", "{", "}", "[", "]", "[1,]", R"({"a":1,})", R"({"a"})",
      R"({"a" 1})", "{1:2}", "[1 2]", "01", "-01", "-", "1.", ".5", "1e", "1e+", "+1", "--1", "1e400", "-1e400",
      "tru", "nul", "fals", "True", "NaN", "Infinity", "-Infinity", R"("\x")", R"("\u12")", R"("\u12G4")",
      R"("\ud800")", R"("\ud800\u0041")", R"("\udc00")", R"("\ud800\ud800")", R"("\ud800x")", "\"\\",
      "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x9F\xBF\"", "\"\xED\xA0\x80\"", "\"\xF0\x8F\xBF\xBF\"",
      "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\x80\"", "\"\xE2\x82\"", "\"\xE2\x82", "\"a\tb\"",
      "\"abc", "[1] x", "{}{}", "\0{}"_b, "[\0]"_b, "{\"a\0\":1}"_b, "'a'", R"({"a":1}/)", "// c\n{}",
      "/* c */{}", "[1,2", "[[[]]", R"({"a":1 "b":2})", "[1,,2]", "[01]", "[1.e5]", "\"\x1f\"", "\v{}",
      deep + "]", std::string(1000, '['), long_text.substr(0, long_text.size() - 1),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(dump_json(Json(text.substr(0, 60))));
    expect_same_reading(text);
    expect_same_reading(text, 2);
  }
}

// Every byte, at each place of the eight-byte words the scanner reads
// strings in, inside and after a string; every two-byte start of a UTF-8
// character, complete and cut short, and its longer forms; every byte after
// a backslash and where a value or what follows one is expected.
TEST(Json, ScannerAgreesOnEveryByteInPlace) {
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    SCOPED_TRACE(b);
    for (std::size_t pad = 0; pad < 10; ++pad) {
      const std::string lead(pad, 'a');
      expect_same_reading("\"" + lead + byte + "bcdefghij\"");
      expect_same_reading("[\"" + lead + "\"" + byte + "]");
    }
    expect_same_reading(std::string("\"\\") + byte + "\"");
    expect_same_reading(std::string("\"\\u00") + byte + "1\"");
    expect_same_reading(std::string(1, byte));
    expect_same_reading(std::string("[") + byte + "]");
    expect_same_reading(std::string("1") + byte);
    expect_same_reading(std::string("{}") + byte);
    expect_same_reading(std::string("{\"a\"") + byte + "1}");
    if (b < 0xC0) continue;
    for (int c = 0; c < 256; ++c) {
      const std::string pair = std::string(1, byte) + static_cast<char>(c);
      expect_same_reading("\"" + pair + "\"");
      if (c < 0x7F || c > 0xC0) continue;  // the continuation range and its neighbours
      expect_same_reading("\"" + pair + "\x80\"");
      expect_same_reading("\"" + pair + "\x80\x80\"");
    }
  }
}

TEST(Json, ValueOrNull) {
  EXPECT_EQ(json_or_null(std::optional<std::string>("a")), Json("a"));
  EXPECT_EQ(json_or_null(std::optional<std::string>("")), Json(""));
  EXPECT_EQ(json_or_null(std::optional<std::string>()), Json(nullptr));
  EXPECT_EQ(dump_json(json_or_null(std::optional<double>(0.5))), "0.5");
  EXPECT_EQ(dump_json(json_or_null(std::optional<std::int64_t>(3))), "3");
  EXPECT_EQ(dump_json(json_or_null(std::optional<double>())), "null");
}

}  // namespace

// The estimate of a parsed value's memory, read before parsing: text in a
// string costs about its size, small values many times theirs, and the
// estimate is never below what the parse then takes for the shapes an
// attacker would send.
TEST(Json, ParsedBytesAreEstimatedFromTheText) {
  const std::size_t mb = 1024 * 1024;
  struct Case {
    const char* what;
    std::string text;
    double low, high;  // the estimate as a multiple of the text's size
  };
  std::string numbers = "[";
  for (std::size_t i = 0; i < mb / 2; ++i) numbers += "1,";
  numbers += "1]";
  std::string keys = "{";
  for (std::size_t i = 0; i < mb / 12; ++i) keys += fmt::format("\"k{:07}\":0,", i);
  keys += "\"end\":0}";
  for (const Case& c : std::vector<Case>{
           {"a string of Base64", "{\"cmd\":\"x\",\"args\":{\"b\":\"" + std::string(mb, 'Q') + "\"}}", 1.0, 1.1},
           {"escaped quotes stay in the string", "[\"" + std::string(mb / 2, 'a') + "\\\"," + std::string(mb / 2, 'a') + "\"]", 1.0, 1.1},
           {"an array of small numbers", numbers, 15.0, 17.0},
           {"an object of many keys", keys, 10.0, 15.0}}) {
    SCOPED_TRACE(c.what);
    const double ratio = static_cast<double>(parsed_json_bytes(c.text)) / static_cast<double>(c.text.size());
    EXPECT_GE(ratio, c.low);
    EXPECT_LE(ratio, c.high);
  }
}

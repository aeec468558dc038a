#include "util/json.hpp"
#include "util/json_scan.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "util/text.hpp"

namespace quenza {

namespace {

// Builds the DOM itself, so it sees every key as it comes. Containers on the
// stack are never moved while they are filled: a parent gets its next member
// only after the child is closed.
class MarkingBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit MarkingBuilder(std::size_t from_depth) : m_from_depth(from_depth) {}

  Json take() { return std::move(m_root); }

  bool null() override { return add(Json(nullptr)) != nullptr; }
  bool boolean(bool v) override { return add(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return add(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return add(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return add(Json(v)) != nullptr; }
  bool string(string_t& v) override { return add(Json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) override { return add(Json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) override {
    Json* object = add(Json::object());
    m_stack.push_back(Open{object, {}});
    return true;
  }
  bool end_object() override {
    m_stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Json* array = add(Json::array());
    m_stack.push_back(Open{array, {}});
    return true;
  }
  bool end_array() override {
    m_stack.pop_back();
    return true;
  }

  bool key(string_t& k) override {
    Open& open = m_stack.back();
    auto& members = *open.value->get_ptr<Json::object_t*>();
    m_existing = open.find(members, k);
    m_key_twice = m_existing && m_stack.size() >= m_from_depth;
    if (m_key_twice) (members.begin() + *m_existing)->second = Json::binary({});
    m_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A container being filled. An object's own lookup (ordered_map's find and
  // operator[]) walks its members, which made a body of n keys cost n²/2
  // comparisons; past a few members its keys are indexed here instead.
  struct Open {
    static constexpr std::size_t kIndexFrom = 16;
    Json* value;
    std::unordered_map<std::string, std::size_t> index;

    std::optional<std::size_t> find(const Json::object_t& members, const std::string& k) const {
      if (members.size() <= kIndexFrom) {
        for (std::size_t i = 0; i < members.size(); ++i)
          if ((members.begin() + i)->first == k) return i;
        return std::nullopt;
      }
      auto it = index.find(k);
      return it == index.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }
    void added(const Json::object_t& members) {
      if (members.size() <= kIndexFrom) return;
      if (index.empty())
        for (std::size_t i = 0; i < members.size(); ++i) index.emplace((members.begin() + i)->first, i);
      else
        index.emplace(members.back().first, members.size() - 1);
    }
  };

  Json* add(Json v) {
    if (m_stack.empty()) {
      m_root = std::move(v);
      return &m_root;
    }
    Open& open = m_stack.back();
    Json& top = *open.value;
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    if (m_key_twice) {
      // The repeated value is read and dropped; the key keeps its marker.
      m_dropped.push_back(std::make_unique<Json>(std::move(v)));
      return m_dropped.back().get();
    }
    auto& members = *top.get_ptr<Json::object_t*>();
    if (m_existing) {
      // A repeated key of a shallow object: the last value wins, in the
      // first one's place.
      Json& slot = (members.begin() + *m_existing)->second;
      slot = std::move(v);
      return &slot;
    }
    make_room(members);
    members.emplace_back(std::move(m_key), std::move(v));
    open.added(members);
    return &members.back().second;
  }

  // An object keeps its members in a vector of pairs with a const key, which
  // a growing vector copies instead of moving: the 35 MB string of an upload
  // would be copied whole when the next argument is added. Grown here, the
  // values are moved.
  static void make_room(Json::object_t& members) {
    if (members.size() < members.capacity()) return;
    Json::object_t grown;
    grown.reserve(std::max<std::size_t>(4, members.capacity() * 2));
    for (auto& member : members) grown.emplace_back(member.first, std::move(member.second));
    members.swap(grown);
  }

  std::size_t m_from_depth;
  Json m_root;
  std::vector<Open> m_stack;
  std::string m_key;
  std::optional<std::size_t> m_existing;
  bool m_key_twice = false;
  std::vector<std::unique_ptr<Json>> m_dropped;
};

constexpr std::uint64_t kEachByte = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Whether any of the eight bytes of `w` needs a look of its own inside a
// string: a quote, a backslash, a control character or a byte >= 0x80 (part
// of a multi-byte character, which is checked). A zero-byte test may flag a
// byte beside a real match, never a word without one.
constexpr bool word_needs_look(std::uint64_t w) {
  auto has_zero = [](std::uint64_t v) { return (v - kEachByte) & ~v & kHighBits; };
  std::uint64_t below_space = (w - kEachByte * 0x20) & ~w & kHighBits;
  return (below_space | (w & kHighBits) | has_zero(w ^ (kEachByte * '"')) |
          has_zero(w ^ (kEachByte * '\\'))) != 0;
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads JSON text straight from its buffer into a MarkingBuilder. It takes
// what nlohmann's parser takes, with the same values: strict JSON, strings of
// well-formed UTF-8 (no overlong forms, no encoded surrogates), \u escapes with
// paired surrogates, an optional byte order mark, and a NUL byte after the
// value ending the text. Containers are tracked on a stack of its own, so any
// depth is read without recursion.
class TextScanner {
 public:
  TextScanner(std::string_view text, MarkingBuilder& out)
      : m_p(text.data()), m_end(text.data() + text.size()), m_out(out) {}

  bool run() {
    if (m_p != m_end && static_cast<unsigned char>(*m_p) == 0xEF) {
      if (m_end - m_p < 3 || m_p[1] != '\xBB' || m_p[2] != '\xBF') return false;
      m_p += 3;
    }
    std::vector<char> open;  // '{' or '[' of each container being read
    for (;;) {
      skip_space();
      if (m_p == m_end) return false;
      switch (*m_p) {
        case '{':
          ++m_p;
          m_out.start_object(kUnknownSize);
          skip_space();
          if (m_p != m_end && *m_p == '}') {
            ++m_p;
            m_out.end_object();
            break;
          }
          open.push_back('{');
          if (!key()) return false;
          continue;
        case '[':
          ++m_p;
          m_out.start_array(kUnknownSize);
          skip_space();
          if (m_p != m_end && *m_p == ']') {
            ++m_p;
            m_out.end_array();
            break;
          }
          open.push_back('[');
          continue;
        case '"': {
          std::string value;
          if (!string(value)) return false;
          m_out.string(value);
          break;
        }
        case 't':
          if (!literal("true")) return false;
          m_out.boolean(true);
          break;
        case 'f':
          if (!literal("false")) return false;
          m_out.boolean(false);
          break;
        case 'n':
          if (!literal("null")) return false;
          m_out.null();
          break;
        default:
          if (!number()) return false;
      }
      // A value is complete: the next member, the end of its container or
      // the end of the text follows.
      for (;;) {
        skip_space();
        if (open.empty()) return m_p == m_end || *m_p == '\0';
        if (m_p == m_end) return false;
        const char c = *m_p++;
        const bool in_object = open.back() == '{';
        if (c == ',') {
          if (in_object && !key()) return false;
          break;
        }
        if (c != (in_object ? '}' : ']')) return false;
        if (in_object)
          m_out.end_object();
        else
          m_out.end_array();
        open.pop_back();
      }
    }
  }

 private:
  static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

  void skip_space() {
    while (m_p != m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r')) ++m_p;
  }

  // A member's name and its colon.
  bool key() {
    skip_space();
    if (m_p == m_end || *m_p != '"') return false;
    std::string name;
    if (!string(name)) return false;
    m_out.key(name);
    skip_space();
    if (m_p == m_end || *m_p != ':') return false;
    ++m_p;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(m_end - m_p) < word.size() ||
        std::memcmp(m_p, word.data(), word.size()) != 0)
      return false;
    m_p += word.size();
    return true;
  }

  // From the opening quote; runs without escapes are appended whole, so
  // escape-free text is copied once.
  bool string(std::string& into) {
    const char* run = ++m_p;
    for (;;) {
      for (std::uint64_t w; m_end - m_p >= 8; m_p += 8) {
        std::memcpy(&w, m_p, 8);
        if (word_needs_look(w)) break;
      }
      if (m_p == m_end) return false;
      const auto c = static_cast<unsigned char>(*m_p);
      if (c == '"') {
        into.append(run, m_p);
        ++m_p;
        return true;
      }
      if (c == '\\') {
        into.append(run, m_p);
        if (!escape(into)) return false;
        run = m_p;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++m_p;
      } else if (!utf8_sequence()) {
        return false;
      }
    }
  }

  bool escape(std::string& into) {
    if (m_end - m_p < 2) return false;
    const char c = m_p[1];
    m_p += 2;
    switch (c) {
      case '"': into += '"'; return true;
      case '\\': into += '\\'; return true;
      case '/': into += '/'; return true;
      case 'b': into += '\b'; return true;
      case 'f': into += '\f'; return true;
      case 'n': into += '\n'; return true;
      case 'r': into += '\r'; return true;
      case 't': into += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u') return false;
      m_p += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return false;
    }
    text::append_utf8(into, static_cast<char32_t>(code));
    return true;
  }

  bool hex4(std::uint32_t& code) {
    if (m_end - m_p < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = *m_p++;
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9')
        digit = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
      code = code << 4 | digit;
    }
    return true;
  }

  // One well-formed UTF-8 character from its lead byte (>= 0x80).
  bool utf8_sequence() {
    const auto lead = static_cast<unsigned char>(*m_p);
    int more = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead == 0xE0) {
      more = 2;
      low = 0xA0;
    } else if (lead == 0xED) {
      more = 2;
      high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      more = 2;
    } else if (lead == 0xF0) {
      more = 3;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      more = 3;
    } else if (lead == 0xF4) {
      more = 3;
      high = 0x8F;
    } else {
      return false;
    }
    if (m_end - m_p <= more) return false;
    for (int i = 1; i <= more; ++i) {
      const auto b = static_cast<unsigned char>(m_p[i]);
      if (b < low || b > high) return false;
      low = 0x80;
      high = 0xBF;
    }
    m_p += more + 1;
    return true;
  }

  // An integer that fits 64 bits is kept as one (unsigned unless negative);
  // anything else is read by strtod with the locale's decimal point, as
  // nlohmann reads it, and must be finite.
  bool number() {
    const char* start = m_p;
    const bool negative = *m_p == '-';
    if (negative) ++m_p;
    if (m_p == m_end || !is_digit(*m_p)) return false;
    if (*m_p++ != '0') skip_digits();
    bool integral = true;
    if (m_p != m_end && *m_p == '.') {
      integral = false;
      ++m_p;
      if (m_p == m_end || !is_digit(*m_p)) return false;
      skip_digits();
    }
    if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
      integral = false;
      ++m_p;
      if (m_p != m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
      if (m_p == m_end || !is_digit(*m_p)) return false;
      skip_digits();
    }
    if (integral && negative) {
      std::int64_t v = 0;
      if (std::from_chars(start, m_p, v).ec == std::errc()) return m_out.number_integer(v);
    } else if (integral) {
      std::uint64_t v = 0;
      if (std::from_chars(start, m_p, v).ec == std::errc()) return m_out.number_unsigned(v);
    }
    m_number.assign(start, m_p);
    const char* point = std::localeconv()->decimal_point;
    if (point && *point && *point != '.')
      if (auto dot = m_number.find('.'); dot != std::string::npos) m_number[dot] = *point;
    const double v = std::strtod(m_number.c_str(), nullptr);
    if (!std::isfinite(v)) return false;
    return m_out.number_float(v, m_number);
  }

  void skip_digits() {
    while (m_p != m_end && is_digit(*m_p)) ++m_p;
  }

  const char* m_p;
  const char* m_end;
  MarkingBuilder& m_out;
  std::string m_number;
};

}  // namespace

Json parse_json_marking_duplicates(std::string_view text, std::size_t from_depth) {
  MarkingBuilder builder(from_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok) return Json(Json::value_t::discarded);
  return builder.take();
}

Json scan_json_marking_duplicates(std::string_view text, std::size_t from_depth) {
  MarkingBuilder builder(from_depth);
  if (!TextScanner(text, builder).run()) return Json(Json::value_t::discarded);
  return builder.take();
}

}  // namespace quenza

// Pure text helpers of the HTTP client: status phrases, address redaction,
// path-segment encoding.
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "util/text.hpp"

namespace quenza::net {

namespace {

// Holds 61 phrases and three zero entries that fill the array to its declared size of 64. When a
// code is added, it can take the place of a filler; otherwise the size must grow with it.
constexpr std::array<std::pair<int, std::string_view>, 64> kReasons{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {0, ""},
    {0, ""},
    {0, ""},
}};

}  // namespace

// Scans the table from the front, so 429 gives "429 Too Many Requests". The test for zero keeps
// code 0 from matching a filler entry and returning an empty phrase; it gives "0 <unknown status
// code>".
std::string status_text(int code) {
  for (const auto& [number, phrase] : kReasons)
    if (number == code && number != 0) return fmt::format("{} {}", code, phrase);
  return fmt::format("{} <unknown status code>", code);
}

std::string redact_url(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

// Works byte by byte, so "a b/é" in UTF-8 becomes "a%20b%2F%C3%A9"; the slash is escaped and
// cannot split the segment. A percent sign is escaped as well, so encoding text twice turns "%20"
// into "%2520".
std::string encode_path_segment(std::string_view text) {
  std::string out;
  // The unsigned type matters: a byte above 0x7F held in a signed char would be negative and would
  // not format as two hex digits.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Returns a copy, and for a repeated header the first one received. A header present with no value
// gives an empty string, which differs from nullopt.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (text::iequals(key, name)) return value;
  return std::nullopt;
}

// Redacts here, so callers can pass the full request address.
HttpError HttpError::send(std::string_view url) {
  return {Kind::Send, fmt::format("error sending request for url ({})", redact_url(url))};
}

}  // namespace quenza::net

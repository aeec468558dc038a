/*
 * Compares addresses by origin and turns response bodies into valid UTF-8. Both jobs read their
 * input leniently but fail to a defined result: an address that does not parse matches nothing,
 * and an unknown charset falls back to reading the body as UTF-8. Converted text passes through
 * the same final UTF-8 repair as unconverted text.
 */
#include "net/url_text.hpp"

#include <cerrno>
#include <iconv.h>
#include <optional>

#include "net/curl_api.hpp"
#include "util/text.hpp"

namespace quenza::net {

namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::string lower_ascii(const char* s) { return text::ascii_lower(s ? s : ""); }

std::optional<Origin> origin_of(std::string_view address) {
  CURLU* u = curl().url();
  if (!u) return std::nullopt;
  std::string url(address);
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  bool ok = curl().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl().url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  std::optional<Origin> out;
  if (ok) out = Origin{lower_ascii(scheme), lower_ascii(host), port ? port : ""};
  curl().free(scheme);
  curl().free(host);
  curl().free(port);
  curl().url_cleanup(u);
  return out;
}

// The charset parameter of a Content-Type value, lower-cased, unquoted.
std::string declared_charset(std::string_view content_type) {
  // Lower-casing the whole value makes both the parameter name and the charset match in any case:
  // 'text/html; Charset="ISO-8859-1"; x=1' yields iso-8859-1.
  std::string lower = text::ascii_lower(content_type);
  std::size_t at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = lower.substr(at + 8);
  if (std::size_t end = value.find(';'); end != std::string::npos) value.resize(end);
  std::string_view v = text::trim(value);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Converts with iconv; nullopt when the charset is unknown. A sequence the
// converter cannot read becomes U+FFFD and conversion goes on after it.
std::optional<std::string> convert_to_utf8(const std::string& body, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // iconv's signature wants a non-const pointer, though it does not write to the input.
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  char buffer[4096];
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc == static_cast<std::size_t>(-1)) {
      // E2BIG means the 4096-byte buffer is full, not that the input is bad; its content is
      // already appended, so the loop goes on with an empty buffer.
      if (errno == E2BIG) continue;
      // EILSEQ or a sequence cut off at the end: replace one byte.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
    }
  }
  char* dst = buffer;
  std::size_t dst_left = sizeof buffer;
  // A call without input makes iconv write out whatever its conversion state still holds.
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buffer, static_cast<std::size_t>(dst - buffer));
  iconv_close(cd);
  return out;
}

}  // namespace

bool same_origin(std::string_view a, std::string_view b) {
  auto x = origin_of(a);
  auto y = origin_of(b);
  // Two addresses that both fail to parse are not the same origin.
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

std::string body_text(const HttpResponse& response) {
  std::string charset = declared_charset(response.header("Content-Type").value_or(""));
  if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
    if (auto converted = convert_to_utf8(response.body, charset)) return text::to_valid_utf8(*converted);
  }
  return text::to_valid_utf8(response.body);
}

}  // namespace quenza::net

#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/runtime.hpp"
#include "util/error.hpp"

namespace quenza::net {

struct HttpHeader {
  std::string name;
  std::string value;
  // Sensitive values (keys, tokens) are never written to any log line.
  bool sensitive = false;
};

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // Covers connecting, sending, waiting for the answer and reading the whole
  // body. Zero means no limit.
  std::chrono::milliseconds timeout{0};
  // When not empty, the body is sent as multipart/form-data and `body` is
  // ignored.
  std::vector<MultipartPart> parts;
};

struct HttpResponse {
  int status = 0;
  // The final response's headers, names as received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  bool is_success() const { return status >= 200 && status <= 299; }
};

// A failed request. The text is the client's short description of the kind
// of failure; only a send failure names the address, always without its
// query, so that a key carried there never shows.
class HttpError : public Error {
 public:
  enum class Kind { Builder, Send, Redirect, Body, Decode, Upgrade };

  HttpError(Kind kind, std::string text) : Error(text), m_kind(kind) {}
  Kind kind() const { return m_kind; }

  static HttpError builder() { return {Kind::Builder, "builder error"}; }
  // "error sending request for url (<address without query>)"
  static HttpError send(std::string_view url);
  static HttpError redirect() { return {Kind::Redirect, "error following redirect"}; }
  static HttpError body() { return {Kind::Body, "request or response body error"}; }
  // For callers whose body does not parse (JSON).
  static HttpError decode() { return {Kind::Decode, "error decoding response body"}; }
  static HttpError upgrade() { return {Kind::Upgrade, "error upgrading connection"}; }

 private:
  Kind m_kind;
};

// What `send` does when the body breaks off after the response head arrived.
enum class BodyFailure {
  Throw,  // throw HttpError::body()
  Empty,  // return the response with an empty body (callers that read the
          // body "as text, the empty text when that fails")
};

// Sends one request on a fresh connection and waits for the whole response.
// Only http(s) is allowed, plain http only to loopback hosts; anything else
// fails with "builder error". A time-out or connection failure before the
// response head arrives is a send failure; one inside the body a body
// failure. Redirects are followed (at most 10). System proxy variables apply,
// except for loopback hosts.
Task<HttpResponse> send(HttpRequest request, BodyFailure on_body_failure = BodyFailure::Throw);

// "401 Unauthorized", "429 Too Many Requests"; "599 <unknown status code>"
// for a code without a standard reason phrase.
std::string status_text(int code);

// The address with its query and fragment removed, for error texts and logs.
std::string redact_url(std::string_view url);

// Percent-encodes text as one path segment (RFC 3986 unreserved characters
// stay as they are).
std::string encode_path_segment(std::string_view text);

}  // namespace quenza::net

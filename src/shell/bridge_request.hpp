#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace quenza {

// What the bridge needs of a request's head to admit it.
struct RequestHead {
  std::string method;
  std::string target;  // path and query
  std::string host;
  std::optional<std::string> origin;
  std::string cookie;        // the Cookie header
  std::string token_header;  // X-Quenza-Token
};

struct Admission {
  enum Kind { Allowed, Refused, Redirect };
  Kind kind = Refused;
  int status = 0;        // when refused: 401 or 403
  std::string text;      // when refused
  std::string label;     // when allowed: the window the secret belongs to
  std::string path;      // when allowed: the target without its query
  std::string location;  // when redirected
  std::string cookie;    // when redirected: the Set-Cookie value
};

// The bridge's protection: Host and Origin must name this server (or the
// page's development server), and every request carries a window secret in
// the cookie or the X-Quenza-Token header. A GET of the page with a valid
// `token` query sets the cookie and redirects to the address without it.
class RequestGate {
 public:
  using SecretLookup = std::function<std::optional<std::string>(std::string_view secret)>;

  RequestGate(std::uint16_t port, const std::optional<std::string>& dev_url);

  Admission admit(const RequestHead& head, const SecretLookup& label_for) const;

  std::string cookie_name() const;

 private:
  bool host_allowed(std::string_view host) const;
  bool origin_allowed(std::string_view origin) const;

  std::uint16_t m_port;
  std::string m_dev_origin;  // "http://127.0.0.1:5173" or ""
};

// The value of `name` in a query string ("a=1&token=x"), percent-decoding
// not needed for hex secrets.
std::optional<std::string> query_value(std::string_view query, std::string_view name);
// The query without `name` parameters.
std::string query_without(std::string_view query, std::string_view name);
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

// The /ipc body {"cmd": "<name>", "args": {...}}; `error` is the 400 text.
struct IpcCall {
  std::string cmd;
  Json args;
  std::string error;
};
IpcCall parse_ipc_body(std::string_view body);

}  // namespace quenza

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
  std::string token_header;  // X-Quenza-Token
  // How often Host and Origin were sent: a repeated one is refused, since
  // two parsers may disagree on which of them counts.
  std::size_t host_count = 1;
  std::size_t origin_count = 0;
  // The Cookie header (several joined with "; "): a page session's cookie.
  std::string cookies;
};

struct Admission {
  enum Kind { Allowed, Refused };
  Kind kind = Refused;
  int status = 0;     // when refused: 400, 401 or 403
  std::string text;   // when refused
  std::string label;  // the window the secret belongs to; "" for the public files
  std::string path;   // when allowed: the target without its query
  // For "/model-files/<secret>/<file>": the part after the secret (the path
  // is then "/model-files").
  std::string model_file;
};

// The bridge's protection. Host and Origin must name this server (or the
// page's development server), each sent once. /ipc needs a window secret in
// the X-Quenza-Token header; /events takes that header or a one-time ticket
// (`?ticket=`), since a page's WebSocket cannot set headers. The speech
// model's files carry the secret in the path ("/model-files/<secret>/..."),
// since the page's model runtime fetches them without our header. Wherever
// a secret counts, a browser tab's page-session key counts as the main
// window's when the request also carries the session cookie it is bound to
// (session_cookie_name()); the cookie alone counts for nothing, since a
// cookie of 127.0.0.1 reaches every other loopback port. The built front
// end is public, but a page address that carries a `token` must carry a
// valid one. The page-code exchange (POST /page-code) needs no secret: its
// single-use code is the credential, checked by the route itself.
class RequestGate {
 public:
  // The window label of a secret or ticket, if it is one.
  using Lookup = std::function<std::optional<std::string>(std::string_view)>;
  // The window label of a page-session key together with a cookie value.
  using SessionLookup = std::function<std::optional<std::string>(std::string_view key, std::string_view cookie)>;

  RequestGate(std::uint16_t port, const std::optional<std::string>& dev_url);

  // `redeem_ticket` is called only for /events without the header, and
  // spends the ticket.
  Admission admit(const RequestHead& head, const Lookup& label_for, const Lookup& redeem_ticket,
                  const SessionLookup& page_session = {}) const;

  // "quenza-session-<port>": the port is part of the name, since a browser
  // keeps one cookie of a name for all ports of a host.
  std::string session_cookie_name() const;

 private:
  bool host_allowed(std::string_view host) const;
  bool origin_allowed(std::string_view origin) const;

  std::uint16_t m_port;
  std::string m_dev_origin;  // "http://127.0.0.1:5173" or ""
};

// The value of `name` in a query string ("a=1&token=x"), percent-decoding
// not needed for hex secrets.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// The value of the cookie `name` in a Cookie header ("a=1; b=2"); nullopt
// when it is not there.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

// The /ipc body {"cmd": "<name>", "args": {...}}; `error` is the 400 text.
// A body nested deeper than kJsonDepthLimit is refused like malformed JSON.
struct IpcCall {
  std::string cmd;
  Json args;
  std::string error;
};
IpcCall parse_ipc_body(std::string_view body);

// A page-code exchange's body {"code": "<code>"}, with "session": true from
// a browser tab that wants a page session instead of the secret; nullopt for
// any other body.
struct PageCodeBody {
  std::string code;
  bool session = false;
  bool operator==(const PageCodeBody&) const = default;
};
std::optional<PageCodeBody> parse_page_code_body(std::string_view body);

}  // namespace quenza

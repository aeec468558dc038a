#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace quenza::cp {

constexpr std::size_t kDefaultBodyLimit = 1024 * 1024;

// The signed-in member a bearer token stands for.
struct Caller {
  std::string user_id;
  std::string org_id;
  std::string role;
  std::string token_digest;  // the stored form of the token it came with
};

struct Request {
  std::string method;
  std::string path;   // decoded target without the query
  std::string query;  // raw text after "?"
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> params;  // the "{…}" segments of the route, in order
  std::optional<Caller> caller;     // set for every route that needs a token
  // The client's address ("" when not from a socket); for IPv6 its /64
  // network, as one host is commonly given all of it.
  std::string client_address;

  // The first header of that name (any case), or "".
  std::string header(std::string_view name) const;
  // A query parameter, percent-decoded; nullopt when absent. Throws
  // HttpError 400 "Text must not contain NUL" for one holding a NUL byte.
  std::optional<std::string> query_param(std::string_view name) const;
  // The body as a JSON object; throws HttpError 400 "Invalid JSON" otherwise,
  // and "Text must not contain NUL" for a text holding a NUL byte (as
  // PostgreSQL would cut it there). `own_checks` names top-level keys whose
  // values the route checks itself: file contents, and file names whose
  // refusals have texts of their own.
  Json json_body(std::initializer_list<std::string_view> own_checks = {}) const;
  const Caller& who() const { return *caller; }
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static Response json(const Json& value, int status = 200);
  static Response error(int status, std::string_view text);
  static Response html(std::string body);
};

// A refusal a handler throws; answered as {"error": text}, or with `body`
// when one is given.
class HttpError : public Error {
 public:
  HttpError(int status, const std::string& text, std::optional<Json> body = std::nullopt)
      : Error(text), m_status(status), m_body(std::move(body)) {}
  int status() const { return m_status; }
  const std::optional<Json>& body() const { return m_body; }

 private:
  int m_status;
  std::optional<Json> m_body;
};

// Throws HttpError 400 "Text must not contain NUL" when `text` holds a NUL.
void refuse_nul(std::string_view text);

using Handler = std::function<Response(Request&)>;

struct Route {
  std::string method;
  // Literal segments and "{name}" placeholders: "/collab/rooms/{id}/messages".
  std::string pattern;
  Handler handler;
  bool needs_token = true;
  std::size_t body_limit = kDefaultBodyLimit;
};

class Router {
 public:
  void add(Route route);

  struct Match {
    const Route* route = nullptr;
    std::vector<std::string> params;
    bool path_known = false;  // some route has this path with another method
  };
  Match match(std::string_view method, std::string_view path) const;

 private:
  std::vector<Route> m_routes;
};

// What test mode records of every request (outside /__test/).
struct LoggedRequest {
  std::string method, path, query, body;
};

class RequestLog {
 public:
  void add(LoggedRequest entry);
  std::vector<LoggedRequest> entries() const;
  void clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<LoggedRequest> m_entries;
};

struct ServerOptions {
  std::uint16_t port = 8790;
  // The address to listen on; one beyond loopback only with TLS (main checks).
  std::string address = "127.0.0.1";
  // The host name the clients of a team listener use: Host headers and
  // the service's own origin with it are allowed besides the loopback ones.
  std::string public_name;
  // PEM files; when set, the listener speaks HTTPS only.
  std::string tls_cert, tls_key;
  std::vector<std::string> allowed_origins;
  bool test_mode = false;
  unsigned threads = 4;
};

using Authenticator = std::function<std::optional<Caller>(std::string_view token)>;

// The loopback HTTP server: Host and Origin checks, CORS, body limits,
// bearer tokens and the JSON error convention around the routes' handlers.
class Server {
 public:
  Server(Router& router, ServerOptions options, Authenticator authenticate);
  ~Server();

  // Binds the address (127.0.0.1 by default); throws Error "Port <n> is
  // already in use" and the like, or for an unreadable certificate or key.
  std::uint16_t bind();
  // "http://127.0.0.1:<port>", or the public name's https address.
  std::string base_url() const;
  // Serves until SIGINT or SIGTERM.
  void run();

  RequestLog& request_log();
  // The answer to one request, without the socket (the routes, checks and
  // headers as the server applies them).
  Response handle(Request& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// True for http(s) origins of 127.0.0.1, localhost and [::1], any port.
bool is_loopback_origin(std::string_view origin);

}  // namespace quenza::cp

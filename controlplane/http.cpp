// The service's HTTP layer. The only translation unit that instantiates
// Beast; the routes see plain Request and Response values.
#include "http.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "util/json_scan.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace quenza::cp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
template <class T>
using Task = asio::awaitable<T>;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 32 * 1024;
// A request head (and before the first one, the TLS handshake) must arrive
// within this time of the connection's opening or of the previous answer,
// so that idle or half-sent connections do not pile up.
constexpr auto kHeadTimeout = 10s;
constexpr auto kBodyTimeout = 120s;
// Request bodies being read at once hold at most this much memory in all
// (7 uploads of the largest kind); beyond it a request is answered 503
// before its body is read.
constexpr std::size_t kBodyBudget = 256 * 1024 * 1024;
constexpr const char* kBusyText = "The server is busy — try again shortly";
// Open connections at most; fewer when the descriptor limit is low, as the
// database and the vault need descriptors of their own.
constexpr std::size_t kMaxConnections = 2048;
constexpr std::size_t kReservedDescriptors = 256;

auto logger() { return log::get("quenza_controlplane"); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// "http://host[:port]" with the host taken apart from the port.
std::optional<std::string> origin_host(std::string_view origin) {
  std::string_view rest;
  if (origin.rfind("http://", 0) == 0) rest = origin.substr(7);
  else if (origin.rfind("https://", 0) == 0) rest = origin.substr(8);
  else return std::nullopt;
  std::string_view host = rest;
  std::string_view port;
  if (rest.rfind("[", 0) == 0) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    port = rest.substr(close + 1);
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon);
  }
  if (!port.empty()) {
    if (port.size() < 2 || port.size() > 6 || port[0] != ':') return std::nullopt;
    if (!std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
  }
  return std::string(host);
}

// PostgreSQL's text ends at a NUL byte, so a text holding one would be
// stored cut short there; SQLite would keep it whole. Refused on both.
constexpr const char* kNulText = "Text must not contain NUL";

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Whether any string of a body, or any key, holds a NUL byte, leaving out
// the values of the top-level keys in `skip`. Walked with a stack of its
// own, so a deep body costs no recursion.
bool holds_nul(const Json& root, std::initializer_list<std::string_view> skip) {
  std::vector<const Json*> todo;
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (has_nul(it.key())) return true;
    if (std::find(skip.begin(), skip.end(), it.key()) == skip.end()) todo.push_back(&it.value());
  }
  while (!todo.empty()) {
    const Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      if (has_nul(v->get_ref<const std::string&>())) return true;
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (has_nul(it.key())) return true;
        todo.push_back(&it.value());
      }
    } else if (v->is_array()) {
      for (const Json& e : *v) todo.push_back(&e);
    }
  }
  return false;
}

}  // namespace

bool is_loopback_origin(std::string_view origin) {
  auto host = origin_host(origin);
  return host && (*host == "127.0.0.1" || *host == "localhost" || *host == "[::1]");
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::iequals(k, name)) return v;
  return {};
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq), true) == name) {
      std::string value = eq == std::string_view::npos ? std::string{} : percent_decode(pair.substr(eq + 1), true);
      if (value.find('\0') != std::string::npos) throw HttpError(400, kNulText);
      return value;
    }
  }
  return std::nullopt;
}

void refuse_nul(std::string_view text) {
  if (has_nul(text)) throw HttpError(400, kNulText);
}

Json Request::json_body(std::initializer_list<std::string_view> own_checks) const {
  // The app's scanner reads a body in time linear in its size, where
  // nlohmann's parser searches an ordered object's members for every key it
  // adds. Never marking duplicates, it keeps a repeated key's last value.
  Json value = scan_json_marking_duplicates(body, std::numeric_limits<std::size_t>::max());
  if (value.is_discarded() || !value.is_object()) throw HttpError(400, "Invalid JSON");
  if (holds_nul(value, own_checks)) throw HttpError(400, kNulText);
  return value;
}

Response Response::json(const Json& value, int status) {
  Response r;
  r.status = status;
  r.body = dump_json(value);
  return r;
}

Response Response::error(int status, std::string_view text) {
  Json body = {{"error", std::string(text)}};
  return json(body, status);
}

Response Response::html(std::string body) {
  Response r;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(body);
  return r;
}

void Router::add(Route route) { m_routes.push_back(std::move(route)); }

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match result;
  if (path.empty() || path[0] != '/') return result;
  auto parts = split_path(path);
  for (const Route& route : m_routes) {
    auto pattern = split_path(route.pattern);
    if (pattern.size() != parts.size()) continue;
    std::vector<std::string> params;
    bool ok = true;
    for (std::size_t i = 0; ok && i < parts.size(); ++i) {
      if (pattern[i].size() > 1 && pattern[i].front() == '{' && pattern[i].back() == '}') {
        if (parts[i].empty()) ok = false;
        else params.push_back(percent_decode(parts[i], false));
      } else {
        ok = pattern[i] == parts[i];
      }
    }
    if (!ok) continue;
    if (route.method != method) {
      result.path_known = true;
      continue;
    }
    result.route = &route;
    result.params = std::move(params);
    return result;
  }
  return result;
}

void RequestLog::add(LoggedRequest entry) {
  std::lock_guard lock(m_mutex);
  m_entries.push_back(std::move(entry));
}

std::vector<LoggedRequest> RequestLog::entries() const {
  std::lock_guard lock(m_mutex);
  return m_entries;
}

void RequestLog::clear() {
  std::lock_guard lock(m_mutex);
  m_entries.clear();
}

struct Server::Impl {
  Router& router;
  ServerOptions options;
  Authenticator authenticate;
  RequestLog log;
  // Sessions hold streams of the TLS context, and the io_context destroys the sessions still
  // pending at shutdown: the context is declared first so it outlives them.
  std::optional<asio::ssl::context> tls;
  // Every open connection by its number, in the order they were opened.
  // One that waits for its client (a request head or body, or the TLS
  // handshake) can be closed to make room for a new one. Declared before the
  // io_context too: the sessions it destroys at shutdown untrack themselves.
  struct Connection {
    asio::any_io_executor executor;
    // Set and cleared by the connection on its own strand, where the close
    // of an eviction runs too.
    std::function<void()> close;
  };
  std::size_t max_connections = kMaxConnections;  // set by bind
  std::mutex connections_mutex;
  std::uint64_t next_connection = 1;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::set<std::uint64_t> waiting;

  asio::io_context io;
  // The acceptor is not thread-safe: the accept loop and the shutdown both run on its strand.
  asio::strand<asio::io_context::executor_type> acceptor_strand{asio::make_strand(io)};
  tcp::acceptor acceptor{acceptor_strand};
  std::uint16_t port = 0;
  // The Host values and the own origins of the public name (set by bind).
  std::vector<std::string> public_hosts, public_origins;

  std::uint64_t track(std::shared_ptr<Connection> c) {
    std::lock_guard lock(connections_mutex);
    const std::uint64_t id = next_connection++;
    connections.emplace(id, std::move(c));
    waiting.insert(id);
    return id;
  }
  void untrack(std::uint64_t id) {
    std::lock_guard lock(connections_mutex);
    connections.erase(id);
    waiting.erase(id);
  }
  void set_waiting(std::uint64_t id, bool on) {
    std::lock_guard lock(connections_mutex);
    if (!connections.contains(id)) return;
    if (on) waiting.insert(id);
    else waiting.erase(id);
  }
  // Room for one more connection: at the cap, the oldest one waiting for
  // its client is closed. False when every open connection is being
  // answered.
  bool make_room() {
    std::shared_ptr<Connection> evicted;
    {
      std::lock_guard lock(connections_mutex);
      if (connections.size() < max_connections) return true;
      if (waiting.empty()) return false;
      const std::uint64_t id = *waiting.begin();
      waiting.erase(waiting.begin());
      evicted = connections.at(id);
      // Counted as gone at once: its close is only posted.
      connections.erase(id);
    }
    asio::post(evicted->executor, [evicted] {
      if (evicted->close) evicted->close();
    });
    return true;
  }

  Impl(Router& r, ServerOptions o, Authenticator a)
      : router(r), options(std::move(o)), authenticate(std::move(a)) {}

  bool host_allowed(std::string_view host) const {
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
      if (host == fmt::format("{}:{}", name, port)) return true;
    return std::find(public_hosts.begin(), public_hosts.end(), host) != public_hosts.end();
  }

  bool origin_allowed(std::string_view origin) const {
    if (is_loopback_origin(origin)) return true;
    if (std::find(public_origins.begin(), public_origins.end(), origin) != public_origins.end()) return true;
    return std::find(options.allowed_origins.begin(), options.allowed_origins.end(), origin) !=
           options.allowed_origins.end();
  }

  const char* scheme() const { return tls ? "https" : "http"; }
  void load_tls();

  // Bytes of request bodies being read or answered at once: each body
  // holds its announced length (or, when none is announced, its route's
  // limit) from before its first byte is read until its answer is sent.
  std::mutex body_mutex;
  std::size_t bodies_held = 0;
  bool hold_body(std::size_t bytes) {
    std::lock_guard lock(body_mutex);
    if (bytes > kBodyBudget - bodies_held) return false;
    bodies_held += bytes;
    return true;
  }
  void release_body(std::size_t bytes) {
    std::lock_guard lock(body_mutex);
    bodies_held -= bytes;
  }

  // What a request's head alone decides: an answer given without reading
  // its body (a refused Host or Origin, a preflight, an unknown route or
  // method, a missing or unknown token, a NUL in the path), or the route
  // that will read it (null for test mode's request log).
  struct Verdict {
    std::optional<Response> answer;
    const Route* route = nullptr;
    bool recorded = false;  // test mode records the request
  };
  Verdict judge_head(Request& req) const;
  // The answer to an admitted request whose body has been read.
  Response answer(Request& req, const Verdict& verdict);
  Response handle(Request& req);
  // The verdict's answer, recorded in test mode with the body unread.
  Response refusal(const Request& req, Verdict& verdict);
  Response with_cors(const Request& req, Response r) const;
  Response test_log_route(const Request& req);
  static Task<void> session(Impl* self, tcp::socket socket);
  template <class Stream>
  static Task<void> serve(Impl* self, Stream& stream, std::uint64_t id, std::string client);
  static Task<void> accept_loop(Impl* self);
};

Response Server::Impl::test_log_route(const Request& req) {
  if (req.method == "DELETE") {
    log.clear();
    return Response::json(Json{{"ok", true}});
  }
  if (req.method != "GET") return Response::error(405, "Method not allowed");
  Json list = Json::array();
  for (const auto& e : log.entries())
    list.push_back(Json{{"method", e.method}, {"path", e.path}, {"query", e.query}, {"body", e.body}});
  return Response::json(Json{{"requests", std::move(list)}});
}

Response Server::Impl::with_cors(const Request& req, Response r) const {
  std::string origin = req.header("Origin");
  if (!origin.empty() && origin_allowed(origin)) {
    r.headers.emplace_back("Access-Control-Allow-Origin", origin);
    r.headers.emplace_back("Vary", "Origin");
  }
  return r;
}

Server::Impl::Verdict Server::Impl::judge_head(Request& req) const {
  const Impl& s = *this;
  auto decided = [](Response r) { return Verdict{std::move(r), nullptr}; };
  std::string origin = req.header("Origin");
  bool has_origin = !origin.empty();
  bool cors = has_origin && s.origin_allowed(origin);

  // Two Host headers may be read differently by a proxy in front and by
  // this server: refused rather than guessed at.
  const auto hosts = std::count_if(req.headers.begin(), req.headers.end(),
                                   [](const auto& h) { return text::iequals(h.first, "Host"); });
  if (hosts > 1) return decided(Response::error(400, "Repeated Host header"));
  if (!s.host_allowed(req.header("Host"))) return decided(Response::error(403, "Host not allowed"));
  if (req.method == "OPTIONS") {
    Response r;
    r.status = 204;
    r.content_type.clear();
    if (cors) {
      r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE");
      r.headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type");
      r.headers.emplace_back("Access-Control-Max-Age", "600");
    }
    return decided(with_cors(req, std::move(r)));
  }
  // A page of another site may send simple requests without a preflight;
  // they are refused rather than acted on.
  if (has_origin && !cors) return decided(Response::error(403, "Origin not allowed"));
  if (s.options.test_mode && req.path == "/__test/requests") return {};
  auto checked = [&](Response r) {
    return Verdict{with_cors(req, std::move(r)), nullptr, s.options.test_mode && !req.path.starts_with("/__test/")};
  };

  auto m = router.match(req.method, req.path);
  if (!m.route)
    return checked(Response::error(m.path_known ? 405 : 404, m.path_known ? "Method not allowed" : "Not found"));
  if (m.route->needs_token) {
    std::string auth = req.header("Authorization");
    std::optional<Caller> caller;
    if (auth.size() > 7 && text::iequals(std::string_view(auth).substr(0, 7), "bearer "))
      caller = authenticate(text::trim(std::string_view(auth).substr(7)));
    if (!caller) return checked(Response::error(401, "Not signed in"));
    req.caller = std::move(caller);
  }
  for (const auto& param : m.params)
    if (has_nul(param)) return checked(Response::error(400, kNulText));
  req.params = std::move(m.params);
  return Verdict{std::nullopt, m.route};
}

Response Server::Impl::answer(Request& req, const Verdict& verdict) {
  if (options.test_mode) {
    if (req.path == "/__test/requests") return with_cors(req, test_log_route(req));
    if (req.path.rfind("/__test/", 0) != 0) log.add({req.method, req.path, req.query, req.body});
  }
  const Route& route = *verdict.route;
  try {
    return with_cors(req, route.handler(req));
  } catch (const HttpError& e) {
    if (e.body()) return with_cors(req, Response::json(*e.body(), e.status()));
    return with_cors(req, Response::error(e.status(), e.what()));
  } catch (const std::exception& e) {
    logger()->error("{} {} failed: {}", req.method, route.pattern, e.what());
    return with_cors(req, Response::error(500, "Internal server error"));
  }
}

Server::Server(Router& router, ServerOptions options, Authenticator authenticate)
    : m_impl(std::make_unique<Impl>(router, std::move(options), std::move(authenticate))) {}

Server::~Server() = default;

RequestLog& Server::request_log() { return m_impl->log; }

Response Server::handle(Request& req) const { return m_impl->handle(req); }

Response Server::Impl::refusal(const Request& req, Verdict& verdict) {
  if (verdict.recorded) log.add({req.method, req.path, req.query, ""});
  return std::move(*verdict.answer);
}

Response Server::Impl::handle(Request& req) {
  Verdict verdict = judge_head(req);
  if (verdict.answer) return refusal(req, verdict);
  return answer(req, verdict);
}

void Server::Impl::load_tls() {
  if (options.tls_cert.empty() && options.tls_key.empty()) return;
  asio::ssl::context context(asio::ssl::context::tls_server);
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  // TLS 1.2 only with an ephemeral key exchange and authenticated
  // encryption (no RSA key transport, no CBC); TLS 1.3's own suites are all
  // of that kind and stay as they are.
  if (SSL_CTX_set_cipher_list(context.native_handle(), "ECDHE+AESGCM:ECDHE+CHACHA20") != 1)
    throw Error("Cannot set the TLS cipher list");
  beast::error_code ec;
  context.use_certificate_chain_file(options.tls_cert, ec);
  if (ec) throw Error(fmt::format("Cannot read the TLS certificate {}: {}", options.tls_cert, ec.message()));
  context.use_private_key_file(options.tls_key, asio::ssl::context::pem, ec);
  if (ec) throw Error(fmt::format("Cannot read the TLS key {}: {}", options.tls_key, ec.message()));
  tls.emplace(std::move(context));
}

namespace {

// The address the sign-in limits count by: an IPv4 address (also when
// mapped into IPv6), or an IPv6 client's /64 network.
std::string client_key(const tcp::socket& socket) {
  beast::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  if (address.is_v4()) return address.to_string();
  auto bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace

Task<void> Server::Impl::session(Impl* self, tcp::socket socket) {
  auto connection = std::make_shared<Connection>();
  connection->executor = socket.get_executor();
  const std::uint64_t id = self->track(connection);
  struct Untrack {
    Impl* self;
    std::uint64_t id;
    Connection& connection;
    ~Untrack() {
      connection.close = nullptr;
      self->untrack(id);
    }
  };
  std::string client = client_key(socket);
  beast::error_code ignored;
  if (self->tls) {
    // HTTPS only: a plain request fails the handshake and the connection closes.
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *self->tls);
    Untrack untrack{self, id, *connection};
    connection->close = [&stream] {
      beast::error_code ec;
      beast::get_lowest_layer(stream).socket().close(ec);
    };
    // The handshake and the first request head share one deadline.
    beast::get_lowest_layer(stream).expires_after(kHeadTimeout);
    auto [hs_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (!hs_ec) {
      co_await serve(self, stream, id, std::move(client));
      beast::get_lowest_layer(stream).expires_after(5s);
      auto [shut_ec] = co_await stream.async_shutdown(use_tuple);
      (void)shut_ec;  // the peer may close without its close_notify
    }
    beast::get_lowest_layer(stream).socket().close(ignored);
    co_return;
  }
  beast::tcp_stream stream(std::move(socket));
  Untrack untrack{self, id, *connection};
  connection->close = [&stream] {
    beast::error_code ec;
    stream.socket().close(ec);
  };
  stream.expires_after(kHeadTimeout);
  co_await serve(self, stream, id, std::move(client));
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

template <class Stream>
Task<void> Server::Impl::serve(Impl* self, Stream& stream, std::uint64_t id, std::string client) {
  auto& tcp_layer = beast::get_lowest_layer(stream);
  beast::flat_buffer buffer;
  // The session set the deadline of the first head.
  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    self->set_waiting(id, true);
    if (!first) tcp_layer.expires_after(kHeadTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) break;
    const auto& head = parser.get();
    std::string target(head.target());
    auto qmark = target.find('?');
    Request req;
    req.method = std::string(head.method_string());
    req.path = target.substr(0, qmark);
    if (qmark != std::string::npos) req.query = target.substr(qmark + 1);
    for (const auto& field : head) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.client_address = client;

    // The head alone decides every refusal it can: an unknown route or a
    // missing token is answered before a byte of the body is read, and the
    // body is then never read at all.
    Verdict verdict = self->judge_head(req);
    const bool has_body = !parser.is_done();
    bool close_after = false;  // a body was announced and is left unread
    struct Held {
      Impl* self;
      std::size_t bytes = 0;
      ~Held() {
        if (bytes) self->release_body(bytes);
      }
    } held{self};
    Response reply;
    if (verdict.answer) {
      reply = self->refusal(req, verdict);
      close_after = has_body;
    } else {
      const std::size_t limit = verdict.route ? verdict.route->body_limit : kDefaultBodyLimit;
      const auto length = parser.content_length();
      tcp_layer.expires_after(kBodyTimeout);
      if (length && *length > limit) {
        reply = Response::error(413, "Request body is too large");
        close_after = true;
      } else if (const std::size_t want = has_body ? (length ? *length : limit) : 0;
                 want && !self->hold_body(want)) {
        reply = Response::error(503, kBusyText);
        reply.headers.emplace_back("Retry-After", "10");
        close_after = true;
      } else {
        held.bytes = want;
        parser.body_limit(limit);
        if (has_body && beast::iequals(head[http::field::expect], "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, head.version()};
          auto [cont_ec, cont_n] = co_await http::async_write(stream, cont, use_tuple);
          if (cont_ec) break;
        }
        auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (body_ec == http::error::body_limit) {
          reply = Response::error(413, "Request body is too large");
          close_after = true;
        } else if (body_ec) {
          break;
        } else {
          req.body = std::move(parser.get().body());
          reply = self->answer(req, verdict);
        }
      }
    }
    self->set_waiting(id, false);
    const unsigned version = parser.get().version();
    const bool keep_alive = !close_after && parser.get().keep_alive();

    logger()->info("{} {} {}", req.method, req.path, reply.status);

    http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
    res.set(http::field::server, "quenza-controlplane");
    if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    for (const auto& [k, v] : reply.headers) res.insert(k, v);
    res.body() = std::move(reply.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    tcp_layer.expires_after(60s);
    auto [write_ec, written] = co_await http::async_write(stream, res, use_tuple);
    if (write_ec) break;
    if (close_after) {
      // What the client still sends is read and dropped for a while, so it
      // sees the answer instead of a reset.
      self->set_waiting(id, true);
      beast::error_code ignored;
      tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ignored);
      static thread_local char sink[65536];
      tcp_layer.expires_after(5s);
      for (std::size_t total = 0; total < 64u * 1024 * 1024;) {
        auto [read_ec, got] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (read_ec) break;
        total += got;
      }
      break;
    }
    if (!keep_alive) break;
  }
}

Task<void> Server::Impl::accept_loop(Impl* self) {
  asio::steady_timer pause(self->acceptor_strand);
  for (;;) {
    auto [ec, socket] = co_await self->acceptor.async_accept(asio::make_strand(self->io), use_tuple);
    if (!self->acceptor.is_open()) co_return;
    if (ec) {
      logger()->warn("accept failed: {}", ec.message());
      // Out of descriptors, the waiting connection stays queued and the
      // next accept would fail at once again: a pause lets closes catch up.
      pause.expires_after(100ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (!self->make_room()) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, session(self, std::move(socket)), [](std::exception_ptr ep) {
      if (!ep) return;
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        logger()->error("connection failed: {}", e.what());
      }
    });
  }
}

std::uint16_t Server::bind() {
  Impl& s = *m_impl;
  s.load_tls();
  beast::error_code ec;
  auto address = asio::ip::make_address(s.options.address, ec);
  if (ec) throw Error("Cannot listen on " + s.options.address + ": not an IP address");
  tcp::endpoint endpoint(address, s.options.port);
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec == asio::error::address_in_use)
    throw Error(fmt::format("Port {} is already in use", s.options.port));
  if (ec) throw Error(fmt::format("Cannot listen on {}:{}: {}", s.options.address, s.options.port, ec.message()));
  s.port = s.acceptor.local_endpoint().port();
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const auto usable = limit.rlim_cur > kReservedDescriptors + 32 ? limit.rlim_cur - kReservedDescriptors : 32;
    s.max_connections = std::min<std::size_t>(kMaxConnections, usable);
  }
  if (!s.options.public_name.empty()) {
    const std::string& name = s.options.public_name;
    const std::uint16_t default_port = s.tls ? 443 : 80;
    s.public_hosts.push_back(fmt::format("{}:{}", name, s.port));
    s.public_origins.push_back(fmt::format("{}://{}:{}", s.scheme(), name, s.port));
    if (s.port == default_port) {
      s.public_hosts.push_back(name);
      s.public_origins.push_back(fmt::format("{}://{}", s.scheme(), name));
    }
  }
  return s.port;
}

std::string Server::base_url() const {
  const Impl& s = *m_impl;
  if (s.options.public_name.empty()) return fmt::format("{}://127.0.0.1:{}", s.scheme(), s.port);
  return fmt::format("{}://{}:{}", s.scheme(), s.options.public_name, s.port);
}

void Server::run() {
  Impl& s = *m_impl;
  asio::signal_set signals(s.io, SIGINT, SIGTERM);
  signals.async_wait([&s](const beast::error_code&, int) {
    asio::post(s.acceptor_strand, [&s] {
      beast::error_code ignored;
      s.acceptor.close(ignored);
      s.io.stop();
    });
  });
  asio::co_spawn(s.acceptor_strand, Impl::accept_loop(&s), asio::detached);
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < std::max(1u, s.options.threads); ++i) workers.emplace_back([&s] { s.io.run(); });
  s.io.run();
  for (auto& t : workers) t.join();
}

}  // namespace quenza::cp

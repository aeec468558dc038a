// The service's HTTP layer. The only translation unit that instantiates
// Beast; the routes see plain Request and Response values.
#include "http.hpp"

#include <algorithm>
#include <csignal>
#include <limits>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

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
constexpr auto kIdleTimeout = 120s;

auto logger() { return log::get("quenza_controlplane"); }

bool iequals(std::string_view a, std::string_view b) {
  return text::ascii_lower(a) == text::ascii_lower(b);
}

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

}  // namespace

bool is_loopback_origin(std::string_view origin) {
  auto host = origin_host(origin);
  return host && (*host == "127.0.0.1" || *host == "localhost" || *host == "[::1]");
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq), true) == name)
      return eq == std::string_view::npos ? std::string{} : percent_decode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

Json Request::json_body() const {
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) throw HttpError(400, "Invalid JSON");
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
  asio::io_context io;
  // The acceptor is not thread-safe: the accept loop and the shutdown both run on its strand.
  asio::strand<asio::io_context::executor_type> acceptor_strand{asio::make_strand(io)};
  tcp::acceptor acceptor{acceptor_strand};
  std::uint16_t port = 0;
  // The Host values and the own origins of the public name (set by bind).
  std::vector<std::string> public_hosts, public_origins;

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

  std::size_t body_limit(std::string_view method, std::string_view path) const {
    auto m = router.match(method, path);
    return m.route ? m.route->body_limit : kDefaultBodyLimit;
  }

  Response handle(Request& req);
  Response route(Request& req) const;
  Response test_log_route(const Request& req);
  static Task<void> session(Impl* self, tcp::socket socket);
  template <class Stream>
  static Task<void> serve(Impl* self, Stream& stream);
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

Response Server::Impl::route(Request& req) const {
  auto m = router.match(req.method, req.path);
  if (!m.route) return Response::error(m.path_known ? 405 : 404, m.path_known ? "Method not allowed" : "Not found");
  if (m.route->needs_token) {
    std::string auth = req.header("Authorization");
    std::optional<Caller> caller;
    if (auth.size() > 7 && iequals(std::string_view(auth).substr(0, 7), "bearer "))
      caller = authenticate(text::trim(std::string_view(auth).substr(7)));
    if (!caller) return Response::error(401, "Not signed in");
    req.caller = std::move(caller);
  }
  req.params = std::move(m.params);
  try {
    return m.route->handler(req);
  } catch (const HttpError& e) {
    if (e.body()) return Response::json(*e.body(), e.status());
    return Response::error(e.status(), e.what());
  } catch (const std::exception& e) {
    logger()->error("{} {} failed: {}", req.method, m.route->pattern, e.what());
    return Response::error(500, "Internal server error");
  }
}

Server::Server(Router& router, ServerOptions options, Authenticator authenticate)
    : m_impl(std::make_unique<Impl>(router, std::move(options), std::move(authenticate))) {}

Server::~Server() = default;

RequestLog& Server::request_log() { return m_impl->log; }

Response Server::handle(Request& req) const { return m_impl->handle(req); }

Response Server::Impl::handle(Request& req) {
  Impl& s = *this;
  std::string origin = req.header("Origin");
  bool has_origin = !origin.empty();
  bool cors = has_origin && s.origin_allowed(origin);
  auto finish = [&](Response r) {
    if (cors) {
      r.headers.emplace_back("Access-Control-Allow-Origin", origin);
      r.headers.emplace_back("Vary", "Origin");
    }
    return r;
  };

  if (!s.host_allowed(req.header("Host"))) return Response::error(403, "Host not allowed");
  if (req.method == "OPTIONS") {
    Response r;
    r.status = 204;
    r.content_type.clear();
    if (cors) {
      r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE");
      r.headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type");
      r.headers.emplace_back("Access-Control-Max-Age", "600");
    }
    return finish(std::move(r));
  }
  // A page of another site may send simple requests without a preflight;
  // they are refused rather than acted on.
  if (has_origin && !cors) return Response::error(403, "Origin not allowed");

  bool test_path = req.path.rfind("/__test/", 0) == 0;
  if (s.options.test_mode) {
    if (req.path == "/__test/requests") return finish(s.test_log_route(req));
    if (!test_path) s.log.add({req.method, req.path, req.query, req.body});
  }
  return finish(s.route(req));
}

void Server::Impl::load_tls() {
  if (options.tls_cert.empty() && options.tls_key.empty()) return;
  asio::ssl::context context(asio::ssl::context::tls_server);
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  beast::error_code ec;
  context.use_certificate_chain_file(options.tls_cert, ec);
  if (ec) throw Error(fmt::format("Cannot read the TLS certificate {}: {}", options.tls_cert, ec.message()));
  context.use_private_key_file(options.tls_key, asio::ssl::context::pem, ec);
  if (ec) throw Error(fmt::format("Cannot read the TLS key {}: {}", options.tls_key, ec.message()));
  tls.emplace(std::move(context));
}

Task<void> Server::Impl::session(Impl* self, tcp::socket socket) {
  beast::error_code ignored;
  if (self->tls) {
    // HTTPS only: a plain request fails the handshake and the connection closes.
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *self->tls);
    beast::get_lowest_layer(stream).expires_after(30s);
    auto [hs_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (!hs_ec) {
      co_await serve(self, stream);
      beast::get_lowest_layer(stream).expires_after(5s);
      auto [shut_ec] = co_await stream.async_shutdown(use_tuple);
      (void)shut_ec;  // the peer may close without its close_notify
    }
    beast::get_lowest_layer(stream).socket().close(ignored);
    co_return;
  }
  beast::tcp_stream stream(std::move(socket));
  co_await serve(self, stream);
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

template <class Stream>
Task<void> Server::Impl::serve(Impl* self, Stream& stream) {
  auto& tcp_layer = beast::get_lowest_layer(stream);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    tcp_layer.expires_after(kIdleTimeout);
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

    const std::size_t limit = self->body_limit(req.method, req.path);
    bool too_large = false;
    if (auto length = parser.content_length(); length && *length > limit) {
      too_large = true;
    } else {
      parser.body_limit(limit);
      if (beast::iequals(head[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, head.version()};
        auto [cont_ec, cont_n] = co_await http::async_write(stream, cont, use_tuple);
        if (cont_ec) break;
      }
      auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (body_ec == http::error::body_limit) too_large = true;
      else if (body_ec) break;
    }
    const unsigned version = parser.get().version();
    const bool keep_alive = !too_large && parser.get().keep_alive();

    Response reply;
    if (too_large) {
      reply = Response::error(413, "Request body is too large");
    } else {
      req.body = std::move(parser.get().body());
      reply = self->handle(req);
    }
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
    if (too_large) {
      // What the client still sends is read and dropped for a while, so it
      // sees the answer instead of a reset.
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
  for (;;) {
    auto [ec, socket] = co_await self->acceptor.async_accept(asio::make_strand(self->io), use_tuple);
    if (!self->acceptor.is_open()) co_return;
    if (ec) {
      logger()->warn("accept failed: {}", ec.message());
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

// The loopback HTTP server of the command bridge. This is the one
// translation unit that instantiates Beast's HTTP and WebSocket code.
#include "shell/bridge_server.hpp"
#include "shell/body_budget.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_calls.hpp"
#include "shell/bridge_connections.hpp"
#include "shell/bridge_request.hpp"
#include "shell/bridge_routes.hpp"
#include "shell/bridge_secrets.hpp"
#include "shell/event_queue.hpp"
#include "shell/events.hpp"
#include "shell/model_files.hpp"
#include "shell/page_code_exchange.hpp"
#include "shell/config.hpp"
#include "net/endpoints.hpp"
#include "util/json_depth.hpp"

namespace quenza {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdleTimeout = 300s;
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kEventMessageLimit = 64 * 1024;
// A window that stops reading its socket is dropped rather than buffered
// without bound. The limit counts every byte queued for the window that it
// has not read yet, the frame being written included; it holds several of
// the largest events (EventHub::kFrameLimit), so a burst of events split
// into pieces (a long answer, a long audio frame) is no reason to drop a
// window that reads on.
constexpr std::size_t kEventQueueLimit = 32u * 1024 * 1024;
static_assert(kEventQueueLimit >= 4 * EventHub::kFrameLimit);
constexpr std::string_view kBodyTooLarge = "Request body too large (limit 64 MiB)";
// The page-code exchange is answered before any secret is shown: its body
// is read only when it is this small.
constexpr std::size_t kPageCodeBodyLimit = 4096;
// Bodies up to this size are parsed on the I/O thread; larger ones (uploads)
// on threads of their own, at most kLargeParses at once: a body's values take
// several times its size in memory while it is parsed (eight arrays of 60 MB
// at once took 8 GB), so the others queue until one is done.
constexpr std::size_t kInlineParseLimit = 1024 * 1024;
constexpr std::size_t kLargeParses = 2;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<spdlog::logger> logger() {
  static auto log = [] {
    auto existing = spdlog::get("quenza_lib::bridge");
    return existing ? existing : spdlog::default_logger()->clone("quenza_lib::bridge");
  }();
  return log;
}

template <class Body>
void common_headers(http::response<Body>& res) {
  res.set(http::field::server, "Quenza");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  // Another loopback page must not frame ours (the page's CSP says
  // frame-ancestors 'none' as well).
  res.set("X-Frame-Options", "DENY");
}

http::response<http::string_body> text_reply(http::status status, unsigned version,
                                             std::string body, bool keep_alive) {
  http::response<http::string_body> res{status, version};
  common_headers(res);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// 405 with the methods the route takes.
http::response<http::string_body> wrong_method(unsigned version, std::string text,
                                               std::string_view allow) {
  auto res = text_reply(http::status::method_not_allowed, version, std::move(text), false);
  res.set(http::field::allow, allow);
  return res;
}

http::response<http::string_body> body_too_large(unsigned version) {
  return text_reply(http::status::payload_too_large, version, std::string(kBodyTooLarge), false);
}

http::response<http::string_body> json_reply(unsigned version, const Json& value,
                                             bool keep_alive) {
  http::response<http::string_body> res{http::status::ok, version};
  common_headers(res);
  res.set(http::field::content_type, "application/json");
  res.body() = dump_json(value);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// One window's event socket: its queue's frames written one at a time on
// the connection's strand.
class EventSocket : public EventSink, public std::enable_shared_from_this<EventSocket> {
 public:
  explicit EventSocket(beast::tcp_stream stream) : m_ws(std::move(stream)) {}

  websocket::stream<beast::tcp_stream>& ws() { return m_ws; }

  void send(std::string text) override {
    switch (m_queue.push(std::move(text))) {
      case EventQueue::Push::Queued:
      case EventQueue::Push::Closed:
        return;
      case EventQueue::Push::Overflow:
        logger()->warn("event socket dropped: its window stopped reading ({} bytes unread)", m_queue.unread());
        close_socket();
        return;
      case EventQueue::Push::StartWriter:
        break;
    }
    // The writer may begin at once on this thread.
    auto writer = write_queue(shared_from_this());
    asio::co_spawn(m_ws.get_executor(), std::move(writer), asio::detached);
  }

  void close() {
    m_queue.close();
    close_socket();
  }

 private:
  void close_socket() {
    asio::post(m_ws.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->m_ws).socket().close(ec);
    });
  }

  static Task<void> write_queue(std::shared_ptr<EventSocket> self) {
    std::size_t written = 0;
    while (std::optional<std::string> frame = self->m_queue.next(written)) {
      written = frame->size();
      auto [ec, n] = co_await self->m_ws.async_write(asio::buffer(*frame), use_tuple);
      if (ec) {
        self->close();
        self->m_queue.writer_stopped();
        co_return;
      }
    }
  }

  websocket::stream<beast::tcp_stream> m_ws;
  EventQueue m_queue{kEventQueueLimit};
};

}  // namespace

struct BridgeServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(App& a, Options o)
      : app(a),
        options(std::move(o)),
        io(Runtime::get().io()),
        acceptor_strand(asio::make_strand(io)),
        acceptor(acceptor_strand),
        secrets(options.page_code_lifetime),
        connections(options.unproven_limit) {}

  App& app;
  Options options;
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> acceptor_strand;
  tcp::acceptor acceptor;
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  BridgeSecrets secrets;

  mutable std::mutex mutex;
  std::shared_ptr<const PluginHandler> plugin;
  std::shared_ptr<const Dispatch> commands;
  std::function<std::string()> theme;
  std::function<std::vector<std::string>()> connect_sources;
  std::function<void(const std::string&)> announce_address;
  std::shared_ptr<const AssetServer> assets;
  std::shared_ptr<ModelFiles> model_files;  // made on first use, under `mutex`
  asio::thread_pool large_parses{kLargeParses};
  BodyBudget large_bodies{options.large_bodies_total};
  BridgeConnections connections;

  RequestGate gate() const {
    return RequestGate(port.load(), options.dev_url);
  }

  // "http://127.0.0.1:<port>/?code=<code>".
  std::string address_for(std::string_view code) const {
    return fmt::format("http://127.0.0.1:{}/?code={}", port.load(), code);
  }

  using Parser = http::request_parser<http::string_body>;

  static Task<void> accept_loop(std::shared_ptr<Impl> self);
  // Reads the requests of one connection and hands each to its route.
  static Task<void> http_session(std::shared_ptr<Impl> self, tcp::socket socket);
  // Each route below is reached only with a method it takes
  // (refuse_method).
  // POST /ipc: reads the body and answers the call; false ends the connection.
  static Task<bool> serve_ipc(std::shared_ptr<Impl> self, beast::tcp_stream& stream,
                              beast::flat_buffer& buffer, Parser& parser, std::string label);
  // GET /events: the connection becomes the window's event socket.
  static Task<void> upgrade_events(std::shared_ptr<Impl> self, beast::tcp_stream& stream,
                                   Parser& parser, std::string label);
  // POST /page-code: a printed address's code for the main window's secret.
  static Task<bool> serve_page_code(std::shared_ptr<Impl> self, beast::tcp_stream& stream,
                                    beast::flat_buffer& buffer, Parser& parser);
  // Everything else: the built front end; false ends the connection.
  static Task<bool> serve_asset(std::shared_ptr<Impl> self, beast::tcp_stream& stream,
                                const Parser& parser);
  // GET /model-files/<secret>/<file>: the speech model's files, fetched
  // once from the hub and then served from the data directory.
  static Task<bool> serve_model_file(std::shared_ptr<Impl> self, beast::tcp_stream& stream,
                                     const Parser& parser, std::string file);
  static Task<void> event_session(std::shared_ptr<Impl> self, beast::tcp_stream stream,
                                  http::request<http::string_body> req, std::string label);

  std::shared_ptr<ModelFiles> model_file_store() {
    std::lock_guard lock(mutex);
    if (!model_files)
      model_files = std::make_shared<ModelFiles>(
          app.data_dir() / "speech-model", net::endpoints().model_hub,
          std::string(built_in_speech_model_repo()), std::string(built_in_speech_model_revision()));
    return model_files;
  }
  static Task<CallOutcome> dispatch(std::shared_ptr<Impl> self, std::string label, std::string cmd,
                                    Json args);
};

namespace {

// Answers a request whose body will not be read and closes the connection;
// what the client still sends is read and dropped for a while first, so it
// sees the answer instead of a reset.
Task<void> answer_and_close(beast::tcp_stream& stream, http::response<http::string_body> res) {
  res.keep_alive(false);
  stream.expires_after(30s);
  auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (!ec) {
    // On the heap, and only here: as a thread-local it made every thread of
    // the process start with 64 KiB of its own to clear.
    std::vector<char> sink(65536);
    stream.expires_after(5s);
    std::size_t total = 0;
    while (total < BridgeServer::kBodyLimit) {
      auto [read_ec, got] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
      if (read_ec) break;
      total += got;
    }
  }
  stream.socket().close(ignored);
}

// Every Cookie header of a request, joined as one.
std::string joined_cookies(const http::fields& head) {
  std::string out;
  for (auto [it, end] = head.equal_range(http::field::cookie); it != end; ++it) {
    if (!out.empty()) out += "; ";
    out += it->value();
  }
  return out;
}

void apply_headers(http::fields& fields, const AssetResponse& r) {
  for (const auto& [name, value] : r.headers) fields.set(name, value);
}

}  // namespace

Task<CallOutcome> BridgeServer::Impl::dispatch(std::shared_ptr<Impl> self, std::string label,
                                               std::string cmd, Json args) {
  CallRoutes routes;
  {
    std::lock_guard lock(self->mutex);
    routes.plugin = self->plugin;
    routes.commands = self->commands;
  }
  auto call = route_call(self->app, self->secrets, std::move(routes), std::move(label), std::move(cmd),
                         std::move(args));
  co_return co_await std::move(call);
}

Task<void> BridgeServer::Impl::event_session(std::shared_ptr<Impl> self, beast::tcp_stream stream,
                                             http::request<http::string_body> req,
                                             std::string label) {
  stream.expires_never();
  auto socket = std::make_shared<EventSocket>(std::move(stream));
  auto& ws = socket->ws();
  // A page that only listens sends nothing for as long as nothing happens:
  // pings make its browser answer, so silence alone never ends the socket
  // and no event is lost to a reconnect.
  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = self->options.event_idle_limit;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(kEventMessageLimit);
  ws.text(true);
  auto conn = self->connections.track(
      [weak = std::weak_ptr<EventSocket>(socket)] {
        if (auto s = weak.lock()) s->close();
      },
      true);
  auto [ec] = co_await ws.async_accept(req, use_tuple);
  if (!ec && !self->stopped) {
    EventHub::ConnectionId id = self->hub->attach(label, socket);
    beast::flat_buffer buffer;
    for (;;) {
      auto [read_ec, n] = co_await ws.async_read(buffer, use_tuple);
      if (read_ec) break;
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      self->hub->receive(id, text);
    }
    self->hub->detach(id);
  }
  socket->close();
  self->connections.untrack(conn);
}

Task<void> BridgeServer::Impl::http_session(std::shared_ptr<Impl> self, tcp::socket socket) {
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  auto conn = self->connections.track(
      [weak = std::weak_ptr<beast::tcp_stream>(stream)] {
        if (auto s = weak.lock())
          asio::post(s->get_executor(), [s] {
            beast::error_code ec;
            s->socket().close(ec);
          });
      },
      false);
  struct Untrack {
    Impl* impl;
    BridgeConnections::Id id;
    ~Untrack() { impl->connections.untrack(id); }
  } untrack{self.get(), conn};

  const RequestGate gate = self->gate();
  const RequestGate::Lookup label_for = [&](std::string_view secret) { return self->secrets.label_for(secret); };
  const RequestGate::Lookup redeem = [&](std::string_view ticket) { return self->secrets.redeem_ticket(ticket); };
  const RequestGate::SessionLookup page_session = [&](std::string_view key, std::string_view cookie) {
    return self->secrets.page_session_label(key, cookie);
  };
  bool proven = false;
  beast::flat_buffer buffer;
  while (!self->stopped) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // Until a connection shows a secret it gets a short time for each head.
    if (proven)
      stream->expires_after(kIdleTimeout);
    else
      stream->expires_after(self->options.header_deadline);
    auto [ec, n] = co_await http::async_read_header(*stream, buffer, parser, use_tuple);
    if (ec) {
      // The announced length is checked against the limit with the head.
      if (ec == http::error::body_limit)
        co_await answer_and_close(*stream, body_too_large(11));
      else if (ec == http::error::header_limit)
        co_await answer_and_close(*stream, text_reply(http::status::request_header_fields_too_large,
                                                      11, "Request header too large", false));
      break;
    }
    const auto& head = parser.get();
    const unsigned version = head.version();
    const bool keep_alive = head.keep_alive() && parser.is_done();

    RequestHead request{std::string(head.method_string()), std::string(head.target()),
                        std::string(head[http::field::host]), std::nullopt,
                        std::string(head["X-Quenza-Token"]), head.count(http::field::host),
                        head.count(http::field::origin)};
    if (request.origin_count > 0) request.origin = std::string(head[http::field::origin]);
    request.cookies = joined_cookies(head);
    Admission admission = gate.admit(request, label_for, redeem, page_session);

    if (admission.kind == Admission::Refused) {
      auto res = text_reply(static_cast<http::status>(admission.status), version, admission.text,
                            keep_alive);
      if (!keep_alive) {
        co_await answer_and_close(*stream, std::move(res));
        co_return;
      }
      stream->expires_after(30s);
      auto [write_ec, written] = co_await http::async_write(*stream, res, use_tuple);
      if (write_ec) break;
      continue;
    }
    if (!proven && !admission.label.empty()) {
      proven = true;
      self->connections.prove(conn);
    }
    const BridgeRoute route = bridge_route(admission.path);
    if (auto refusal = refuse_method(route, head.method_string(), !parser.is_done())) {
      auto res = wrong_method(version, std::string(refusal->text), refusal->allow);
      co_await answer_and_close(*stream, std::move(res));
      break;
    }
    bool go_on = false;
    switch (route) {
      case BridgeRoute::Events:
        co_await upgrade_events(self, *stream, parser, std::move(admission.label));
        co_return;
      case BridgeRoute::Ipc:
        go_on = co_await serve_ipc(self, *stream, buffer, parser, std::move(admission.label));
        break;
      case BridgeRoute::PageCode:
        go_on = co_await serve_page_code(self, *stream, buffer, parser);
        break;
      case BridgeRoute::ModelFile:
        go_on = co_await serve_model_file(self, *stream, parser, std::move(admission.model_file));
        break;
      case BridgeRoute::Asset:
        go_on = co_await serve_asset(self, *stream, parser);
        break;
    }
    if (!go_on) break;
  }
  beast::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream->socket().close(ignored);
}

namespace {

Task<IpcCall> parse_on_its_thread(std::string body) { co_return parse_ipc_body(body); }

}  // namespace

Task<bool> BridgeServer::Impl::serve_ipc(std::shared_ptr<Impl> self, beast::tcp_stream& stream,
                                         beast::flat_buffer& buffer, Parser& parser,
                                         std::string label) {
  const auto& head = parser.get();
  const unsigned version = head.version();
  if (auto length = parser.content_length(); length && *length > kBodyLimit) {
    co_await answer_and_close(stream, body_too_large(version));
    co_return false;
  }
  // Held until the answer is written: the parsed arguments of an upload live
  // as long as its call.
  BodyBudget::Lease room;
  if (const std::size_t announced = parser.content_length().value_or(kBodyLimit); announced > kInlineParseLimit) {
    Task<BodyBudget::Lease> reserving = self->large_bodies.reserve(announced);
    room = co_await std::move(reserving);
    if (!room) co_return false;
    stream.expires_after(kIdleTimeout);
  }
  if (beast::iequals(head[http::field::expect], "100-continue")) {
    http::response<http::empty_body> cont{http::status::continue_, version};
    auto [cont_ec, cont_n] = co_await http::async_write(stream, cont, use_tuple);
    if (cont_ec) co_return false;
  }
  stream.expires_after(kIdleTimeout);
  auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, use_tuple);
  if (body_ec == http::error::body_limit) {
    co_await answer_and_close(stream, body_too_large(version));
    co_return false;
  }
  if (body_ec) co_return false;
  auto req = parser.release();
  const bool alive = req.keep_alive();
  // The total bounds the bodies held at once, but a body of many small
  // values takes many times its size once parsed (a 60 MB array of numbers
  // took 1 GB): one whose parsed value alone would pass the total is refused
  // unparsed.
  if (req.body().size() > kInlineParseLimit && parsed_json_bytes(req.body()) > self->options.large_bodies_total) {
    co_await answer_and_close(
        stream, text_reply(http::status::payload_too_large, version,
                           fmt::format("Request body too large once parsed (limit {} MiB)",
                                       self->options.large_bodies_total >> 20),
                           false));
    co_return false;
  }
  IpcCall call;
  if (req.body().size() <= kInlineParseLimit) {
    call = parse_ipc_body(req.body());
  } else {
    // An upload's body takes a while to parse: on a thread of its own, so
    // that the I/O threads go on serving the other connections meanwhile.
    auto parse = parse_on_its_thread(std::move(req.body()));
    call = co_await asio::co_spawn(self->large_parses, std::move(parse), asio::use_awaitable);
  }
  req.body() = std::string();
  http::response<http::string_body> res;
  if (!call.error.empty()) {
    res = text_reply(http::status::bad_request, version, call.error, alive);
  } else {
    // Each call is a task of its own; this connection only waits for its
    // answer.
    stream.expires_never();
    CallOutcome outcome = co_await asio::co_spawn(
        self->io, dispatch(self, std::move(label), std::move(call.cmd), std::move(call.args)),
        asio::use_awaitable);
    res = json_reply(version, call_envelope(std::move(outcome)), alive);
  }
  stream.expires_after(kIdleTimeout);
  auto [write_ec, written] = co_await http::async_write(stream, res, use_tuple);
  co_return !write_ec && alive;
}

Task<bool> BridgeServer::Impl::serve_page_code(std::shared_ptr<Impl> self,
                                               beast::tcp_stream& stream,
                                               beast::flat_buffer& buffer, Parser& parser) {
  const auto& head = parser.get();
  const unsigned version = head.version();
  if (auto length = parser.content_length(); !parser.is_done() && (!length || *length > kPageCodeBodyLimit)) {
    co_await answer_and_close(stream, text_reply(http::status::payload_too_large, version,
                                                 "Request body too large (limit 4 KiB)", false));
    co_return false;
  }
  stream.expires_after(self->options.header_deadline);
  auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, use_tuple);
  if (body_ec) co_return false;
  auto req = parser.release();
  const bool alive = req.keep_alive();
  auto announce_fresh = [&](const std::string& fresh_code) {
    std::function<void(const std::string&)> announce;
    {
      std::lock_guard lock(self->mutex);
      announce = self->announce_address;
    }
    if (announce) announce(self->address_for(fresh_code));
  };
  PageCodeAnswer answer = exchange_page_code(self->secrets, req.body(), joined_cookies(req),
                                             self->gate().session_cookie_name(), announce_fresh);
  http::response<http::string_body> res =
      answer.status == 200 ? json_reply(version, answer.json, alive)
                           : text_reply(static_cast<http::status>(answer.status), version,
                                        std::move(answer.text), alive);
  if (answer.set_cookie) res.set(http::field::set_cookie, *answer.set_cookie);
  stream.expires_after(kIdleTimeout);
  auto [write_ec, written] = co_await http::async_write(stream, res, use_tuple);
  co_return !write_ec && alive;
}

Task<void> BridgeServer::Impl::upgrade_events(std::shared_ptr<Impl> self, beast::tcp_stream& stream,
                                              Parser& parser, std::string label) {
  if (!websocket::is_upgrade(parser.get())) {
    co_await answer_and_close(stream, text_reply(http::status::bad_request, parser.get().version(),
                                                 "Expected a WebSocket upgrade", false));
    co_return;
  }
  // The socket's reads and the queued writes run on several worker
  // threads: both go through one strand, which the socket is moved onto.
  auto strand = asio::make_strand(Runtime::get().io());
  tcp::socket raw = stream.release_socket();
  auto protocol = raw.local_endpoint().protocol();
  tcp::socket on_strand(strand);
  on_strand.assign(protocol, raw.release());
  auto session = event_session(self, beast::tcp_stream(std::move(on_strand)), parser.release(),
                               std::move(label));
  co_await asio::co_spawn(strand, std::move(session), asio::use_awaitable);
}

Task<bool> BridgeServer::Impl::serve_asset(std::shared_ptr<Impl> self, beast::tcp_stream& stream,
                                           const Parser& parser) {
  const auto& head = parser.get();
  const unsigned version = head.version();
  const bool keep_alive = head.keep_alive();
  std::shared_ptr<const AssetServer> assets;
  {
    std::lock_guard lock(self->mutex);
    assets = self->assets;
  }
  AssetRequest asset_request{head.target(), accepts_brotli(head[http::field::accept_encoding])};
  AssetResponse asset = assets->serve(asset_request);
  stream.expires_after(kIdleTimeout);
  beast::error_code write_ec;
  if (head.method() == http::verb::head || asset.body().empty()) {
    http::response<http::empty_body> res{static_cast<http::status>(asset.status), version};
    common_headers(res);
    apply_headers(res.base(), asset);
    res.content_length(asset.body().size());
    res.keep_alive(keep_alive);
    std::tie(write_ec, std::ignore) = co_await http::async_write(stream, res, use_tuple);
  } else {
    http::response<http::span_body<const char>> res{static_cast<http::status>(asset.status),
                                                   version};
    common_headers(res);
    apply_headers(res.base(), asset);
    std::string_view body = asset.body();
    res.body() = http::span_body<const char>::value_type(body.data(), body.size());
    res.keep_alive(keep_alive);
    res.prepare_payload();
    std::tie(write_ec, std::ignore) = co_await http::async_write(stream, res, use_tuple);
  }
  co_return !write_ec && keep_alive;
}

Task<bool> BridgeServer::Impl::serve_model_file(std::shared_ptr<Impl> self,
                                                beast::tcp_stream& stream, const Parser& parser,
                                                std::string file) {
  const auto& head = parser.get();
  const unsigned version = head.version();
  const bool keep_alive = head.keep_alive();
  const bool head_only = head.method() == http::verb::head;
  ModelFiles::Result found;
  try {
    std::shared_ptr<ModelFiles> store = self->model_file_store();
    // The download may take minutes: the connection only waits for it.
    stream.expires_never();
    found = co_await store->resolve(std::move(file));
  } catch (const std::exception& e) {
    logger()->error("speech model file failed: {}", e.what());
    found = {500, {}, "Model file unavailable"};
  }
  stream.expires_after(kIdleTimeout);
  beast::error_code write_ec;
  beast::error_code open_ec;
  http::file_body::value_type body;
  if (found.status == 200) body.open(found.file.c_str(), beast::file_mode::scan, open_ec);
  if (found.status != 200 || open_ec) {
    auto res = text_reply(static_cast<http::status>(found.status == 200 ? 500 : found.status),
                          version, found.status == 200 ? "Model file unavailable" : found.text,
                          keep_alive);
    std::tie(write_ec, std::ignore) = co_await http::async_write(stream, res, use_tuple);
    co_return !write_ec && keep_alive;
  }
  const std::string type = found.file.extension() == ".json" ? "application/json"
                                                              : "application/octet-stream";
  if (head_only) {
    http::response<http::empty_body> res{http::status::ok, version};
    common_headers(res);
    res.set(http::field::content_type, type);
    res.content_length(body.size());
    res.keep_alive(keep_alive);
    std::tie(write_ec, std::ignore) = co_await http::async_write(stream, res, use_tuple);
  } else {
    http::response<http::file_body> res{http::status::ok, version};
    common_headers(res);
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    std::tie(write_ec, std::ignore) = co_await http::async_write(stream, res, use_tuple);
  }
  co_return !write_ec && keep_alive;
}

Task<void> BridgeServer::Impl::accept_loop(std::shared_ptr<Impl> self) {
  while (!self->stopped) {
    auto [ec, socket] = co_await self->acceptor.async_accept(asio::make_strand(self->io), use_tuple);
    if (self->stopped || !self->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of
      // spinning.
      logger()->warn("bridge accept failed: {}", ec.message());
      asio::steady_timer pause(self->acceptor_strand, 100ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // Replies and event frames are small: without this each waits for the
    // peer's delayed acknowledgement of the previous one.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, http_session(self, std::move(socket)), [](std::exception_ptr ep) {
      if (!ep) return;
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        logger()->error("bridge connection failed: {}", e.what());
      }
    });
  }
}

BridgeServer::BridgeServer(App& app, Options options)
    : m_impl(std::make_shared<Impl>(app, std::move(options))) {
  app.set_emitter([hub = m_impl->hub](const std::string& event, const Json& payload) {
    hub->emit(event, payload);
  });
}

BridgeServer::~BridgeServer() {
  stop();
  m_impl->app.set_emitter([](const std::string&, const Json&) {});
}

std::uint16_t BridgeServer::bind() {
  Impl& s = *m_impl;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), s.options.port);
  beast::error_code ec;
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    throw Error(fmt::format("Could not listen on 127.0.0.1:{}: {}", s.options.port, ec.message()));
  }
  s.port = s.acceptor.local_endpoint().port();
  return s.port;
}

void BridgeServer::start() {
  Impl& s = *m_impl;
  if (s.port == 0) bind();
  if (s.started.exchange(true)) return;
  AssetServer::Options asset_options{s.port, default_connect_sources()};
  auto assets = std::make_shared<AssetServer>(s.options.assets ? *s.options.assets : embedded_assets(),
                                              std::move(asset_options));
  {
    std::lock_guard lock(s.mutex);
    if (s.theme) assets->set_theme_provider(s.theme);
    if (s.connect_sources) assets->set_connect_sources_provider(s.connect_sources);
    s.assets = std::move(assets);
  }
  asio::co_spawn(s.acceptor_strand, Impl::accept_loop(m_impl), asio::detached);
}

void BridgeServer::stop() {
  auto self = m_impl;
  if (self->stopped.exchange(true)) return;
  self->large_bodies.close();
  asio::post(self->acceptor_strand, [self] {
    beast::error_code ec;
    self->acceptor.close(ec);
  });
  self->connections.close_all();
}

std::uint16_t BridgeServer::port() const { return m_impl->port; }

std::string BridgeServer::page_url() {
  return m_impl->address_for(m_impl->secrets.issue_page_code());
}

std::string BridgeServer::secret() const { return m_impl->secrets.main_secret(); }

std::string BridgeServer::add_window_secret(std::string label) {
  return m_impl->secrets.add_window_secret(std::move(label));
}

void BridgeServer::remove_window_secret(std::string_view label) {
  m_impl->secrets.remove_window_secret(label);
}

std::optional<std::string> BridgeServer::label_for_secret(std::string_view secret) const {
  return m_impl->secrets.label_for(secret);
}

void BridgeServer::set_address_announcer(std::function<void(const std::string& url)> announce) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->announce_address = std::move(announce);
}

void BridgeServer::set_dispatch(Dispatch dispatch) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->commands = std::make_shared<const Dispatch>(std::move(dispatch));
}

void BridgeServer::set_plugin_handler(PluginHandler handler) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->plugin = std::make_shared<const PluginHandler>(std::move(handler));
}

void BridgeServer::set_theme_provider(std::function<std::string()> provider) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->theme = std::move(provider);
}

void BridgeServer::set_connect_sources_provider(
    std::function<std::vector<std::string>()> provider) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->connect_sources = std::move(provider);
}

EventHub& BridgeServer::events() { return *m_impl->hub; }

}  // namespace quenza

/*
 * Opens WebSocket connections, plain or over TLS, and offers them as separate reading and writing
 * ends. An address is first parsed and checked into a request, headers may be added, and
 * connecting then resolves, connects and shakes hands under one deadline. Both ends share one
 * stream, and its operations are all carried to one strand, which takes the place of locks. Writes
 * and closes have a time bound that drops the connection; reads wait as long as the peer stays
 * silent.
 */
#include "net/ws_client.hpp"

#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/curl_api.hpp"
#include "net/loopback.hpp"

namespace quenza::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Makes operations return their error code in place of throwing, so the code here can choose which
// exception the caller sees.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Hides whether TLS is in use, so the reader and writer need no template parameter. Its methods
// expect to run on the stream's strand.
class WsStream {
 public:
  virtual ~WsStream() = default;
  virtual Task<WsFrame> read() = 0;
  virtual Task<void> write_text(std::string text, std::chrono::milliseconds timeout) = 0;
  virtual Task<void> close(std::chrono::milliseconds timeout) = 0;
  virtual void abort() = 0;
  virtual asio::any_io_executor executor() = 0;
};

namespace {

// Only the parse result counts; nothing is looked up.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Next is the layer below the WebSocket: a bare TCP stream or TLS over one. Beast allows a read
// and a write to be pending together, but not two writes, and nothing here queues them, so a
// caller must await one write before it starts another.
template <class Next>
class Stream final : public WsStream {
 public:
  template <class... A>
  explicit Stream(A&&... args) : ws(std::forward<A>(args)...) {}

  // Returns one whole message, however many frames it came in. The flag in the error tells an
  // orderly closing handshake from a broken connection.
  Task<WsFrame> read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    (void)n;
    if (ec) throw WsReadError(ec == websocket::error::closed, ec.message());
    WsFrame frame{ws.got_text(), beast::buffers_to_string(buffer.data())};
    co_return frame;
  }

  // A peer that stops reading fills the socket's buffers and the write
  // waits for ever; at the bound the connection is dropped instead, which
  // ends the write with the time-out's text.
  Task<void> write_text(std::string text, std::chrono::milliseconds timeout) override {
    // The bound starts before the operation and finish() must follow it. Zero does not mean
    // unlimited here, unlike the HTTP client's timeout: the timer would be due at once.
    Bound bound(*this, timeout);
    ws.text(true);
    // The buffer only points at `text`, which stays alive as a parameter of this coroutine until
    // the write ends.
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
    (void)n;
    bound.finish(ec);
  }

  // The closing handshake waits for the read that is pending (it receives
  // the peer's answer), and that read has no deadline: a peer that never
  // answers, or a write stuck behind a full buffer, would hold the close
  // for ever. A timer of our own drops the connection at the bound instead.
  Task<void> close(std::chrono::milliseconds timeout) override {
    Bound bound(*this, timeout);
    websocket::close_reason reason(websocket::close_code::normal);
    auto [ec] = co_await ws.async_close(reason, kTuple);
    bound.finish(ec);
  }

  // Drops the TCP connection without a close frame; operations still pending then end with an
  // error. Failures are ignored since the socket may already be disconnected.
  void abort() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }

  asio::any_io_executor executor() override { return ws.get_executor(); }

  websocket::stream<Next> ws;
  std::shared_ptr<ssl::context> tls;  // kept alive for the TLS stream

 private:
  // One operation's bound: a timer of its own that drops the connection when
  // the operation has not ended in time. Its flags are shared with the
  // timer's handler, which may run after the operation returned (both run on
  // the stream's strand).
  class Bound {
   public:
    Bound(Stream& stream, std::chrono::milliseconds timeout)
        : m_state(std::make_shared<State>()), m_timer(stream.ws.get_executor()) {
      m_timer.expires_after(timeout);
      m_timer.async_wait([&stream, state = m_state](boost::system::error_code ec) {
        // The flag is tested before `stream` is touched, because a late handler may find the
        // operation over and the stream gone.
        if (ec || state->done) return;
        state->expired = true;
        stream.abort();
      });
    }
    // Throws the time-out's text when the bound ended the operation, else
    // the operation's own failure.
    void finish(boost::system::error_code ec) {
      // Set before the cancel, which cannot recall a handler that is already queued; that handler
      // then sees the flag and does nothing.
      m_state->done = true;
      m_timer.cancel();
      // Tested before `ec`, since dropping the connection makes the operation fail with an error
      // that would hide the real cause, the time-out.
      if (m_state->expired) throw Error(beast::error_code(beast::error::timeout).message());
      if (ec) throw Error(ec.message());
    }

   private:
    struct State {
      bool done = false;
      bool expired = false;
    };
    std::shared_ptr<State> m_state;
    asio::steady_timer m_timer;
  };
};

using PlainStream = Stream<beast::tcp_stream>;
using TlsStream = Stream<ssl::stream<beast::tcp_stream>>;

// Must run before the handshake, when beast calls the decorator. The headers are copied into it,
// as it stays with the stream. A name given twice keeps its last value, because set() replaces.
template <class S>
void decorate(S& stream, const WsRequest& request) {
  auto headers = request.headers;
  stream.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
}

// Resolves within the deadline; the resolver is cancelled when it passes.
Task<tcp::resolver::results_type> resolve(const std::string& host, const std::string& port,
                                          std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor);
  timer.expires_at(deadline);
  bool expired = false;
  timer.async_wait([&resolver, &expired](boost::system::error_code ec) {
    if (ec) return;
    expired = true;
    resolver.cancel();
  });
  // The resolver wants an IPv6 address without its URL brackets: "[::1]" becomes "::1".
  std::string name = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  auto [ec, results] = co_await resolver.async_resolve(name, port, kTuple);
  timer.cancel();
  // Tested first so that a cancelled lookup reports a time-out and not an aborted operation.
  if (expired) throw Error(beast::error_code(beast::error::timeout).message());
  if (ec) throw Error(ec.message());
  co_return results;
}

// Must be spawned on the strand, because the sockets and timers take their executor from this
// coroutine. The deadline is one fixed moment for all steps: with ten seconds allowed and three
// spent on resolving, seven remain for connecting and the handshakes.
Task<std::shared_ptr<WsStream>> connect_on_strand(WsRequest request, std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto endpoints = co_await resolve(request.host, request.port, deadline);
  std::string host_header = request.host;
  // The port is named only when it differs from the scheme's default: wss on 8443 sends
  // "h.example:8443", on 443 just "h.example".
  if (request.port != (request.tls ? "443" : "80")) host_header += ":" + request.port;

  if (!request.tls) {
    auto stream = std::make_shared<PlainStream>(executor);
    decorate(*stream, request);
    auto& tcp_layer = beast::get_lowest_layer(stream->ws);
    tcp_layer.expires_at(deadline);
    auto [ec, ep] = co_await tcp_layer.async_connect(endpoints, kTuple);
    (void)ep;
    if (ec) throw Error(ec.message());
    auto [hec] = co_await stream->ws.async_handshake(host_header, request.target, kTuple);
    if (hec) throw Error(hec.message());
    // Without this the connection's deadline would stay armed and cut off later reads on a healthy
    // connection.
    tcp_layer.expires_never();
    co_return stream;
  }

  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_default_verify_paths();
  context->set_verify_mode(ssl::verify_peer);
  auto stream = std::make_shared<TlsStream>(executor, *context);
  stream->tls = context;
  decorate(*stream, request);
  auto& tls_layer = stream->ws.next_layer();
  if (!is_ip_literal(request.host) &&
      !SSL_set_tlsext_host_name(tls_layer.native_handle(), request.host.c_str()))
    throw Error("could not set the TLS server name");
  // verify_peer checks the certificate chain; this callback adds the check that the certificate
  // was issued for this host.
  tls_layer.set_verify_callback(ssl::host_name_verification(request.host));
  auto& tcp_layer = beast::get_lowest_layer(stream->ws);
  tcp_layer.expires_at(deadline);
  auto [ec, ep] = co_await tcp_layer.async_connect(endpoints, kTuple);
  (void)ep;
  if (ec) throw Error(ec.message());
  auto [tec] = co_await tls_layer.async_handshake(ssl::stream_base::client, kTuple);
  if (tec) throw Error(tec.message());
  auto [hec] = co_await stream->ws.async_handshake(host_header, request.target, kTuple);
  if (hec) throw Error(hec.message());
  tcp_layer.expires_never();
  co_return stream;
}

// A part that is absent, such as a missing query, comes back as an empty string, and the callers
// below rely on that.
std::string url_part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  std::string out;
  if (curl().url_get(u, part, &value, 0) == CURLUE_OK && value) out = value;
  curl().free(value);
  return out;
}

}  // namespace

WsRequest build_ws_request(std::string_view url) {
  CURLU* u = curl().url();
  if (!u) throw Error("out of memory");
  std::string text(url);
  // The flag lets the parser accept schemes that this curl build does not support itself; the
  // scheme is checked below instead.
  CURLUcode rc = curl().url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl().url_cleanup(u);
    throw Error(curl().url_strerror(rc));
  }
  std::string scheme = url_part(u, CURLUPART_SCHEME);
  WsRequest request;
  request.host = url_part(u, CURLUPART_HOST);
  request.port = url_part(u, CURLUPART_PORT);
  std::string path = url_part(u, CURLUPART_PATH);
  std::string query = url_part(u, CURLUPART_QUERY);
  // Every part is a copy by now, so the handle can go before the checks, which may throw.
  curl().url_cleanup(u);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "wss" && scheme != "ws") throw Error("URL scheme is not allowed");
  request.tls = scheme == "wss";
  if (!request.tls && !is_loopback_host(request.host))
    throw Error("plain ws is only allowed to a loopback host");
  if (request.host.empty()) throw Error("empty host");
  if (request.port.empty()) request.port = request.tls ? "443" : "80";
  request.target = path.empty() ? "/" : path;
  if (!query.empty()) request.target += "?" + query;
  return request;
}

// Refuses control characters other than tab, so a value cannot break out of its header line. The
// loop reads unsigned bytes, so UTF-8 text above 0x7F passes.
void add_ws_header(WsRequest& request, std::string name, std::string value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) throw Error("failed to parse header value");
  request.headers.emplace_back(std::move(name), std::move(value));
}

// Every operation runs on the stream's strand, whichever executor awaits it.
Task<WsFrame> WsReader::read() {
  // Creates the job here but runs it on the strand, and the caller resumes on its own executor
  // afterwards. An exception from the job passes through co_spawn to the caller.
  auto job = m_stream->read();
  co_return co_await asio::co_spawn(m_stream->executor(), std::move(job), asio::use_awaitable);
}

Task<void> WsWriter::write_text(std::string text, std::chrono::milliseconds timeout) {
  // The text is moved into the job, which owns it while the strand carries out the write.
  auto job = m_stream->write_text(std::move(text), timeout);
  co_await asio::co_spawn(m_stream->executor(), std::move(job), asio::use_awaitable);
}

Task<void> WsWriter::close(std::chrono::milliseconds timeout) {
  auto job = m_stream->close(timeout);
  co_await asio::co_spawn(m_stream->executor(), std::move(job), asio::use_awaitable);
}

// Returns at once, without waiting for the drop. The handler keeps its own copy of the pointer, so
// it does not need the writer to exist when it runs.
void WsWriter::abort() {
  auto stream = m_stream;
  asio::post(stream->executor(), [stream] { stream->abort(); });
}

// Each connection gets its own strand over the runtime's io context, so connections run side by
// side while the handlers of one never overlap. The reader and writer are built on the same
// stream.
Task<WsConnection> ws_connect(WsRequest request, std::chrono::milliseconds timeout) {
  asio::any_io_executor strand = asio::make_strand(Runtime::get().io());
  auto job = connect_on_strand(std::move(request), timeout);
  auto stream = co_await asio::co_spawn(strand, std::move(job), asio::use_awaitable);
  WsConnection connection{strand, WsReader(stream), WsWriter(stream)};
  co_return connection;
}

}  // namespace quenza::net

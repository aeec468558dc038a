/*
 * Plays a realtime WebSocket server on one background thread, with switches for awkward behaviour
 * such as held handshakes, paused reading or abrupt drops. A connection goes from accept_loop to
 * serve, which checks the upgrade request, registers a Session and collects the client's frames.
 * With TLS on, a relay decrypts and connects to the same plain port, so serve handles both cases.
 * Tests watch progress through a mutex and condition variable, while whatever they push or release
 * is posted to the server thread, where sockets and gates are used. The observing and pushing
 * calls address the newest session, except where all sessions are counted.
 */
#include "fakes/fake_realtime.hpp"

#include <cstdlib>
#include <filesystem>

#include <condition_variable>
#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "support/temp_env.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace quenza::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Makes each await return its error code in a tuple instead of throwing, so a lost connection is
// an ordinary branch in the coroutines below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One queued action for write_loop. Only Text and Binary use data; Drop resets the TCP connection
// without a WebSocket close.
struct Out {
  enum Kind { Text, Binary, Ping, Close, Drop } kind;
  std::string data;
};

}  // namespace

// One accepted client. The fields outgoing, writing and gone are used on the server thread alone
// and need no lock; frames, client_closed and close_frame are read by test threads and are guarded
// by Impl::mutex. Only read_raw sets close_frame.
struct Session {
  explicit Session(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<Out> outgoing;
  bool writing = false;
  bool gone = false;
  std::vector<std::string> frames;
  bool client_closed = false;
  bool close_frame = false;
};

class FakeRealtimeServer::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(Options options)
      : options(std::move(options)), acceptor(io), tls_acceptor(io), handshake_gate(io), reading_gate(io) {
    // Both gates have no real expiry; a wait on them ends when release_handshakes or
    // resume_reading cancels the timer.
    handshake_gate.expires_at(asio::steady_timer::time_point::max());
    reading_gate.expires_at(asio::steady_timer::time_point::max());
  }

  Options options;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<tcp::socket> idle_sockets;
  std::string last_target;
  // TLS: a relay that ends TLS and hands the bytes to the plain server.
  tcp::acceptor tls_acceptor;
  std::unique_ptr<TempDir> cert_dir;
  std::unique_ptr<ssl::context> tls_context;
  std::vector<std::pair<std::string, std::string>> last_headers;
  // Held upgrade requests wait on this timer until it is cancelled.
  asio::steady_timer handshake_gate;
  // Read and written on the server thread only, hence without the mutex. It stays true, so
  // requests that arrive after the release are not held.
  bool handshakes_released = false;
  // Sessions of `paused_reading` wait on this timer until it is cancelled.
  asio::steady_timer reading_gate;
  bool reading_resumed = false;
  // Counts the upgrade requests that reached the gate. It does not go down on release, so
  // wait_held counts arrivals, not those still waiting.
  std::size_t held = 0;

  void start() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Set before listening, so that accepted sockets keep the small window.
    if (options.paused_reading) acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor.bind(ep);
    acceptor.listen();
    asio::co_spawn(io, accept_loop(), asio::detached);
    // Runs before the thread is started, so if making the certificate throws there is no running
    // thread to join.
    if (options.tls) start_tls();
    thread = std::thread([this] { io.run(); });
  }

  void start_tls() {
    cert_dir = std::make_unique<TempDir>();
    std::string key = (cert_dir->path() / "key.pem").string();
    std::string cert = (cert_dir->path() / "cert.pem").string();
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                          "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" + key + "' -out '" + cert +
                          "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    tls_context = std::make_unique<ssl::context>(ssl::context::tls_server);
    tls_context->use_certificate_chain_file(cert);
    tls_context->use_private_key_file(key, ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    tls_acceptor.open(ep.protocol());
    tls_acceptor.bind(ep);
    tls_acceptor.listen();
    asio::co_spawn(io, tls_accept_loop(), asio::detached);
  }

  asio::awaitable<void> tls_accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await tls_acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, relay(std::move(socket)), asio::detached);
    }
  }

  // Copies one direction until reading or writing fails, where the end of the stream counts as a
  // failed read. It then ends only the sending side of the target, so the opposite direction can
  // still finish. The shutdown acts on the TCP socket itself, so a TLS client sees the connection
  // end without a TLS close message.
  template <class From, class To>
  static asio::awaitable<void> pump(From& from, To& to) {
    std::array<char, 16384> buffer;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTuple);
      (void)wn;
      if (wec) break;
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(to).shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> relay(tcp::socket socket) {
    auto tls = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), *tls_context);
    auto [hec] = co_await tls->async_handshake(ssl::stream_base::server, kTuple);
    if (hec) co_return;
    auto plain = std::make_shared<tcp::socket>(io);
    // Connects back to this server's own plain port. accept_loop runs on the same thread, which
    // works because this await gives the thread up.
    auto [cec] = co_await plain->async_connect(acceptor.local_endpoint(), kTuple);
    if (cec) co_return;
    // Each direction holds both streams through shared pointers, so they live until the slower
    // pump ends. The lambdas themselves are passed to co_spawn, not the result of calling them,
    // because the coroutine reads its captures from the lambda object, and co_spawn keeps that
    // alive.
    auto up = [tls, plain]() -> asio::awaitable<void> { co_await pump(*tls, *plain); };
    auto down = [tls, plain]() -> asio::awaitable<void> { co_await pump(*plain, *tls); };
    asio::co_spawn(io, up, asio::detached);
    asio::co_spawn(io, down, asio::detached);
  }

  void stop() {
    // The closing is posted because the sockets are in use on the server thread and must not be
    // touched from another. io.stop() then ends run() even if coroutines still wait at a gate, so
    // the join can return.
    asio::post(io, [this] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      tls_acceptor.close(ignored);
      for (auto& s : sessions) beast::get_lowest_layer(s->ws).close();
      for (auto& s : idle_sockets) s.close(ignored);
      io.stop();
    });
    if (thread.joinable()) thread.join();
  }

  // Takes the mutex itself, so callers must have released it first; the mutex is not recursive.
  // This is why the callers change shared state in an inner block and call this after it.
  void notify() {
    std::lock_guard lock(mutex);
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      if (options.never_handshake) {
        // Keeping the socket holds the connection open without a reply; letting it go out of scope
        // would close it, and the client would see an end instead of silence.
        idle_sockets.push_back(std::move(socket));
        continue;
      }
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
    (void)n;
    if (ec) co_return;
    // The request has been read in full by now, so a held client has sent its upgrade and waits
    // for the reply. The count goes up before the wait, so wait_held returns once the request is
    // truly at the gate.
    if (options.hold_handshake && !handshakes_released) {
      {
        std::lock_guard lock(mutex);
        ++held;
      }
      notify();
      auto [gec] = co_await handshake_gate.async_wait(kTuple);
      (void)gec;
    }
    std::string target(req.target());
    std::string auth(req[http::field::authorization]);
    // The target must match exactly, query included, and the key must follow "Bearer " with one
    // space. Any mismatch, a wrong path too, gets the same 401 below.
    bool ok = websocket::is_upgrade(req) && target == "/v1/realtime?model=gpt-realtime" &&
              auth == "Bearer " + options.key;
    {
      // Recorded before the verdict, so a test can inspect the headers of a refused request as
      // well.
      std::lock_guard lock(mutex);
      last_target = target;
      last_headers.clear();
      for (const auto& field : req)
        last_headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (!ok) {
      http::response<http::string_body> res{http::status::unauthorized, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"error":{"message":"Incorrect API key provided"}})";
      res.prepare_payload();
      co_await http::async_write(stream, res, kTuple);
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    auto session = std::make_shared<Session>(stream.release_socket());
    // The request was already read from the socket, so it is passed in for the handshake. A failed
    // handshake returns before registration and does not count as a session.
    auto [aec] = co_await session->ws.async_accept(req, kTuple);
    if (aec) co_return;
    if (options.drop_on_client_close)
      session->ws.control_callback([s = session.get()](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close) return;
        boost::system::error_code ignored;
        auto& socket = beast::get_lowest_layer(s->ws).socket();
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
      });
    {
      std::lock_guard lock(mutex);
      // Sessions are added at the back and not removed, so the last entry is the newest client and
      // ended ones can still be counted.
      sessions.push_back(session);
    }
    notify();
    // Until the gate opens nothing is read, so the client's data piles up in the small receive
    // window and its sends eventually stall.
    if (options.paused_reading && !reading_resumed) {
      auto [gec] = co_await reading_gate.async_wait(kTuple);
      (void)gec;
    }
    if (options.silent_on_client_close || options.paused_reading) {
      co_await read_raw(session);
      co_return;
    }
    for (;;) {
      beast::flat_buffer frame;
      // This read also answers pings and close frames by itself, which is the reason read_raw
      // exists for the silent mode.
      auto [rec, rn] = co_await session->ws.async_read(frame, kTuple);
      (void)rn;
      if (rec) break;
      // Binary messages are read and dropped here, whereas read_raw stores them among the frames
      // too.
      if (session->ws.got_text()) {
        std::lock_guard lock(mutex);
        session->frames.push_back(beast::buffers_to_string(frame.data()));
      }
      notify();
    }
    {
      std::lock_guard lock(mutex);
      // Set when reading ends for whatever reason: a client close, a lost connection, or a drop()
      // from this side.
      session->client_closed = true;
    }
    notify();
  }

  // Reads the client's frames off TCP without the WebSocket layer, so that
  // its close frame is seen and never answered; ends when TCP does.
  asio::awaitable<void> read_raw(std::shared_ptr<Session> session) {
    auto& socket = beast::get_lowest_layer(session->ws).socket();
    std::string pending, message;
    std::array<char, 16384> chunk;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
      if (ec) break;
      pending.append(chunk.data(), n);
      // One read may bring several frames or only part of one; the unfinished rest stays in
      // pending for the next round.
      while (auto frame = take_frame(pending)) {
        auto [fin, opcode, payload] = *frame;
        std::lock_guard lock(mutex);
        if (opcode == 8) session->close_frame = true;
        // Control frames may arrive between the parts of a split message, so they must leave
        // message untouched. "he" without fin, then a ping, then a continuation "llo" with fin
        // gives the single frame "hello".
        if (opcode >= 8) continue;
        // Opcode 0 continues the current message; any other data opcode starts a new one.
        if (opcode != 0) message.clear();
        message += payload;
        if (!fin) continue;
        session->frames.push_back(std::move(message));
        message.clear();
      }
      notify();
    }
    {
      std::lock_guard lock(mutex);
      session->client_closed = true;
    }
    notify();
  }

  // One whole client frame from the front of `pending`: (fin, opcode,
  // unmasked payload), or nothing while it is incomplete.
  static std::optional<std::tuple<bool, int, std::string>> take_frame(std::string& pending) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(pending[i]); };
    if (pending.size() < 2) return std::nullopt;
    std::size_t at = 2;
    // The low seven bits are the length itself up to 125; 126 and 127 say that it follows in 2 or
    // 8 bytes, highest byte first. A second byte of 0xFE followed by 0x01 0x00 is a masked frame
    // of 256 bytes, with its mask at offset 4 and its payload at offset 8.
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (pending.size() < at + extra) return std::nullopt;
    if (extra) {
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(at + i);
      at += extra;
    }
    bool masked = (byte(1) & 0x80) != 0;
    std::size_t key_at = at;
    if (masked) at += 4;
    // Until the whole frame is there, pending is left as it was, and the next call parses it again
    // from the start.
    if (pending.size() < at + length) return std::nullopt;
    std::string payload = pending.substr(at, static_cast<std::size_t>(length));
    if (masked)
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ pending[key_at + i % 4]);
    bool fin = (byte(0) & 0x80) != 0;
    int opcode = byte(0) & 0x0F;
    // Must come after the unmasking, which still reads the four mask bytes from pending.
    pending.erase(0, at + static_cast<std::size_t>(length));
    return std::tuple{fin, opcode, std::move(payload)};
  }

  // Queues an action for the session that is newest when the posted task runs, not when send is
  // called. Without any session the action is discarded, so a test should wait for one first.
  void send(Out out) {
    asio::post(io, [self = shared_from_this(), out = std::move(out)]() mutable {
      std::shared_ptr<Session> session;
      {
        std::lock_guard lock(self->mutex);
        if (self->sessions.empty()) return;
        session = self->sessions.back();
      }
      session->outgoing.push_back(std::move(out));
      // If a loop is marked as running, it picks the new entry up itself; a WebSocket stream
      // allows just one write at a time.
      if (!session->writing) asio::co_spawn(self->io, self->write_loop(session), asio::detached);
    });
  }

  asio::awaitable<void> write_loop(std::shared_ptr<Session> session) {
    session->writing = true;
    while (!session->outgoing.empty() && !session->gone) {
      // Moved into a local because asio::buffer only points at the text, which must stay alive
      // until the write completes, while the queue may grow in the meantime.
      Out out = std::move(session->outgoing.front());
      session->outgoing.pop_front();
      boost::system::error_code ec;
      switch (out.kind) {
        case Out::Text:
        case Out::Binary: {
          session->ws.text(out.kind == Out::Text);
          auto [wec, wn] = co_await session->ws.async_write(asio::buffer(out.data), kTuple);
          (void)wn;
          ec = wec;
          break;
        }
        case Out::Ping: {
          auto [pec] = co_await session->ws.async_ping({}, kTuple);
          ec = pec;
          break;
        }
        case Out::Close: {
          auto [cec] = co_await session->ws.async_close(websocket::close_code::normal, kTuple);
          ec = cec;
          break;
        }
        case Out::Drop: {
          boost::system::error_code ignored;
          auto& socket = beast::get_lowest_layer(session->ws).socket();
          socket.set_option(asio::socket_base::linger(true, 0), ignored);
          socket.close(ignored);
          session->gone = true;
          break;
        }
      }
      // After the first failure the session takes no more output; entries still queued are left
      // unsent.
      if (ec) session->gone = true;
    }
    session->writing = false;
  }

  // Callers must hold the mutex, since the server thread adds to the list. The result is null
  // before the first session.
  std::shared_ptr<Session> latest() const {
    return sessions.empty() ? nullptr : sessions.back();
  }
};

FakeRealtimeServer::FakeRealtimeServer() : FakeRealtimeServer(Options{}) {}

FakeRealtimeServer::FakeRealtimeServer(Options options)
    : m_impl(std::make_shared<Impl>(std::move(options))) {
  m_impl->start();
}

FakeRealtimeServer::~FakeRealtimeServer() { m_impl->stop(); }

std::string FakeRealtimeServer::base_url() const {
  // Uses the host name under TLS, one of the names in the certificate, and the relay's port
  // instead of the plain one.
  if (m_impl->options.tls)
    return "wss://localhost:" + std::to_string(m_impl->tls_acceptor.local_endpoint().port());
  return "ws://127.0.0.1:" + std::to_string(m_impl->acceptor.local_endpoint().port());
}

std::string FakeRealtimeServer::ca_file() const {
  return m_impl->cert_dir ? (m_impl->cert_dir->path() / "cert.pem").string() : std::string();
}

std::size_t FakeRealtimeServer::sessions() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->sessions.size();
}

std::string FakeRealtimeServer::last_target() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->last_target;
}

std::optional<std::string> FakeRealtimeServer::last_header(const std::string& name) const {
  std::lock_guard lock(m_impl->mutex);
  // The names are compared without regard to case, and the first match wins when a header was sent
  // twice.
  for (const auto& [k, v] : m_impl->last_headers)
    if (beast::iequals(k, name)) return v;
  return std::nullopt;
}

bool FakeRealtimeServer::wait_held(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_impl->mutex);
  return m_impl->changed.wait_for(lock, timeout, [&] { return m_impl->held >= n; });
}

void FakeRealtimeServer::release_handshakes() {
  // Setting the flag and cancelling happen in one task on the server thread, so a request cannot
  // see the old flag and then start waiting after the cancel. The task shares ownership of the
  // Impl.
  asio::post(m_impl->io, [impl = m_impl] {
    impl->handshakes_released = true;
    impl->handshake_gate.cancel();
  });
}

void FakeRealtimeServer::resume_reading() {
  asio::post(m_impl->io, [impl = m_impl] {
    impl->reading_resumed = true;
    impl->reading_gate.cancel();
  });
}

std::vector<std::string> FakeRealtimeServer::frames() const {
  std::lock_guard lock(m_impl->mutex);
  auto s = m_impl->latest();
  return s ? s->frames : std::vector<std::string>{};
}

std::optional<std::string> FakeRealtimeServer::wait_frame(std::size_t index,
                                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_impl->mutex);
  std::optional<std::string> found;
  // The newest session is looked up again on each wake-up, so if a client reconnects during the
  // wait, index counts within the new session's frames. The frame is copied under the lock, and a
  // time-out leaves the result empty.
  m_impl->changed.wait_for(lock, timeout, [&] {
    auto s = m_impl->latest();
    if (s && s->frames.size() > index) found = s->frames[index];
    return found.has_value();
  });
  return found;
}

bool FakeRealtimeServer::wait_sessions(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_impl->mutex);
  return m_impl->changed.wait_for(lock, timeout, [&] { return m_impl->sessions.size() >= n; });
}

bool FakeRealtimeServer::wait_client_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_impl->mutex);
  return m_impl->changed.wait_for(lock, timeout, [&] {
    auto s = m_impl->latest();
    return s && s->client_closed;
  });
}

bool FakeRealtimeServer::client_closed() const {
  std::lock_guard lock(m_impl->mutex);
  auto s = m_impl->latest();
  return s && s->client_closed;
}

bool FakeRealtimeServer::wait_clients_gone(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_impl->mutex);
  return m_impl->changed.wait_for(lock, timeout, [&] {
    // Counts over all sessions, unlike wait_client_closed, which looks at the newest one only.
    return static_cast<std::size_t>(std::count_if(m_impl->sessions.begin(), m_impl->sessions.end(),
                                                  [](const auto& s) { return s->client_closed; })) >= n;
  });
}

bool FakeRealtimeServer::close_frame_received() const {
  std::lock_guard lock(m_impl->mutex);
  auto s = m_impl->latest();
  return s && s->close_frame;
}

// These calls share one queue, so they take effect in the order made: a drop() after push_text()
// comes once the text has been written, though the reset can still discard bytes the client has
// not received.
void FakeRealtimeServer::push_text(std::string text) { m_impl->send({Out::Text, std::move(text)}); }
void FakeRealtimeServer::push_binary(std::string bytes) { m_impl->send({Out::Binary, std::move(bytes)}); }
void FakeRealtimeServer::push_ping() { m_impl->send({Out::Ping, {}}); }
void FakeRealtimeServer::push_close() { m_impl->send({Out::Close, {}}); }
void FakeRealtimeServer::drop() { m_impl->send({Out::Drop, {}}); }

}  // namespace quenza::testing

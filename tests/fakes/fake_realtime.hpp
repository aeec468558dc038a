#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenza::testing {

// A loopback stand-in for the realtime WebSocket service on 127.0.0.1 with
// its own thread. It accepts the upgrade on "/v1/realtime?model=gpt-realtime"
// with "Authorization: Bearer <key>" (anything else: HTTP 401, no upgrade),
// records the handshake's headers and every text frame the client sends, and
// lets a test push frames or end the connection.
class FakeRealtimeServer {
 public:
  struct Options {
    std::string key = "sk-test";
    // Accept TCP connections and never answer the handshake.
    bool never_handshake = false;
    // Serve wss on "localhost" with a certificate made at start (openssl
    // command); `ca_file()` is the certificate to trust.
    bool tls = false;
    // Read each upgrade request and answer it only after
    // `release_handshakes()`.
    bool hold_handshake = false;
    // Answer the client's close frame by ending TCP at once, so that its
    // closing handshake fails.
    bool drop_on_client_close = false;
    // Never answer the client's close frame and keep TCP open, so that only
    // the client can end the connection.
    bool silent_on_client_close = false;
    // Read nothing after the handshake until `resume_reading()` (a peer
    // that stopped reading), with a small receive window, so that a big
    // message fills the buffers and its write waits; then read as
    // `silent_on_client_close` does.
    bool paused_reading = false;
  };

  FakeRealtimeServer();
  explicit FakeRealtimeServer(Options options);
  ~FakeRealtimeServer();
  FakeRealtimeServer(const FakeRealtimeServer&) = delete;

  // "ws://127.0.0.1:<port>", or "wss://localhost:<port>" with TLS.
  std::string base_url() const;
  // The self-signed certificate of the TLS server (empty without TLS).
  std::string ca_file() const;

  // Accepted upgrades so far, and the last one's target and headers.
  std::size_t sessions() const;
  std::string last_target() const;
  std::optional<std::string> last_header(const std::string& name) const;

  // Waits until `n` upgrade requests are held (see `hold_handshake`).
  bool wait_held(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Answers the held upgrade requests and every later one at once.
  void release_handshakes();

  // Text frames received on the latest session, in order.
  std::vector<std::string> frames() const;
  // Waits for the frame with this index (from 0) of the latest session.
  std::optional<std::string> wait_frame(std::size_t index,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_sessions(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until the client of the latest session sent a close frame or went.
  bool wait_client_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool client_closed() const;
  // Waits until the clients of `n` sessions have gone (TCP closed, or, for
  // a peer that answers, the closing handshake done).
  bool wait_clients_gone(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Whether the client of the latest session sent a close frame.
  bool close_frame_received() const;

  // To the latest session.
  void push_text(std::string text);
  void push_binary(std::string bytes);
  void push_ping();
  void push_close();
  // Ends TCP without a close frame.
  void drop();
  // Starts reading the sessions that `paused_reading` held.
  void resume_reading();

  class Impl;

 private:
  std::shared_ptr<Impl> m_impl;
};

}  // namespace quenza::testing

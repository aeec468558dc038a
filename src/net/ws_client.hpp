#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "util/error.hpp"
#include "util/runtime.hpp"

namespace quenza::net {

// A WebSocket upgrade request: wss by default, plain ws only to a loopback
// host. Beyond the handshake's own headers (Beast adds its User-Agent, which
// the services accept) it carries only the headers added here.
struct WsRequest {
  bool tls = true;
  std::string host;
  std::string port;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
};

// Parses a ws:// or wss:// address; throws Error with the parser's text.
WsRequest build_ws_request(std::string_view url);
// Adds a header; throws Error when the value holds a control character.
void add_ws_header(WsRequest& request, std::string name, std::string value);

// One received frame.
struct WsFrame {
  bool text = true;
  std::string data;
};

// Why reading stopped: the peer closed the socket (close frame) or the
// socket failed (reset, drop, protocol error).
class WsReadError : public Error {
 public:
  WsReadError(bool closed_by_peer, const std::string& text) : Error(text), m_closed(closed_by_peer) {}
  bool closed_by_peer() const { return m_closed; }

 private:
  bool m_closed;
};

class WsStream;

// The receiving side. One read at a time; pings and the peer's close are
// answered while a read is pending.
class WsReader {
 public:
  explicit WsReader(std::shared_ptr<WsStream> stream) : m_stream(std::move(stream)) {}
  // The next data frame; throws WsReadError.
  Task<WsFrame> read();

 private:
  std::shared_ptr<WsStream> m_stream;
};

// The sending side. One write at a time.
class WsWriter {
 public:
  explicit WsWriter(std::shared_ptr<WsStream> stream) : m_stream(std::move(stream)) {}
  // Throws Error with the socket's text. A write not done within `timeout`
  // (a peer that stopped reading) drops the connection and throws the
  // time-out's text.
  Task<void> write_text(std::string text, std::chrono::milliseconds timeout);
  // Sends a normal close frame, bounded by `timeout`; throws on failure.
  Task<void> close(std::chrono::milliseconds timeout);
  // Drops the connection without a close frame.
  void abort();

 private:
  std::shared_ptr<WsStream> m_stream;
};

// An open socket. Its operations run on the socket's own strand, so one read
// and one write may be pending at once from any task.
struct WsConnection {
  boost::asio::any_io_executor executor;
  WsReader reader;
  WsWriter writer;
};

// Resolves, connects, negotiates TLS (system trust store, SNI, host-name
// check) and performs the handshake, all within `timeout`. Throws Error
// with the failing step's text.
Task<WsConnection> ws_connect(WsRequest request, std::chrono::milliseconds timeout);

}  // namespace quenza::net

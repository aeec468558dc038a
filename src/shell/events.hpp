#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace quenza {

// Event names as the page's event API allows them: 1 to 256 letters,
// digits, '-', '/', ':' and '_'.
bool is_event_name(std::string_view name);
constexpr std::string_view kEventNameRule =
    "Event names must be non-empty and use only letters, digits, '-', '/', ':' and '_'";

// The socket of one connected window, as the hub sees it.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Queues one text frame and returns at once; frames leave in the order
  // they were queued. A sink that is gone or falls too far behind drops them.
  virtual void send(std::string text) = 0;
};

// Routes named events to the windows that listen to them. Every window
// connects one WebSocket (/events) and sends {"listen": "<event>"} and
// {"unlisten": "<event>"}, each acknowledged with {"ack": "listen",
// "event": "<event>"} (or "unlisten"); it then receives
// {"event": "<name>", "payload": ...} for each event it listens to, in the
// order one task emitted them.
class EventHub {
 public:
  using ConnectionId = std::uint64_t;

  ConnectionId attach(std::string label, std::shared_ptr<EventSink> sink);
  void detach(ConnectionId id);

  // Handles one text message of a window. Anything but a listen or unlisten
  // object is answered with {"error": "<text>"}, and so is a name outside
  // the event-name rule or a listen past kListenLimit on one socket.
  void receive(ConnectionId id, std::string_view text);

  static constexpr std::size_t kListenLimit = 256;
  // The largest frame one event may make. A bigger one is sent to no window
  // and logged, so that it cannot fill a window's queue on its own; senders
  // of long texts split them into events of at most kPieceBytes.
  // A piece of text makes a frame of at most six times its size (a control
  // character is escaped as \u00XX), so every piece fits the frame limit.
  static constexpr std::size_t kFrameLimit = 4u * 1024 * 1024;
  static constexpr std::size_t kPieceBytes = 512 * 1024;
  static_assert(6 * kPieceBytes + 1024 < kFrameLimit);

  // To every connected window / to the windows with this label. Never throws;
  // an event whose frame passes kFrameLimit is refused with a log line.
  void emit(const std::string& event, const Json& payload);
  void emit_to(const std::string& label, const std::string& event, const Json& payload);

  std::size_t connection_count() const;
  // How many connections listen to `event` (tests wait for their listeners).
  std::size_t listener_count(const std::string& event) const;

 private:
  struct Connection {
    std::string label;
    std::shared_ptr<EventSink> sink;
    std::set<std::string, std::less<>> events;
  };
  void deliver(const std::string* label, const std::string& event, const Json& payload);

  mutable std::mutex m_mutex;
  ConnectionId m_next = 1;
  std::map<ConnectionId, Connection> m_connections;
};

}  // namespace quenza

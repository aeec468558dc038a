/*
 * Keeps the open connections with their window labels and the events each listens to, and passes
 * emitted events on. receive() changes a connection's event set and acknowledges it; emit() and
 * emit_to() both end in deliver(), which sends one shared frame to each matching connection. The
 * sinks' send() runs with the hub's mutex held, so a slow one holds up the other connections too.
 */
#include "shell/events.hpp"

#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "util/json_depth.hpp"
#include "util/log.hpp"

namespace quenza {

namespace {

constexpr std::string_view kBadMessage =
    "Expected {\"listen\": \"<event>\"} or {\"unlisten\": \"<event>\"}";

std::string error_frame(std::string_view text) {
  return dump_json(Json{{"error", text}});
}

}  // namespace

// "chat:done/1" passes; "a.b", "a b" and the empty name do not.
bool is_event_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 256;
  for (char c : name)
    ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' ||
                c == '_');
  return ok;
}

EventHub::ConnectionId EventHub::attach(std::string label, std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(m_mutex);
  // Ids count up and are not reused, so a late detach() cannot hit a newer connection.
  ConnectionId id = m_next++;
  m_connections.emplace(id, Connection{std::move(label), std::move(sink), {}});
  return id;
}

void EventHub::detach(ConnectionId id) {
  std::lock_guard lock(m_mutex);
  m_connections.erase(id);
}

void EventHub::receive(ConnectionId id, std::string_view text) {
  Json message = parse_outside_json(text);
  std::lock_guard lock(m_mutex);
  auto it = m_connections.find(id);
  if (it == m_connections.end()) return;
  Connection& c = it->second;
  if (!message.is_object() || message.size() != 1) {
    c.sink->send(error_frame(kBadMessage));
    return;
  }
  auto first = message.begin();
  const std::string verb = first.key();
  const Json& event = first.value();
  if ((verb != "listen" && verb != "unlisten") || !event.is_string()) {
    c.sink->send(error_frame(kBadMessage));
    return;
  }
  std::string name = event.get<std::string>();
  if (!is_event_name(name)) {
    c.sink->send(error_frame(kEventNameRule));
    return;
  }
  // Only a new name counts against the limit; listening again to a held event is acknowledged even
  // when the set is full.
  if (verb == "listen" && !c.events.contains(name) && c.events.size() >= kListenLimit) {
    c.sink->send(error_frame(fmt::format("At most {} events per socket", kListenLimit)));
    return;
  }
  // The acknowledgement is queued under the lock, so every event emitted
  // after the change follows it on the socket.
  if (verb == "listen")
    c.events.insert(name);
  else
    c.events.erase(name);
  c.sink->send(dump_json(Json{{"ack", verb}, {"event", name}}));
}

void EventHub::deliver(const std::string* label, const std::string& event, const Json& payload) {
  std::optional<std::string> frame;
  std::lock_guard lock(m_mutex);
  for (auto& [id, c] : m_connections) {
    // Null stands for every window; several connections may share one label, and each that listens
    // gets the event.
    if (label && c.label != *label) continue;
    if (!c.events.contains(event)) continue;
    // Built for the first listener found, so an event nobody listens to is not serialised.
    if (!frame) {
      frame = dump_json(Json{{"event", event}, {"payload", payload}});
      if (frame->size() > kFrameLimit) {
        log::get("quenza_lib::bridge")
            ->warn("event {} not sent: its {} bytes pass the {} bytes one event may take", event, frame->size(),
                   kFrameLimit);
        // The frame is the same for all, so one that is too long for this listener is too long for
        // the rest.
        return;
      }
    }
    c.sink->send(*frame);
  }
}

void EventHub::emit(const std::string& event, const Json& payload) {
  deliver(nullptr, event, payload);
}

void EventHub::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  deliver(&label, event, payload);
}

std::size_t EventHub::connection_count() const {
  std::lock_guard lock(m_mutex);
  return m_connections.size();
}

std::size_t EventHub::listener_count(const std::string& event) const {
  std::lock_guard lock(m_mutex);
  std::size_t n = 0;
  for (const auto& [id, c] : m_connections) n += c.events.contains(event) ? 1 : 0;
  return n;
}

}  // namespace quenza

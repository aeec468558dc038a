#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/ws_client.hpp"
#include "util/runtime.hpp"
#include "voice/realtime/realtime.hpp"
#include "voice/realtime/tools.hpp"

namespace quenza {

class App;

// What a started talk takes over from `realtime_ws_start`.
struct RealtimeSessionInit {
  App* app = nullptr;
  net::WsWriter ws_write;
  net::WsReader ws_read;
  std::string project_id;
  std::chrono::milliseconds max_duration{0};
  std::chrono::milliseconds idle_duration{0};
  ClientCmdChannel::Receiver commands;
  std::uint64_t max_mins = 0;
  std::uint64_t session_number = 0;
  bool web_search = false;
  // How often the limits are checked (first at once).
  std::chrono::milliseconds tick{5000};
  // How long the closing handshake may take before the socket is dropped.
  std::chrono::milliseconds close_timeout{2000};
  // How long one message may take to go out before the socket is dropped
  // (a peer that stopped reading), so that the loop always comes back to
  // its inbox: a stop then ends the talk within this bound and the close's.
  std::chrono::milliseconds write_timeout{3000};
  // Told when the task has ended.
  std::optional<TalkEndChannel::Sender> ended;
};

// The talk: owns the socket until a stop, a limit or a lost connection, then
// clears the registered sender while no newer talk has started.
Task<void> run_realtime_session(RealtimeSessionInit init);

}  // namespace quenza

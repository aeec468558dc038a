#pragma once
// The talk's loop and state, shared by its parts: the socket and the loop
// (session.cpp), the service's events (talk_events.cpp),
// the user's turns (talk_turns.cpp), and the tool calls and lookups
// (talk_tools.cpp). Only these files include it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/json.hpp"
#include "util/runtime.hpp"
#include "voice/realtime/session.hpp"

namespace quenza::realtime_talk {

using Clock = std::chrono::steady_clock;
// The talks' clock, which tests may move forward.
Clock::time_point talk_now();

// Tool calls and lookups whose result has not been handed over yet.
extern std::atomic<int> g_running_lookups;

// Counts down its counter when it goes.
struct Running {
  explicit Running(std::atomic<int>& counter) : count(counter) {}
  ~Running() { --count; }
  std::atomic<int>& count;
};

// What wakes the loop. Every source feeds one inbox in arrival order, so no
// source is preferred over another.
struct TickItem {};
struct CommandItem {
  std::optional<ClientCmd> cmd;  // nullopt: every sender is gone
};
struct FrameItem {
  std::string text;
};
struct ReadEndItem {
  bool closed_by_peer = false;
};
struct ToolResultItem {
  std::string call_id;
  std::string output;
};
struct WebResultItem {
  std::string text;
};
struct KnowledgeResultItem {
  std::string text;
};
using Item = std::variant<TickItem, CommandItem, FrameItem, ReadEndItem, ToolResultItem, WebResultItem,
                          KnowledgeResultItem>;
using Inbox = Channel<Item>;

class Talk {
 public:
  explicit Talk(RealtimeSessionInit init);
  Task<void> run();

 private:
  // ---- sending (session.cpp) ----------------------------------------------
  Task<bool> send(const SortedJson& message);
  // A message whose loss ends the talk. The page is told the connection is
  // gone, so that it reconnects instead of streaming into a dead talk.
  Task<void> send_or_end(const SortedJson& message);
  // Ends the talk on a lost connection. When the user has already asked to
  // stop (the stop may still wait in the inbox behind this), the talk ends
  // as a stop does: telling the page to reconnect would undo the stop.
  void connection_lost(const char* reason);
  // A stop takes this talk's sender out of the state before it sends the
  // stop command; a newer start does the same and counts a new talk.
  bool stop_asked();
  Task<void> cancel();
  void disconnected(const char* reason);
  void activity() { m_last_activity = talk_now(); }
  void phase(std::string_view p, std::string_view t);

  // ---- the loop's items (session.cpp) --------------------------------------
  Task<void> handle(Item item);
  void on_tick();
  // Ends the talk with its "session_ended" event when the maximum length or
  // the idle limit has passed; false when neither has.
  bool limit_reached();
  Task<void> on_command(std::optional<ClientCmd> cmd);

  // ---- the service's events (talk_events.cpp) -------------------------------
  Task<void> on_frame(const std::string& text);
  Task<void> on_error(const Json& event);

  // ---- the user's turns (talk_turns.cpp) ------------------------------------
  Task<void> barge_in();
  Task<void> on_user_transcript(std::string text);
  Task<void> end_of_response(bool cancelled);

  // ---- tool calls and lookups (talk_tools.cpp) ------------------------------
  void collect_arguments(const Json& event);
  void run_tool_call(const Json& event);
  // The background tasks are never awaited: each hands its one result to
  // the inbox, which refuses it once the talk has ended.
  static Task<void> deliver_tool_output(Inbox::Sender inbox, std::string call_id, Task<std::string> work);
  static Task<void> deliver_lookup(Inbox::Sender inbox, Task<std::string> work, bool web);
  void start_lookup(Task<std::string> work, bool web);
  Task<void> on_tool_result(ToolResultItem result);
  Task<void> on_lookup_result(std::string text, bool web);

  // ---- the end (session.cpp) --------------------------------------------------
  Task<void> finish();

  RealtimeSessionInit m_init;
  App& m_app;
  std::optional<Inbox::Sender> m_inbox_sender;
  std::optional<Inbox::Receiver> m_inbox;
  Clock::time_point m_started_at;
  Clock::time_point m_last_activity;
  std::string m_user_partial;
  std::string m_assistant_partial;
  std::map<std::string, std::pair<std::string, std::string>> m_pending_calls;
  std::deque<std::string> m_user_turns;
  std::deque<std::string> m_assistant_answers;
  bool m_response_active = false;
  bool m_response_pending = false;
  bool m_lookup_in_flight = false;
  bool m_backend_requested = false;
  int m_continuations = 0;
  bool m_stopping = false;
  bool m_ended = false;
};

}  // namespace quenza::realtime_talk

// The talk's loop: the feeders of its inbox, the socket, the limits, the
// page's commands and the end.
#include "voice/realtime/session.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "shell/app.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "util/test_seams.hpp"
#include "voice/realtime/events.hpp"
#include "voice/realtime/messages.hpp"
#include "voice/realtime/talk.hpp"
#include "voice/realtime/tools.hpp"

namespace quenza {

namespace realtime_talk {

namespace {

// Moved forward by tests, so the limits can be reached without waiting.
std::atomic<std::int64_t> g_clock_offset_ms{0};

// Talks that have not ended yet.
std::atomic<int> g_running_talks{0};

Task<void> run_ticker(Inbox::Sender inbox, std::chrono::milliseconds every) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    if (!inbox.send(TickItem{})) co_return;
    timer.expires_after(every);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

Task<void> forward_commands(Inbox::Sender inbox, ClientCmdChannel::Receiver commands) {
  for (;;) {
    auto cmd = co_await commands.receive();
    bool closed = !cmd.has_value();
    if (!inbox.send(CommandItem{std::move(cmd)}) || closed) co_return;
  }
}

// Keeps a read pending all the time, so that pings and the peer's close are
// answered even while the loop is busy. The end of the reading is told to
// the loop with whether the peer closed, which only the read's own failure
// type carries.
Task<void> read_frames(Inbox::Sender inbox, net::WsReader reader) {
  for (;;) {
    try {
      net::WsFrame frame = co_await reader.read();
      if (!frame.text) continue;
      if (!inbox.send(FrameItem{std::move(frame.data)})) co_return;
    } catch (const net::WsReadError& e) {
      inbox.send(ReadEndItem{e.closed_by_peer()});
      co_return;
    } catch (const std::exception& e) {
      // Any other failure ends the reading as a lost connection.
      log::get("quenza_lib")->debug("Reading the talk's frames failed: {}", e.what());
      inbox.send(ReadEndItem{false});
      co_return;
    }
  }
}

}  // namespace

std::atomic<int> g_running_lookups{0};

Clock::time_point talk_now() { return Clock::now() + std::chrono::milliseconds(g_clock_offset_ms.load()); }

Talk::Talk(RealtimeSessionInit init) : m_init(std::move(init)), m_app(*m_init.app) {
  auto channel = Inbox::make();
  m_inbox_sender.emplace(std::move(channel.first));
  m_inbox.emplace(std::move(channel.second));
}

Task<void> Talk::run() {
  m_started_at = m_last_activity = talk_now();
  spawn_detached(run_ticker(*m_inbox_sender, m_init.tick), "realtime ticker");
  spawn_detached(forward_commands(*m_inbox_sender, std::move(m_init.commands)), "realtime commands");
  spawn_detached(read_frames(*m_inbox_sender, m_init.ws_read), "realtime reader");
  while (!m_ended) {
    auto item = co_await m_inbox->receive();
    if (!item) break;
    co_await handle(std::move(*item));
  }
  co_await finish();
}

// ---- sending ------------------------------------------------------------------

// Whether the message went out; a failed write is the caller's to act on.
Task<bool> Talk::send(const SortedJson& message) {
  std::string text = dump_json(message);
  auto writing = m_init.ws_write.write_text(std::move(text), m_init.write_timeout);
  co_return co_await best_effort("Sending to the realtime service", std::move(writing));
}

Task<void> Talk::send_or_end(const SortedJson& message) {
  bool sent = co_await send(message);
  if (sent || m_ended) co_return;
  connection_lost("ws_error");
}

void Talk::connection_lost(const char* reason) {
  m_ended = true;
  if (!m_stopping && stop_asked()) m_stopping = true;
  // A write that waited for its bound may have outlasted a limit: the talk
  // then ends as that limit ends it, not as a lost connection to retry.
  if (!m_stopping && !limit_reached()) disconnected(reason);
}

bool Talk::stop_asked() {
  auto* state = m_app.try_state<RealtimeState>();
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  return !state->sender || state->generation.load() != m_init.session_number;
}

Task<void> Talk::cancel() {
  SortedJson message = voice::response_cancel();
  co_await send(message);
}

void Talk::disconnected(const char* reason) {
  voice::emit_ui(m_app, {.type = "disconnected",
                         .phase = "connecting",
                         .text = "Connection lost — reconnecting…",
                         .message = reason});
}

void Talk::phase(std::string_view p, std::string_view t) { voice::emit_phase(m_app, p, t); }

// ---- the loop's items -------------------------------------------------------------

Task<void> Talk::handle(Item item) {
  if (std::holds_alternative<TickItem>(item)) {
    on_tick();
  } else if (auto* c = std::get_if<CommandItem>(&item)) {
    co_await on_command(std::move(c->cmd));
  } else if (auto* f = std::get_if<FrameItem>(&item)) {
    co_await on_frame(f->text);
  } else if (auto* r = std::get_if<ReadEndItem>(&item)) {
    connection_lost(r->closed_by_peer ? "ws_closed" : "ws_error");
  } else if (auto* t = std::get_if<ToolResultItem>(&item)) {
    co_await on_tool_result(std::move(*t));
  } else if (auto* w = std::get_if<WebResultItem>(&item)) {
    co_await on_lookup_result(std::move(w->text), true);
  } else if (auto* k = std::get_if<KnowledgeResultItem>(&item)) {
    co_await on_lookup_result(std::move(k->text), false);
  }
}

void Talk::on_tick() { limit_reached(); }

bool Talk::limit_reached() {
  auto now = talk_now();
  if (now - m_started_at >= m_init.max_duration) {
    voice::emit_ui(m_app, {.type = "session_ended",
                           .phase = "idle",
                           .text = "Talk ended after " + std::to_string(m_init.max_mins) +
                                   " minutes — tap Talk to continue",
                           .message = "max_duration"});
  } else if (now - m_last_activity >= m_init.idle_duration) {
    voice::emit_ui(m_app, {.type = "session_ended",
                           .phase = "idle",
                           .text = "Talk ended after a period of silence",
                           .message = "idle"});
  } else {
    return false;
  }
  m_ended = true;
  return true;
}

Task<void> Talk::on_command(std::optional<ClientCmd> cmd) {
  if (!cmd || std::holds_alternative<client_cmd::Stop>(*cmd)) {
    m_stopping = true;
    m_ended = true;
    co_return;
  }
  if (auto* audio = std::get_if<client_cmd::AppendAudio>(&*cmd)) {
    SortedJson message = voice::input_audio_append(audio->audio_base64);
    co_await send_or_end(message);
  } else if (std::holds_alternative<client_cmd::Interrupt>(*cmd)) {
    m_response_pending = false;
    activity();
    if (m_response_active) {
      co_await cancel();
      m_response_active = false;
    }
    phase("listening", "Listening… speak naturally");
  } else if (auto* seed = std::get_if<client_cmd::SeedTurns>(&*cmd)) {
    activity();
    for (const auto& [role, text] : seed->turns) {
      auto item = voice::seeded_turn_item(role, text);
      if (!item) continue;
      bool sent = co_await send(*item);
      if (!sent) break;
    }
    phase("listening", "Context restored — continue anytime");
  }
}

// ---- the end ----------------------------------------------------------------------

Task<void> Talk::finish() {
  // Refuse further items, so the feeders and late lookups stop.
  m_inbox->close();
  m_inbox_sender.reset();
  // The peer may be gone already, or never answer within the bound; the
  // session ends either way.
  auto closing = m_init.ws_write.close(m_init.close_timeout);
  co_await best_effort("Closing the realtime connection", std::move(closing));
  m_init.ws_write.abort();
  if (m_stopping) voice::emit_phase(m_app, "idle");
  if (auto* state = m_app.try_state<RealtimeState>()) {
    std::lock_guard lock(state->mutex);
    if (!state->poisoned && state->generation.load() == m_init.session_number) state->sender.reset();
  }
}

namespace {

// Tells a waiting start that the talk is gone, however its task ended.
struct EndNotice {
  ~EndNotice() {
    if (ended) ended->send(std::monostate{});
  }
  std::optional<TalkEndChannel::Sender> ended;
};

Task<void> run_talk(RealtimeSessionInit init) {
  EndNotice notice{std::exchange(init.ended, std::nullopt)};
  Running running(g_running_talks);
  auto talk = std::make_unique<Talk>(std::move(init));
  co_await talk->run();
}

}  // namespace

}  // namespace realtime_talk

// Counted from the hand-over, before the task first runs.
Task<void> run_realtime_session(RealtimeSessionInit init) {
  ++realtime_talk::g_running_talks;
  return realtime_talk::run_talk(std::move(init));
}

#ifdef QUENZA_TEST_HOOKS
namespace testing {
int running_realtime_talks() { return realtime_talk::g_running_talks.load(); }
int running_realtime_lookups() { return realtime_talk::g_running_lookups.load(); }
void advance_realtime_clock_for_tests(std::chrono::milliseconds by) {
  realtime_talk::g_clock_offset_ms += by.count();
}
}  // namespace testing
#endif

}  // namespace quenza

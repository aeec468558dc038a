/*
 * Carries out the page's commands for one spoken conversation at a time. A start stops the
 * registered talk and waits for its end, reads key and settings, connects and configures the
 * socket, registers a command channel in the shared RealtimeState and hands everything to a
 * detached task. The audio, seed, interrupt and stop commands reach that task only through the
 * registered channel, under the state's lock. The channel has to be registered before the page
 * hears "listening", or its first audio would be refused. Knowledge questions bypass all this and
 * work without a talk.
 */
#include "voice/realtime/realtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "chat/chat.hpp"
#include "net/endpoints.hpp"
#include "net/ws_client.hpp"
#include "providers/models.hpp"
#include "shell/app.hpp"
#include "sources/web_search.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/test_seams.hpp"
#include "util/text.hpp"
#include "voice/realtime/events.hpp"
#include "voice/realtime/knowledge.hpp"
#include "voice/realtime/messages.hpp"
#include "voice/realtime/session.hpp"
#include "workspace/settings.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace {

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
constexpr const char* kNotActive = "Realtime session is not active";
constexpr const char* kClosed = "Realtime session closed";
constexpr std::size_t kSeedTurnLimit = 8;
constexpr const char* kModel = "gpt-realtime";
constexpr const char* kKeyRequired =
    "OpenAI API key required for Realtime Talk. Add it in Settings → Providers.";

std::atomic<std::int64_t> g_connect_timeout_ms{20000};
std::atomic<std::int64_t> g_tick_ms{5000};
// Test overrides of the clamped limits (0: none).
std::atomic<std::int64_t> g_idle_ms{0};
std::atomic<std::int64_t> g_max_ms{0};
// The bound of the closing handshake; a replaced talk is waited for a little
// longer than that.
std::atomic<std::int64_t> g_close_ms{2000};
// The bound of one message's write.
std::atomic<std::int64_t> g_write_ms{3000};
constexpr std::chrono::milliseconds kEndSlack{1000};
#ifdef QUENZA_TEST_HOOKS
std::mutex g_hand_over_mutex;
testing::RealtimeHandOver g_hand_over;
#endif

// A missing value takes the fallback as it is; only a given one is clamped.
std::uint64_t clamp_or(std::optional<std::uint64_t> value, std::uint64_t lo, std::uint64_t hi,
                       std::uint64_t fallback) {
  if (!value) return fallback;
  return std::clamp(*value, lo, hi);
}

// The end of a talk that was told to stop, to wait for.
struct StoppedTalk {
  // The receiver hears that the talk is over. The sender below feeds the same channel, so a timer
  // can end the wait too. Both are empty when no talk was registered.
  std::optional<TalkEndChannel::Receiver> end;
  std::optional<TalkEndChannel::Sender> bound;
};

// Takes the registered talk's sender and its end, and tells it to stop.
StoppedTalk stop_registered_talk(App& app) {
  RealtimeState& state = app.state<RealtimeState>();
  std::optional<ClientCmdChannel::Sender> taken;
  StoppedTalk stopped;
  // All three slots are emptied under one lock, so sender and end belong to the same talk and no
  // later command reaches the old one.
  with_realtime_sender(state, [&](std::optional<ClientCmdChannel::Sender>& sender) {
    taken.swap(sender);
    stopped.end.swap(state.talk_end);
    stopped.bound.swap(state.talk_end_bound);
  });
  // Empty after an earlier stop_command, which takes the sender but leaves the end behind; the
  // caller still has an end to wait for then.
  if (taken) taken->send(client_cmd::Stop{});
  return stopped;
}

// Takes the sender by value since it runs detached and may outlive its caller's frame. as_tuple
// turns a failed wait into a result instead of an exception, so the message goes out in that case
// too.
Task<void> tell_after(TalkEndChannel::Sender sender, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  sender.send(std::monostate{});
}

// Waits until the stopped talk has ended (its socket closed), or for a
// little more than its close may take, should its task be stuck elsewhere.
Task<void> wait_for_end(StoppedTalk stopped) {
  // Nothing to wait for when there was no talk or when it has already reported its end.
  if (!stopped.end || stopped.end->try_receive()) co_return;
  if (stopped.bound) {
    // By default 2000 + 1000 = 3000 ms.
    std::chrono::milliseconds limit = std::chrono::milliseconds(g_close_ms.load()) + kEndSlack;
    spawn_detached(tell_after(std::move(*stopped.bound), limit), "realtime end bound");
  }
  // The first message wins, and the talk's own report and the timer's look the same, so the old
  // task may still be running after this line.
  co_await stopped.end->receive();
}

// The old talk is stopped before anything is checked, so a start that fails, for example for want
// of a key, leaves no talk running.
Task<Json> start_command(App& app, const Args& args) {
  RealtimeState& state = app.state<RealtimeState>();
  StoppedTalk stopped = stop_registered_talk(app);
  // Raised before the wait, so that the old talk, ending during it, already finds a newer number
  // and leaves the sender slot alone.
  std::uint64_t session_number = ++state.generation;
  // The replaced talk closes its socket before this one opens another, and
  // its last events (its "idle") reach the page before this talk's.
  co_await wait_for_end(std::move(stopped));

  auto reading = read_provider_key(app, setting_key::openai_api_key);
  std::optional<std::string> stored_key = co_await std::move(reading);
  if (!stored_key) throw Error(kKeyRequired);
  std::string key = std::move(*stored_key);

  auto project_arg = args.opt_text("projectId");
  std::string voice_name = args.opt_text("voice").value_or("alloy");
  bool team_mode = co_await resolve_team_member_mode(app);
  OrgBranding branding = co_await resolve_org_branding(app);
  bool web_search = co_await web_search_enabled(app);
  std::string instructions =
      voice::voice_instructions(project_arg, team_mode, branding.product_name, branding.company_name,
                                branding.assistant_intro, web_search);
  std::string update = dump_json(voice::session_update(kModel, voice_name, instructions, web_search));

  // An idleSecs of 10 becomes 60, 900 becomes 600 and a missing one gives 180; maxMins runs from 5
  // to 60 with 15 as default.
  std::uint64_t idle_secs = clamp_or(args.opt_uint64("idleSecs"), 60, 600, 180);
  std::uint64_t max_mins = clamp_or(args.opt_uint64("maxMins"), 5, 60, 15);

  // attempt turns a thrown error into a value, so each step can put its own context in front of
  // the message.
  Expected<net::WsRequest> request =
      attempt([] { return net::build_ws_request(net::endpoints().realtime + "/v1/realtime?model=" + kModel); });
  if (!request) throw Error(std::string("Realtime WS request build failed: ") + request.error().what());
  Expected<void> authorized = attempt([&] { net::add_ws_header(*request, "Authorization", "Bearer " + key); });
  if (!authorized) throw Error(std::string("Invalid auth header: ") + authorized.error().what());

  voice::emit_phase(app, "connecting", "Connecting to OpenAI Realtime…");
  std::chrono::milliseconds limit(g_connect_timeout_ms.load());
  auto connecting = net::ws_connect(std::move(*request), limit);
  Expected<net::WsConnection> connection = co_await attempt(std::move(connecting));
  if (!connection) throw Error(std::string("Realtime WebSocket connect failed: ") + connection.error().what());
  // The configuration is the first message on the socket: no command can write ahead of it, as the
  // channel is not registered yet.
  auto sending = connection->writer.write_text(std::move(update), std::chrono::milliseconds(g_write_ms.load()));
  Expected<void> sent = co_await attempt(std::move(sending));
  if (!sent) {
    // No task owns the socket yet, so a failure has to close it here.
    connection->writer.abort();
    throw Error(std::string("Realtime session.update failed: ") + sent.error().what());
  }

  auto channel = ClientCmdChannel::make();
  auto end = TalkEndChannel::make();
  try {
    // The state gets the end's receiver and a copy of its sender for the next start's bound; the
    // original sender goes to the talk, which reports through it.
    with_realtime_sender(state, [&](std::optional<ClientCmdChannel::Sender>& sender) {
      sender.reset();
      sender.emplace(channel.first);
      state.talk_end.reset();
      state.talk_end.emplace(std::move(end.second));
      state.talk_end_bound.reset();
      state.talk_end_bound.emplace(end.first);
    });
  } catch (const std::exception&) {
    // Registration is refused when the lock is poisoned; the open socket must not outlive the
    // failed command.
    connection->writer.abort();
    throw;
  }
  voice::emit_phase(app, "listening", "Listening… speak naturally");

  // A nonzero test override replaces the clamped duration, while max_mins keeps the value from the
  // arguments. The task holds a bare pointer to app, so app must outlive it.
  RealtimeSessionInit init{.app = &app,
                           .ws_write = connection->writer,
                           .ws_read = connection->reader,
                           .project_id = project_arg.value_or(""),
                           .max_duration = g_max_ms.load() ? std::chrono::milliseconds(g_max_ms.load())
                                                           : std::chrono::milliseconds(std::chrono::minutes(max_mins)),
                           .idle_duration = g_idle_ms.load() ? std::chrono::milliseconds(g_idle_ms.load())
                                                             : std::chrono::milliseconds(std::chrono::seconds(idle_secs)),
                           .commands = std::move(channel.second),
                           .max_mins = max_mins,
                           .session_number = session_number,
                           .web_search = web_search,
                           .tick = std::chrono::milliseconds(g_tick_ms.load()),
                           .close_timeout = std::chrono::milliseconds(g_close_ms.load()),
                           .write_timeout = std::chrono::milliseconds(g_write_ms.load()),
                           .ended = std::move(end.first)};
#ifdef QUENZA_TEST_HOOKS
  {
    // Records the limits from the arguments, not the overrides, and has to run before init is
    // moved away.
    std::lock_guard lock(g_hand_over_mutex);
    g_hand_over = {.project_id = init.project_id,
                   .idle_duration = std::chrono::seconds(idle_secs),
                   .max_duration = std::chrono::minutes(max_mins),
                   .max_mins = init.max_mins};
  }
#endif
  // The command answers null right away while the talk goes on, so a later failure can no longer
  // reach the caller of the start.
  spawn_detached(run_realtime_session(std::move(init)), "realtime talk");
  co_return nullptr;
}

// Hands `cmd` to the running talk: false when none runs, "closed" when its
// task has gone.
void send_to_talk(App& app, ClientCmd cmd) {
  with_realtime_sender(app.state<RealtimeState>(), [&](std::optional<ClientCmdChannel::Sender>& sender) {
    if (!sender) throw Error(kNotActive);
    if (!sender->send(std::move(cmd))) throw Error(kClosed);
  });
}

Task<Json> append_audio_command(App& app, const Args& args) {
  std::string audio = args.text("audioBase64");
  // Blank audio succeeds even when no talk runs.
  if (text::is_blank(audio)) co_return nullptr;
  // Decoding serves only as a check; the talk gets the original text, since the socket message
  // carries base64 anyway.
  auto decoded = base64::decode_strict_with_reason(audio, base64::Outer::Keep);
  if (!decoded.bytes) throw Error("Invalid audio base64: " + decoded.error);
  send_to_talk(app, client_cmd::AppendAudio{std::move(audio)});
  co_return nullptr;
}

Task<Json> interrupt_command(App& app, const Args&) {
  // Unlike send_to_talk, this succeeds when no talk runs or its task has gone, as there is nothing
  // left to interrupt then.
  with_realtime_sender(app.state<RealtimeState>(), [](std::optional<ClientCmdChannel::Sender>& sender) {
    if (sender) sender->send(client_cmd::Interrupt{});
  });
  co_return nullptr;
}

Task<Json> seed_context_command(App& app, const Args& args) {
  client_cmd::SeedTurns seed;
  for (const Json& turn : args.raw().at("turns")) {
    // Only kept turns count towards the limit: of ten turns with the second blank, the first and
    // the third to ninth are taken.
    if (seed.turns.size() == kSeedTurnLimit) break;
    std::string text = turn.at("text").get<std::string>();
    if (text::is_blank(text)) continue;
    seed.turns.emplace_back(turn.at("role").get<std::string>(), std::move(text));
  }
  if (seed.turns.empty()) co_return nullptr;
  send_to_talk(app, std::move(seed));
  co_return nullptr;
}

Task<Json> ask_knowledge_command(App& app, const Args& args) {
  std::string project_id = args.text("projectId");
  std::string question = args.text("question");
  // After the answers to a blank project or question, which come first.
  if (!text::is_blank(question)) co_await check_given_project(app, project_id);
  std::string answer = co_await voice::ask_knowledge(app, std::move(project_id), std::move(question));
  co_return Json(std::move(answer));
}

// Can be repeated: with the slot empty it does nothing. It does not wait for the socket to close,
// and it leaves talk_end in place so that the next start can.
Task<Json> stop_command(App& app, const Args&) {
  std::optional<ClientCmdChannel::Sender> taken;
  with_realtime_sender(app.state<RealtimeState>(), [&](std::optional<ClientCmdChannel::Sender>& sender) {
    taken.swap(sender);
    if (taken) taken->send(client_cmd::Stop{});
  });
  co_return nullptr;
}

}  // namespace

// The mutex is not recursive and is held while fn runs, so fn must not call this function again,
// which would deadlock, and should stay short.
void with_realtime_sender(RealtimeState& state,
                          const std::function<void(std::optional<ClientCmdChannel::Sender>&)>& fn) {
  std::lock_guard lock(state.mutex);
  if (state.poisoned) throw Error(kPoisoned);
  try {
    fn(state.sender);
  } catch (const Error&) {
    // An Error is an ordinary answer, such as send_to_talk finding no running talk, and leaves the
    // lock usable.
    throw;
  } catch (...) {
    // Another kind of exception may have left the slots half changed, so later calls are refused;
    // this function never clears the mark.
    state.poisoned = true;
    throw;
  }
}

#ifdef QUENZA_TEST_HOOKS
namespace testing {
void set_realtime_limits_for_tests(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds tick,
                                   std::chrono::milliseconds idle, std::chrono::milliseconds max,
                                   std::chrono::milliseconds close, std::chrono::milliseconds write) {
  // Zero restores the default for close and write, and means no override for idle and max; connect
  // and tick are stored as given.
  g_close_ms = close.count() ? close.count() : 2000;
  g_write_ms = write.count() ? write.count() : 3000;
  g_connect_timeout_ms = connect_timeout.count();
  g_tick_ms = tick.count();
  g_idle_ms = idle.count();
  g_max_ms = max.count();
}

RealtimeHandOver last_realtime_hand_over() {
  std::lock_guard lock(g_hand_over_mutex);
  return g_hand_over;
}
}  // namespace testing
#endif

// The argument names declared here must match those the handlers read from args, so a rename has
// to be made in both places.
CommandList realtime_commands() {
  return {
      {"realtime_ask_knowledge", {arg::text("projectId"), arg::text("question")}, ask_knowledge_command},
      {"realtime_ws_stop", {}, stop_command},
      {"realtime_ws_seed_context", {arg::record_list("turns", "RealtimeContextTurn")}, seed_context_command},
      {"realtime_ws_interrupt", {}, interrupt_command},
      {"realtime_ws_append_audio", {arg::text("audioBase64")}, append_audio_command},
      {"realtime_ws_start",
       {arg::opt_text("projectId"), arg::opt_text("voice"), arg::opt_uint("idleSecs"),
        arg::opt_uint("maxMins")},
       start_command},
  };
}

}  // namespace quenza

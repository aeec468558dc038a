/*
 * Runs one spoken conversation over a WebSocket from start to end. Detached feeders put timer
 * ticks, page commands, socket frames and finished lookups into one inbox, and a single loop takes
 * them out one at a time, so the talk's state needs no lock of its own. Handlers send messages to
 * the model, update the page and set flags that tell whether a response is running, owed or
 * waiting on a lookup. When the loop ends, the inbox is closed first, which stops the feeders, and
 * then the socket; a waiting start is told last.
 */
#include "voice/realtime_session.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "chat/task_prompt.hpp"
#include "shell/app.hpp"
#include "sources/web_search.hpp"
#include "util/text.hpp"
#include "voice/realtime_events.hpp"
#include "voice/realtime_knowledge.hpp"
#include "voice/realtime_messages.hpp"
#include "voice/realtime_rules.hpp"
#include "voice/realtime_tools.hpp"

namespace quenza {

namespace {

namespace rules = voice_rules;
using Clock = std::chrono::steady_clock;

// Moved forward by tests, so the limits can be reached without waiting.
std::atomic<std::int64_t> g_clock_offset_ms{0};
// Time stamps and limit checks both read this clock, so raising the offset makes earlier stamps
// look older: a start stamped at offset 0 seems a minute further back once the offset is 60000.
Clock::time_point talk_now() { return Clock::now() + std::chrono::milliseconds(g_clock_offset_ms.load()); }

constexpr std::size_t kUserTurns = 12;
constexpr std::size_t kAssistantAnswers = 8;

// What wakes the loop. Every source feeds one inbox in arrival order, so no
// source is preferred over another.
struct TickItem {};
struct CommandItem {
  std::optional<ClientCmd> cmd;  // nullopt: every sender is gone
};
struct FrameItem {
  std::string text;
};
// Which way the read ended decides the reason given to the page: ws_closed or ws_error.
struct ReadEndItem {
  bool closed_by_peer = false;
};
// The call_id has to travel with the output, because the model matches an output to its call by
// it.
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

// Ticks once at the start and then after every wait. A refused send means the inbox is closed, so
// the ticker outlives its talk by no more than the wait it is in.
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
    // The closing nullopt is still passed on before the task ends, as on_command treats it as a
    // stop.
    bool closed = !cmd.has_value();
    if (!inbox.send(CommandItem{std::move(cmd)}) || closed) co_return;
  }
}

// Keeps a read pending all the time, so that pings and the peer's close are
// answered even while the loop is busy.
Task<void> read_frames(Inbox::Sender inbox, net::WsReader reader) {
  for (;;) {
    try {
      net::WsFrame frame = co_await reader.read();
      // Frames that are not text carry no event for the loop and are skipped.
      if (!frame.text) continue;
      if (!inbox.send(FrameItem{std::move(frame.data)})) co_return;
    } catch (const net::WsReadError& e) {
      // A read error ends this task, so the loop gets exactly one notice of it and no frames after
      // that.
      inbox.send(ReadEndItem{e.closed_by_peer()});
      co_return;
    } catch (const std::exception&) {
      inbox.send(ReadEndItem{false});
      co_return;
    }
  }
}

using voice::string_member;

// Appends first and trims from the front, so the newest value is kept: at a limit of 8, a ninth
// answer pushes out the oldest.
void push_limited(std::deque<std::string>& list, std::string value, std::size_t limit) {
  list.push_back(std::move(value));
  while (list.size() > limit) list.pop_front();
}

std::vector<std::string> list(const std::deque<std::string>& items) { return {items.begin(), items.end()}; }

}  // namespace

namespace {

// Talks and background lookups that have not ended yet.
std::atomic<int> g_running_talks{0};
// Kept outside the talk because a detached lookup can finish after the talk that started it.
std::atomic<int> g_running_lookups{0};

// Takes one off a counter when the scope ends, also when it ends by an exception. It does not add
// the one: whoever starts the task does that beforehand, so a task counts from its hand-over.
struct Running {
  explicit Running(std::atomic<int>& counter) : count(counter) {}
  ~Running() { --count; }
  std::atomic<int>& count;
};

// The state machine of one talk. Its handlers are run in turn by the loop in run(), each to its
// end before the next item is taken, so a handler can await a send without another one changing
// the flags under it. Detached tasks do not touch the members; they get a copy of the inbox sender
// and report through it.
class Talk {
 public:
  // m_app is bound through m_init and not through the parameter, which has been moved from by
  // then; this relies on m_init being declared before m_app.
  explicit Talk(RealtimeSessionInit init) : m_init(std::move(init)), m_app(*m_init.app) {
    auto channel = Inbox::make();
    m_inbox_sender.emplace(std::move(channel.first));
    m_inbox.emplace(std::move(channel.second));
  }

  Task<void> run() {
    // Both limits start from the same moment, set before the ticker can deliver its first tick.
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

 private:
  // ---- sending ------------------------------------------------------------------
  Task<bool> send(const SortedJson& message) {
    std::string text = dump_json(message);
    try {
      // A failed write is returned as false and not thrown, so the caller can choose: cancel()
      // ignores it, seeding stops early, and send_or_end ends the talk.
      co_await m_init.ws_write.write_text(std::move(text));
      co_return true;
    } catch (const std::exception&) {
      co_return false;
    }
  }

  // A message whose loss ends the talk. The page is told the connection is
  // gone, so that it reconnects instead of streaming into a dead talk.
  Task<void> send_or_end(const SortedJson& message) {
    bool sent = co_await send(message);
    if (sent || m_ended) co_return;
    connection_lost("ws_error");
  }

  // Ends the talk on a lost connection. When the user has already asked to
  // stop (the stop may still wait in the inbox behind this), the talk ends
  // as a stop does: telling the page to reconnect would undo the stop.
  void connection_lost(const char* reason) {
    m_ended = true;
    // A talk already known to be stopping skips the look at the shared state. Only a loss the user
    // did not ask for is shown as a reconnect.
    if (!m_stopping && stop_asked()) m_stopping = true;
    if (!m_stopping) disconnected(reason);
  }

  // A stop takes this talk's sender out of the state before it sends the
  // stop command; a newer start does the same and counts a new talk.
  bool stop_asked() {
    // Without a shared state there is no sign of a stop, so the loss counts as a real one.
    auto* state = m_app.try_state<RealtimeState>();
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    // If this is session 4 and the counter already stands at 5, a newer talk has taken over and
    // this one must not ask the page to reconnect.
    return !state->sender || state->generation.load() != m_init.session_number;
  }

  Task<void> cancel() {
    SortedJson message = voice::response_cancel();
    // The result is dropped on purpose: a lost cancel does not end the talk, and a broken
    // connection shows up at the reader or at the next message that matters.
    co_await send(message);
  }

  void disconnected(const char* reason) {
    voice::emit_ui(m_app, {.type = "disconnected",
                           .phase = "connecting",
                           .text = "Connection lost — reconnecting…",
                           .message = reason});
  }

  // Moves the idle limit only; the total length is measured from m_started_at and cannot be
  // extended.
  void activity() { m_last_activity = talk_now(); }
  void phase(std::string_view p, std::string_view t) { voice::emit_phase(m_app, p, t); }

  // ---- the items -------------------------------------------------------------------
  Task<void> handle(Item item) {
    if (std::holds_alternative<TickItem>(item)) {
      on_tick();
    } else if (auto* c = std::get_if<CommandItem>(&item)) {
      co_await on_command(std::move(c->cmd));
    } else if (auto* f = std::get_if<FrameItem>(&item)) {
      // The handler gets a reference into item, which this coroutine holds by value, so the text
      // stays alive while the handler is suspended.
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

  // The limits are checked on ticks, so a talk can run over by up to about one tick. The total
  // length comes first; when both limits are reached on the same tick, the page gets that one
  // message. m_stopping stays false here, since the message already carries the idle phase.
  void on_tick() {
    auto now = talk_now();
    if (now - m_started_at >= m_init.max_duration) {
      voice::emit_ui(m_app, {.type = "session_ended",
                             .phase = "idle",
                             .text = "Talk ended after " + std::to_string(m_init.max_mins) +
                                     " minutes — tap Talk to continue",
                             .message = "max_duration"});
      m_ended = true;
    } else if (now - m_last_activity >= m_init.idle_duration) {
      voice::emit_ui(m_app, {.type = "session_ended",
                             .phase = "idle",
                             .text = "Talk ended after a period of silence",
                             .message = "idle"});
      m_ended = true;
    }
  }

  Task<void> on_command(std::optional<ClientCmd> cmd) {
    if (!cmd || std::holds_alternative<client_cmd::Stop>(*cmd)) {
      // Set apart from m_ended so that finish() puts the page back to idle for a stop.
      m_stopping = true;
      m_ended = true;
      co_return;
    }
    if (auto* audio = std::get_if<client_cmd::AppendAudio>(&*cmd)) {
      // Audio does not call activity(): a microphone that streams silence must not hold off the
      // idle limit.
      SortedJson message = voice::input_audio_append(audio->audio_base64);
      co_await send_or_end(message);
    } else if (std::holds_alternative<client_cmd::Interrupt>(*cmd)) {
      // An interrupt also drops a response that is owed but not yet requested, or the model would
      // start speaking again after it.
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
        // A turn that yields no item is skipped, whereas a failed send breaks off the rest, as
        // later turns would be lost as well.
        if (!item) continue;
        bool sent = co_await send(*item);
        if (!sent) break;
      }
      phase("listening", "Context restored — continue anytime");
    }
  }

  Task<void> on_frame(const std::string& text) {
    // Parsing does not throw here; text that is not JSON, or has no string type, is ignored.
    Json event = Json::parse(text, nullptr, false);
    auto type = string_member(event, "type");
    if (event.is_discarded() || !type) co_return;
    const std::string& t = *type;
    if (t == "error") {
      co_await on_error(event);
    } else if (t == "response.created") {
      m_response_active = true;
      // A response that has now begun stands for the one that was owed, so a second is not
      // requested after it.
      m_response_pending = false;
      activity();
      voice::emit_ui(m_app, {.type = "response_start", .phase = "thinking"});
    } else if (t == "response.output_item.added") {
      m_response_active = true;
    } else if (t == "response.audio.delta" || t == "response.output_audio.delta") {
      m_response_active = true;
      activity();
      if (auto delta = string_member(event, "delta"))
        voice::emit_ui(m_app, {.type = "audio", .data = std::move(*delta)});
    } else if (t == "response.audio_transcript.delta" || t == "response.output_audio_transcript.delta") {
      m_response_active = true;
      if (auto delta = string_member(event, "delta")) {
        m_assistant_partial += *delta;
        // The page gets the whole text so far and not just the new piece, so each update can
        // replace the one before.
        voice::emit_transcript(m_app, "assistant", m_assistant_partial, false);
      }
    } else if (t == "response.audio_transcript.done" || t == "response.output_audio_transcript.done") {
      if (auto transcript = string_member(event, "transcript")) {
        std::string trimmed(text::trim(*transcript));
        if (!trimmed.empty()) {
          // The finished transcript replaces the collected text only when it adds something. With
          // "Hello wor" collected, "Hello world" is not contained in it and is longer, so it wins;
          // with "First. Second." collected, a final "Second." is already contained and the longer
          // text stays.
          if (m_assistant_partial.empty())
            m_assistant_partial = trimmed;
          else if (m_assistant_partial.find(trimmed) == std::string::npos &&
                   m_assistant_partial.size() <= trimmed.size())
            m_assistant_partial = trimmed;
        }
      }
    } else if (t == "response.function_call_arguments.delta") {
      m_response_active = true;
      collect_arguments(event);
    } else if (t == "response.function_call_arguments.done") {
      run_tool_call(event);
    } else if (t == "response.done" || t == "response.completed") {
      // Cleared before end_of_response runs, because that may request the next response and set
      // the flag again.
      m_response_active = false;
      const Json& response = event.contains("response") ? event["response"] : event;
      voice::emit_usage_from_response(m_app, response);
      co_await end_of_response(false);
    } else if (t == "response.cancelled") {
      m_response_active = false;
      // Passing true keeps the broken-off answer out of the history and rules out a continuation.
      co_await end_of_response(true);
    } else if (t == "input_audio_buffer.speech_started") {
      co_await barge_in();
    } else if (t == "input_audio_buffer.speech_stopped") {
      activity();
      phase("thinking", "Thinking…");
    } else if (t == "conversation.item.input_audio_transcription.delta") {
      if (auto delta = string_member(event, "delta")) {
        m_user_partial += *delta;
        voice::emit_transcript(m_app, "user", m_user_partial, false);
        phase("listening", "You: " + m_user_partial);
      }
    } else if (t == "conversation.item.input_audio_transcription.completed") {
      // When the event brings no transcript, the pieces collected so far take its place.
      std::string transcript(text::trim(string_member(event, "transcript").value_or(m_user_partial)));
      co_await on_user_transcript(std::move(transcript));
      // Emptied after the turn is handled, so the pieces of the next turn do not join on to this
      // one.
      m_user_partial.clear();
    }
  }

  Task<void> on_error(const Json& event) {
    // The message is read only after each level is found to be of the right kind; otherwise a
    // general text stands in.
    const Json* message = nullptr;
    if (event.contains("error") && event["error"].is_object() && event["error"].contains("message") &&
        event["error"]["message"].is_string())
      message = &event["error"]["message"];
    std::string text = message ? message->get<std::string>() : "Realtime error";
    std::string lower = text::to_lower(text);
    // Errors are told apart by their wording, compared in lower case. These two mean there was
    // nothing to cancel, so the flag was out of date; it is put right and the user is not
    // bothered.
    if (lower.find("no active response") != std::string::npos ||
        lower.find("cancellation failed") != std::string::npos) {
      m_response_active = false;
    } else if (lower.find("active response in progress") != std::string::npos) {
      // The server still has a response running, so the refused request is noted as owed and the
      // running one is cancelled. end_of_response sends the owed request when the cancelled one
      // ends.
      m_response_active = true;
      m_response_pending = true;
      co_await cancel();
    } else {
      voice::emit_ui(m_app, {.type = "error", .phase = "error", .message = std::move(text)});
    }
  }

  // Called as soon as speech is detected, before there is any transcript. An owed response is
  // dropped because new words are coming, but a running lookup is left to finish and keeps its
  // status on the page.
  Task<void> barge_in() {
    m_user_partial.clear();
    m_response_pending = false;
    activity();
    if (m_lookup_in_flight) {
      phase("thinking", "Still looking that up… hang tight");
      co_return;
    }
    voice::emit_ui(m_app, {.type = "clear_audio"});
    if (m_response_active) {
      co_await cancel();
      m_response_active = false;
    }
    phase("listening", "Hearing you…");
  }

  // Sorts one finished utterance. The early returns keep noise, patience phrases and voice
  // controls from being treated as questions; what remains leads to a lookup, a direct answer or a
  // request to clarify.
  Task<void> on_user_transcript(std::string text) {
    if (rules::is_junk_voice_transcript(text)) {
      // Noise during a lookup is ignored without a status change, so the user still sees that the
      // lookup is running.
      if (m_lookup_in_flight) co_return;
      m_response_pending = false;
      if (m_response_active) {
        co_await cancel();
        m_response_active = false;
      }
      phase("listening", "Didn't catch that — try again");
      co_return;
    }
    activity();
    if (rules::is_patience_phrase(text)) {
      if (m_response_active || m_lookup_in_flight || m_response_pending)
        phase("thinking", "Still working on your earlier question…");
      else
        phase("listening", "Listening… ask your question anytime");
      co_return;
    }
    if (auto control = rules::parse_voice_control(text)) {
      m_response_pending = false;
      voice::emit_transcript(m_app, "user", text, true);
      if (*control == "mute") {
        voice::emit_ui(m_app, {.type = "clear_audio"});
        // Muting silences a running answer but leaves it alone during a lookup, whose result is
        // still to come.
        if (m_response_active && !m_lookup_in_flight) {
          co_await cancel();
          m_response_active = false;
        }
      }
      voice::emit_voice_control(m_app, *control);
      phase("listening", *control == "mute" ? "Muted — say “unmute” or “start talking”" : "Unmuted — listening");
      co_return;
    }
    // A question turn.
    voice::emit_transcript(m_app, "user", text, true);
    push_limited(m_user_turns, text, kUserTurns);
    phase("thinking", "Heard: “" + text + "”");
    m_backend_requested = false;
    m_continuations = 0;
    // The web is searched only when the user allowed it before the talk
    // began: the declared tools and the instructions were chosen then.
    if (m_init.web_search && sources::should_run_web_search(text, list(m_assistant_answers))) {
      std::string query = sources::extract_search_query(text, list(m_user_turns));
      phase("thinking", "Searching the public web: " + query);
      // The model may have begun to answer on its own; that answer lacks the search results, so it
      // is stopped before the lookup starts.
      if (m_response_active) {
        co_await cancel();
        m_response_active = false;
      }
      start_lookup(voice::proactive_web_lookup(m_app, std::move(query)), true);
      co_return;
    }
    if (voice::should_proactive_knowledge(m_init.project_id, text)) {
      phase("thinking", "Looking up company knowledge…");
      if (m_response_active) {
        co_await cancel();
        m_response_active = false;
      }
      start_lookup(voice::ask_knowledge(m_app, m_init.project_id, text), false);
      co_return;
    }
    // Small talk and short replies are answered as they stand. Other text must look like a
    // question and be neither vague nor incomplete, or it falls through to the request to clarify.
    if (is_casual_chat_prompt(text) || rules::is_short_dialog_reply(text) ||
        (!rules::is_vague_voice_ask(text) && !rules::is_incomplete_voice_ask(text) &&
         rules::looks_like_knowledge_question(text))) {
      if (m_response_active) {
        m_response_pending = true;
        // A response waiting on a lookup is not cancelled; without one it is, and its end triggers
        // the owed request.
        if (!m_lookup_in_flight) co_await cancel();
      } else if (m_lookup_in_flight) {
        m_response_pending = true;
      } else {
        m_response_active = true;
        m_response_pending = false;
        SortedJson request = voice::response_create();
        co_await send_or_end(request);
      }
      co_return;
    }
    if (m_response_active) {
      co_await cancel();
      m_response_active = false;
    }
    m_response_active = true;
    m_response_pending = false;
    phase("thinking", "Need a clearer question…");
    SortedJson request = voice::clarify_voice_response_create();
    co_await send_or_end(request);
  }

  // Runs for finished and cancelled responses alike. Junk, filler and cancelled answers are not
  // shown as final or kept in the history, but they still clear the collected text, so the next
  // answer starts empty.
  Task<void> end_of_response(bool cancelled) {
    std::string answer(text::trim(m_assistant_partial));
    bool requested = m_backend_requested;
    m_backend_requested = false;
    if (!answer.empty() && !cancelled && !rules::is_junk_voice_transcript(answer) &&
        !rules::is_non_english_voice_junk(answer) && !rules::is_lookup_filler_only(answer)) {
      voice::emit_transcript(m_app, "assistant", answer, true);
      push_limited(m_assistant_answers, answer, kAssistantAnswers);
    }
    m_assistant_partial.clear();
    activity();
    // Only a response requested by this side qualifies, and only while the count is 0. The
    // continuation raises it to 1, so an answer that breaks off twice is not continued a second
    // time.
    if (requested && !cancelled && m_continuations == 0 && rules::looks_truncated_spoken(answer) &&
        !m_lookup_in_flight) {
      ++m_continuations;
      m_backend_requested = true;
      m_response_active = true;
      phase("thinking", "Finishing the rest of that answer…");
      SortedJson request = voice::continue_truncated_response_create();
      co_await send_or_end(request);
      co_return;
    }
    if (m_response_pending) {
      if (!m_lookup_in_flight) {
        m_response_active = true;
        m_response_pending = false;
        m_backend_requested = true;
        SortedJson request = voice::post_tool_response_create();
        co_await send_or_end(request);
      }
      // Returns even when nothing was sent, so the page does not show listening while an answer is
      // still to come.
      co_return;
    }
    if (!m_lookup_in_flight) {
      m_continuations = 0;
      phase("listening", "Listening… speak naturally");
    }
  }

  // ---- tool calls and lookups ----------------------------------------------------------
  void collect_arguments(const Json& event) {
    // Without an id the piece could not be matched to the call that run_tool_call later takes out,
    // so it is dropped.
    auto call_id = string_member(event, "call_id");
    if (!call_id || call_id->empty()) return;
    auto it = m_pending_calls.find(*call_id);
    if (it == m_pending_calls.end())
      it = m_pending_calls.emplace(*call_id, std::pair{string_member(event, "name").value_or("ask_knowledge"), std::string()})
               .first;
    if (auto delta = string_member(event, "delta")) it->second.second += *delta;
  }

  void run_tool_call(const Json& event) {
    std::string call_id = string_member(event, "call_id").value_or("");
    std::string name = string_member(event, "name").value_or("ask_knowledge");
    std::string arguments = string_member(event, "arguments").value_or("");
    if (auto it = m_pending_calls.find(call_id); it != m_pending_calls.end()) {
      name = it->second.first;
      arguments = it->second.second;
      // Erased as soon as it is read: the entry has served its purpose, and the collected strings
      // have been copied out.
      m_pending_calls.erase(it);
    }
    if (name == "search_web") {
      phase("thinking", "Searching the public web…");
      m_lookup_in_flight = true;
      ++g_running_lookups;
      spawn_detached(deliver_tool_output(*m_inbox_sender, std::move(call_id),
                                         voice::search_web_tool_output(m_app, std::move(arguments))),
                     "realtime web search tool");
    } else if (name == "ask_knowledge") {
      phase("thinking", "Looking up knowledge…");
      m_lookup_in_flight = true;
      ++g_running_lookups;
      spawn_detached(
          deliver_tool_output(*m_inbox_sender, std::move(call_id),
                              voice::ask_knowledge_tool_output(m_app, m_init.project_id, std::move(arguments))),
          "realtime knowledge tool");
    }
  }

  // The background tasks are never awaited: each hands its one result to
  // the inbox, which refuses it once the talk has ended.
  static Task<void> deliver_tool_output(Inbox::Sender inbox, std::string call_id, Task<std::string> work) {
    // Gives back the count taken in run_tool_call, whether the work succeeds or throws.
    Running running(g_running_lookups);
    std::string output = co_await std::move(work);
    inbox.send(ToolResultItem{std::move(call_id), std::move(output)});
  }

  static Task<void> deliver_lookup(Inbox::Sender inbox, Task<std::string> work, bool web) {
    Running running(g_running_lookups);
    std::string text = co_await std::move(work);
    if (web)
      inbox.send(WebResultItem{std::move(text)});
    else
      inbox.send(KnowledgeResultItem{std::move(text)});
  }

  // The title passed to spawn_detached, the item type and the later request all follow from web,
  // so the result is handled as the kind of lookup that was started.
  void start_lookup(Task<std::string> work, bool web) {
    m_lookup_in_flight = true;
    m_response_pending = false;
    ++g_running_lookups;
    spawn_detached(deliver_lookup(*m_inbox_sender, std::move(work), web),
                   web ? "realtime web lookup" : "realtime knowledge lookup");
  }

  Task<void> on_tool_result(ToolResultItem result) {
    m_lookup_in_flight = false;
    activity();
    SortedJson item = voice::function_call_output_item(result.call_id, result.output);
    co_await send_or_end(item);
    // A lost output has already ended the talk; requesting an answer to it would be pointless.
    if (m_ended) co_return;
    if (m_response_active) {
      // The running response is the model's own: the owed request, sent
      // when it ends, is the one that may be continued.
      m_response_pending = true;
    } else {
      m_response_active = true;
      m_response_pending = false;
      m_backend_requested = true;
      SortedJson request = voice::post_tool_response_create();
      co_await send_or_end(request);
    }
    phase("thinking", "Got it — finishing your answer…");
  }

  Task<void> on_lookup_result(std::string text, bool web) {
    m_lookup_in_flight = false;
    activity();
    SortedJson item = web ? voice::web_results_item(text) : voice::knowledge_excerpts_item(text);
    co_await send_or_end(item);
    if (m_ended) co_return;
    // These flags are set before the request goes out, so when the response ends it is known as
    // one requested here and may be continued once.
    m_backend_requested = true;
    m_response_active = true;
    m_response_pending = false;
    SortedJson request = web ? voice::post_tool_response_create() : voice::post_kb_inject_response_create();
    co_await send_or_end(request);
    phase("thinking", web ? "Got web results — answering…" : "Got knowledge — answering…");
  }

  // ---- the end ----------------------------------------------------------------------------
  Task<void> finish() {
    // Refuse further items, so the feeders and late lookups stop.
    m_inbox->close();
    // Dropped after the close; tasks that hold their own copies find their next send refused.
    m_inbox_sender.reset();
    try {
      // The wait for the peer's close is bounded by the timeout, and abort() below runs whether or
      // not the close succeeded.
      co_await m_init.ws_write.close(m_init.close_timeout);
    } catch (const std::exception&) {
      // The peer may be gone already, or never answered within the bound;
      // the session ends either way.
    }
    m_init.ws_write.abort();
    if (m_stopping) voice::emit_phase(m_app, "idle");
    if (auto* state = m_app.try_state<RealtimeState>()) {
      std::lock_guard lock(state->mutex);
      // Clears the shared sender only while this is still the current session. A newer start has
      // stored its own sender there, and clearing that would cut the new talk off from its
      // commands.
      if (!state->poisoned && state->generation.load() == m_init.session_number) state->sender.reset();
    }
  }

  // Must stay ahead of m_app, which is initialised from it.
  RealtimeSessionInit m_init;
  App& m_app;
  std::optional<Inbox::Sender> m_inbox_sender;
  std::optional<Inbox::Receiver> m_inbox;
  Clock::time_point m_started_at;
  Clock::time_point m_last_activity;
  std::string m_user_partial;
  std::string m_assistant_partial;
  // Tool calls whose arguments are still arriving: call_id to the tool's name and the text
  // collected so far.
  std::map<std::string, std::pair<std::string, std::string>> m_pending_calls;
  std::deque<std::string> m_user_turns;
  std::deque<std::string> m_assistant_answers;
  // Whether the model is taken to be responding. It is set when a request is sent and again by the
  // response's events, and cleared on a cancel or at the response's end.
  bool m_response_active = false;
  // A response is owed but cannot be requested yet, because another one or a lookup is still
  // running.
  bool m_response_pending = false;
  bool m_lookup_in_flight = false;
  // The running response was requested by this side after a lookup, a tool result or a broken-off
  // answer; only such a response may be continued.
  bool m_backend_requested = false;
  int m_continuations = 0;
  bool m_stopping = false;
  bool m_ended = false;
};

// Tells a waiting start that the talk is gone, however its task ended.
struct EndNotice {
  // Being a destructor, it also runs when the talk ends by an exception, so a waiting start is not
  // left hanging.
  ~EndNotice() {
    if (ended) ended->send(std::monostate{});
  }
  std::optional<TalkEndChannel::Sender> ended;
};

Task<void> run_talk(RealtimeSessionInit init) {
  // Taken out of init before init is moved into the talk. Being declared first, it is destroyed
  // last: the talk is gone and the running count lowered by the time the notice is sent.
  EndNotice notice{std::exchange(init.ended, std::nullopt)};
  Running running(g_running_talks);
  auto talk = std::make_unique<Talk>(std::move(init));
  co_await talk->run();
}

}  // namespace

// Counted from the hand-over, before the task first runs.
Task<void> run_realtime_session(RealtimeSessionInit init) {
  // This function is not a coroutine itself, so the count rises at the call; the Running in
  // run_talk lowers it again.
  ++g_running_talks;
  return run_talk(std::move(init));
}

#ifdef QUENZA_TEST_HOOKS
namespace testing {
int running_realtime_talks() { return g_running_talks.load(); }
int running_realtime_lookups() { return g_running_lookups.load(); }
// Steps add up: advancing by 1000 ms and then by 2000 ms puts the clock 3000 ms ahead, for every
// talk in the process.
void advance_realtime_clock_for_tests(std::chrono::milliseconds by) { g_clock_offset_ms += by.count(); }
}  // namespace testing
#endif

}  // namespace quenza

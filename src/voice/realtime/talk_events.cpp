// The talk's reading of the realtime service's events.
#include "voice/realtime/talk.hpp"

#include "shell/events.hpp"
#include "util/text.hpp"
#include "voice/realtime/events.hpp"
#include "voice/realtime/messages.hpp"

namespace quenza::realtime_talk {

using voice::string_member;

// Handles one service event and keeps m_response_active in step with it, which on_command reads to
// decide whether an interrupt has a response to cancel. Event types not named here are ignored.
Task<void> Talk::on_frame(const std::string& text) {
  // With exceptions switched off, malformed text gives a discarded value, which the check below
  // drops without ending the talk.
  Json event = Json::parse(text, nullptr, false);
  auto type = string_member(event, "type");
  if (event.is_discarded() || !type) co_return;
  const std::string& t = *type;
  if (t == "error") {
    co_await on_error(event);
  } else if (t == "response.created") {
    m_response_active = true;
    // The response that was waited for has now begun.
    m_response_pending = false;
    activity();
    voice::emit_ui(m_app, {.type = "response_start", .phase = "thinking"});
  } else if (t == "response.output_item.added") {
    // Output of any kind also marks the response active, so the flag does not hang on
    // "response.created" alone.
    m_response_active = true;
  } else if (t == "response.audio.delta" || t == "response.output_audio.delta") {
    m_response_active = true;
    activity();
    if (auto delta = string_member(event, "delta")) {
      // One event per piece, however long the service's frame: each piece is
      // a whole number of Base64 quanta and of 16-bit samples, so the page
      // decodes and plays them one after another as it would the whole.
      static_assert(EventHub::kPieceBytes % 8 == 0);
      std::string_view audio = *delta;
      for (std::size_t at = 0; at < audio.size(); at += EventHub::kPieceBytes)
        voice::emit_ui(m_app, {.type = "audio", .data = std::string(audio.substr(at, EventHub::kPieceBytes))});
    }
  } else if (t == "response.audio_transcript.delta" || t == "response.output_audio_transcript.delta") {
    m_response_active = true;
    if (auto delta = string_member(event, "delta")) {
      m_assistant_partial += *delta;
      // Each event carries the whole text so far: the deltas "Hel" and "lo" send "Hel", then
      // "Hello".
      voice::emit_transcript(m_app, "assistant", m_assistant_partial, false);
    }
  } else if (t == "response.audio_transcript.done" || t == "response.output_audio_transcript.done") {
    if (auto transcript = string_member(event, "transcript")) {
      std::string trimmed(text::trim(*transcript));
      if (!trimmed.empty()) {
        // The final transcript fills in when no delta came, and replaces a partial that neither
        // contains it nor is longer: "Hello wor" gives way to "Hello world.", while a longer
        // gathered text stays.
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
    // Cleared first, so that end_of_response runs with no response marked active.
    m_response_active = false;
    // The usage is looked for in the event itself when it has no nested response.
    const Json& response = event.contains("response") ? event["response"] : event;
    voice::emit_usage_from_response(m_app, response);
    co_await end_of_response(false);
  } else if (t == "response.cancelled") {
    m_response_active = false;
    co_await end_of_response(true);
  } else if (t == "input_audio_buffer.speech_started") {
    co_await barge_in();
  } else if (t == "input_audio_buffer.speech_stopped") {
    // The end of speech counts as activity and restarts the idle limit.
    activity();
    phase("thinking", "Thinking…");
  } else if (t == "conversation.item.input_audio_transcription.delta") {
    if (auto delta = string_member(event, "delta")) {
      m_user_partial += *delta;
      voice::emit_transcript(m_app, "user", m_user_partial, false);
      phase("listening", "You: " + m_user_partial);
    }
  } else if (t == "conversation.item.input_audio_transcription.completed") {
    // Falls back to the streamed partial only when the event has no transcript; one that is
    // present but empty stays empty.
    std::string transcript(text::trim(string_member(event, "transcript").value_or(m_user_partial)));
    co_await on_user_transcript(std::move(transcript));
    // Cleared so that the next utterance's deltas do not append to this one.
    m_user_partial.clear();
  }
}

Task<void> Talk::on_error(const Json& event) {
  const Json* message = nullptr;
  // Each level is checked before it is read, since indexing a const Json with a missing key is
  // undefined.
  if (event.contains("error") && event["error"].is_object() && event["error"].contains("message") &&
      event["error"]["message"].is_string())
    message = &event["error"]["message"];
  std::string text = message ? message->get<std::string>() : "Realtime error";
  std::string lower = text::to_lower(text);
  // The service had nothing to cancel, as when a response ends just before a cancel arrives. Only
  // the flag is corrected; the page is not told.
  if (lower.find("no active response") != std::string::npos ||
      lower.find("cancellation failed") != std::string::npos) {
    m_response_active = false;
  } else if (lower.find("active response in progress") != std::string::npos) {
    m_response_active = true;
    // Remembers that a response is still owed once the running one is cancelled;
    // "response.created" or an interrupt clears it.
    m_response_pending = true;
    co_await cancel();
  } else {
    // The page shows the error, but m_ended is left alone and the talk goes on.
    voice::emit_ui(m_app, {.type = "error", .phase = "error", .message = std::move(text)});
  }
}

}  // namespace quenza::realtime_talk

/*
 * Builds the notifications of a realtime talk and sends them to the page. The emit_* helpers each
 * fill a RealtimeUiEvent and pass it to emit_ui, which turns it into JSON and hands it to the App
 * under one event name. Token usage takes an extra step: a response is first reduced to a flat
 * record, and nothing is sent when that record would be empty. No state is kept between calls.
 */
#include "voice/realtime/events.hpp"

#include <cstdint>

#include "shell/app.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"

namespace quenza::voice {

namespace {

constexpr const char* kEventName = "realtime-event";

// Reads a count leniently: a missing key, a non-object, a negative number, a fraction or a string
// gives 0, so odd usage data cannot throw here.
std::uint64_t count_of(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}

// The plain key when present (whatever it holds), else the total key.
std::uint64_t total_of(const Json& u, const char* plain, const char* total) {
  // Presence decides, not value: with "input_tokens" null and "total_input_tokens" 9 the result is
  // 0.
  if (u.is_object() && u.contains(plain)) return count_of(u, plain);
  return count_of(u, total);
}

}  // namespace

Json to_json(const RealtimeUiEvent& event) {
  Json out = Json::object();
  // The type is written unconditionally; the optional fields follow only when set, so an empty
  // string or a false still appears in the object.
  out["type"] = event.type;
  if (event.phase) out["phase"] = *event.phase;
  if (event.text) out["text"] = *event.text;
  if (event.role) out["role"] = *event.role;
  if (event.final_transcript) out["finalTranscript"] = *event.final_transcript;
  if (event.data) out["data"] = *event.data;
  if (event.message) out["message"] = *event.message;
  return out;
}

std::optional<SortedJson> usage_record(const Json& response) {
  // Accepts a response that wraps "usage" as well as a bare usage object. Both branches are
  // existing objects, so `u` refers to one without a copy.
  const Json& u = response.is_object() && response.contains("usage") ? response["usage"] : response;
  std::uint64_t input = total_of(u, "input_tokens", "total_input_tokens");
  std::uint64_t output = total_of(u, "output_tokens", "total_output_tokens");
  if (input == 0 && output == 0) return std::nullopt;
  // Stands in for missing details, so their counts read as 0. It must live as long as `in` and
  // `out`, which may refer to it.
  Json none = Json::object();
  const Json& in = u.is_object() && u.contains("input_token_details") ? u["input_token_details"] : none;
  const Json& out = u.is_object() && u.contains("output_token_details") ? u["output_token_details"] : none;
  // Keys are present even when their count is 0: 12 input tokens without details give inputTokens
  // 12 and six zeros.
  return SortedJson{{"cachedTokens", count_of(in, "cached_tokens")},
                    {"inputAudioTokens", count_of(in, "audio_tokens")},
                    {"inputTextTokens", count_of(in, "text_tokens")},
                    {"inputTokens", input},
                    {"outputAudioTokens", count_of(out, "audio_tokens")},
                    {"outputTextTokens", count_of(out, "text_tokens")},
                    {"outputTokens", output}};
}

void emit_ui(const App& app, const RealtimeUiEvent& event) {
  // Delivery is best effort: a lost notification must not end a talk.
  best_effort(log::get("quenza_lib"), "Delivering the realtime event " + event.type,
              [&] { app.emit(kEventName, to_json(event)); });
}

void emit_phase(const App& app, std::string_view phase, std::optional<std::string_view> text) {
  RealtimeUiEvent event{.type = "phase", .phase = std::string(phase)};
  if (text) event.text = std::string(*text);
  emit_ui(app, event);
}

void emit_transcript(const App& app, std::string_view role, std::string_view text, bool final) {
  RealtimeUiEvent event{.type = "transcript",
                        .text = std::string(text),
                        .role = std::string(role),
                        .final_transcript = final};
  emit_ui(app, event);
}

void emit_usage_from_response(const App& app, const Json& response) {
  auto record = usage_record(response);
  if (!record) return;
  // The record travels as JSON text inside the string field `data`, not as a nested object, so the
  // receiver has to parse it separately.
  RealtimeUiEvent event{.type = "usage", .data = dump_json(*record)};
  emit_ui(app, event);
}

void emit_voice_control(const App& app, std::string_view word) {
  // Any word other than "mute" gets the unmuted text, while `message` carries the word unchanged.
  // The phase is "listening" in both cases.
  RealtimeUiEvent event{.type = "voice_control",
                        .phase = "listening",
                        .text = word == "mute" ? "Muted — say “unmute” or “start talking”"
                                               : "Unmuted — listening",
                        .message = std::string(word)};
  emit_ui(app, event);
}

}  // namespace quenza::voice

#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace quenza {
class App;
}

namespace quenza::voice {

// One notification of a talk to the page, sent as `realtime-event`. Absent
// fields are left out of the JSON object.
struct RealtimeUiEvent {
  std::string type;
  std::optional<std::string> phase;
  std::optional<std::string> text;
  std::optional<std::string> role;
  std::optional<bool> final_transcript;
  std::optional<std::string> data;
  std::optional<std::string> message;
};

Json to_json(const RealtimeUiEvent& event);

// The seven-key usage record of a response (or of a usage object), or
// nullopt when both token totals are 0.
std::optional<SortedJson> usage_record(const Json& response);

// Each emits one event to every window and never fails.
void emit_ui(const App& app, const RealtimeUiEvent& event);
void emit_phase(const App& app, std::string_view phase, std::optional<std::string_view> text = std::nullopt);
void emit_transcript(const App& app, std::string_view role, std::string_view text, bool final);
void emit_usage_from_response(const App& app, const Json& response);
// The "voice_control" event of a control word ("mute" or "unmute").
void emit_voice_control(const App& app, std::string_view word);

}  // namespace quenza::voice

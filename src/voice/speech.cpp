#include "voice/speech.hpp"

namespace quenza {

// Not built yet: listed for the contract table, answered as unknown.
CommandList speech_commands() {
  return {
      {"transcribe_audio", {arg::text("audioBase64"), arg::opt_text("mimeType")}, nullptr},
      {"stop_speaking", {}, nullptr},
      {"speak_text",
       {arg::text("text"), arg::text("gender"), arg::opt_bool("fast"), arg::opt_text("engine")},
       nullptr},
  };
}

}  // namespace quenza

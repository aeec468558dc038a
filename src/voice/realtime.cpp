#include "voice/realtime.hpp"

namespace quenza {

// Not built yet: listed for the contract table, answered as unknown.
CommandList realtime_commands() {
  return {
      {"realtime_ask_knowledge", {arg::text("projectId"), arg::text("question")}, nullptr},
      {"realtime_ws_stop", {}, nullptr},
      {"realtime_ws_seed_context", {arg::record_list("turns", "RealtimeContextTurn")}, nullptr},
      {"realtime_ws_interrupt", {}, nullptr},
      {"realtime_ws_append_audio", {arg::text("audioBase64")}, nullptr},
      {"realtime_ws_start",
       {arg::opt_text("projectId"), arg::opt_text("voice"), arg::opt_uint("idleSecs"),
        arg::opt_uint("maxMins")},
       nullptr},
  };
}

}  // namespace quenza

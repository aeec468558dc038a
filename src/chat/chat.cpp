#include "chat/chat.hpp"

namespace quenza {

// Not built yet: listed for the contract table, answered as unknown.
CommandList chat_commands() {
  return {
      {"chat_with_claude",
       {arg::text("projectId"), arg::text("conversationId"), arg::text("prompt"),
        arg::opt_bool("planningMode"), arg::opt_bool("voiceMode"), arg::opt_turns("recentTurns")},
       nullptr},
  };
}

}  // namespace quenza

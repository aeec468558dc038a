#include "chat/agent.hpp"

namespace quenza {

// Not built yet: listed for the contract table, answered as unknown.
CommandList agent_commands() {
  return {
      {"run_agent_task",
       {arg::text("conversationId"), arg::opt_text("projectId"), arg::text("prompt")},
       nullptr},
  };
}

}  // namespace quenza

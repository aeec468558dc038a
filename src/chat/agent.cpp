#include "chat/agent.hpp"

#include "shell/app.hpp"

namespace quenza {

Json AgentStep::to_json() const {
  Json out = Json::object();
  out["step"] = step;
  out["message"] = message;
  out["progress"] = progress;
  out["total"] = total;
  return out;
}

Json AgentProjectEvent::to_json() const {
  Json out = Json::object();
  out["projectId"] = project_id;
  out["projectName"] = project_name;
  return out;
}

void emit_step(const App& app, const std::string& conversation_id, const std::string& step,
               std::uint32_t progress, std::uint32_t total, const std::string& message) {
  AgentStep payload{step, message, progress, total};
  app.emit("agent-step-" + conversation_id, payload.to_json());
}

// Not built yet: listed for the contract table, answered as unknown.
CommandList agent_commands() {
  return {
      {"run_agent_task",
       {arg::text("conversationId"), arg::opt_text("projectId"), arg::text("prompt")},
       nullptr},
  };
}

}  // namespace quenza

#pragma once
#include <cstdint>
#include <string>

#include "commands/registry.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

// The payload of agent-step-<conversationId>: one numbered step of long work
// on a conversation, with the line shown to the user.
struct AgentStep {
  std::string step;
  std::string message;
  std::uint32_t progress = 0;
  std::uint32_t total = 0;
  Json to_json() const;
};

// The payload of agent-project-<conversationId>: the project the work settled on.
struct AgentProjectEvent {
  std::string project_id;
  std::string project_name;
  Json to_json() const;
};

// Sends agent-step-<conversationId>; never fails.
void emit_step(const App& app, const std::string& conversation_id, const std::string& step,
               std::uint32_t progress, std::uint32_t total, const std::string& message);

// Fetches one Confluence page into the project's memory folder as
// confluence-<slug>.md and records it in knowledge_files once per project and
// file name. Leaves the index alone. Throws Error with the fetch's, the file
// system's or the pool's text; a failed insert is only logged.
Task<void> ingest_confluence_page(App& app, std::string project_id, std::string link);

// The module's commands, for the dispatcher.
CommandList agent_commands();

}  // namespace quenza

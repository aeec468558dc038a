#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Whether the prompt asks to be walked into a project (onboarding words).
bool is_onboarding_intent(std::string_view prompt);

// The name of the project a prompt is about: the first git link's slug, else
// the first Confluence link's, else up to five words after an onboarding
// phrase (as typed), else "Agent Workspace".
std::string infer_project_name(std::string_view prompt, const std::vector<std::string>& links);

// The project a run works on: the page's (refused when it belongs to another
// organisation), else one found by name, else a new one typed by the links.
// Throws Error with the pool's, the check's or add_project's text.
Task<std::string> resolve_or_create_project(App& app, std::optional<std::string> project_id, std::string name,
                                            std::vector<std::string> links);

// One staged run on a prompt, reported as events; throws Error with the text
// the run ends with.
Task<void> execute_agent_task(App& app, std::string conversation_id, std::optional<std::string> project_id,
                              std::string prompt);

// The module's commands, for the dispatcher.
CommandList agent_commands();

}  // namespace quenza

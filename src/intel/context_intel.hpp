#pragma once
#include <functional>
#include <optional>
#include <string>

#include "util/runtime.hpp"
#include "util/json.hpp"
#include "commands/registry.hpp"
#include "workspace/hooks.hpp"

namespace quenza {

class App;

// Hands an answered exchange to context intelligence. Fails with
// "Sign in to use Context Intelligence" when no organisation is active.
Task<IngestOutcome> ingest_chat_summary(App& app, std::string project_id,
                                        std::string conversation_id, std::string user_text,
                                        std::string assistant_text);

// Ingests one file of the project's memory folder (name relative to it).
Task<IngestOutcome> ingest_memory_file(App& app, std::string project_id, std::string file_name);

// The module's commands, for the dispatcher.
CommandList context_intel_commands();

}  // namespace quenza

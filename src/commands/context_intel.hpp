#pragma once
#include <functional>
#include <optional>
#include <string>

#include "shell/runtime.hpp"
#include "util/json.hpp"

namespace quenza {

class App;

// What callers outside context intelligence read of one ingest.
struct IngestOutcome {
  std::string decision;
  std::string message;
  double score = 0;
  std::string title;                        // the knowledge item's title
  std::optional<std::string> context_name;  // the topic's name, when there is one
};

using IngestChatSummaryFn = std::function<Task<IngestOutcome>(
    App&, std::string project_id, std::string conversation_id, std::string user_text,
    std::string assistant_text)>;
using IngestMemoryFileFn =
    std::function<Task<IngestOutcome>(App&, std::string project_id, std::string file_name)>;

// Hands an answered exchange to context intelligence. Fails with
// "Sign in to use Context Intelligence" when no organisation is active.
Task<IngestOutcome> ingest_chat_summary(App& app, std::string project_id,
                                        std::string conversation_id, std::string user_text,
                                        std::string assistant_text);

// Ingests one file of the project's memory folder (name relative to it).
Task<IngestOutcome> ingest_memory_file(App& app, std::string project_id, std::string file_name);

// Installs the implementations (context intelligence itself, or test fakes);
// an empty function restores the built-in one.
void set_ingest_chat_summary(IngestChatSummaryFn fn);
void set_ingest_memory_file(IngestMemoryFileFn fn);

}  // namespace quenza

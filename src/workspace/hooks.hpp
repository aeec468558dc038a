#pragma once
#include <optional>
#include <string>

#include "util/runtime.hpp"
#include "util/hook.hpp"

namespace quenza {

class App;

// What the workspace and the import read of one context-intelligence ingest.
struct IngestNotice {
  std::string decision;
  std::string message;
  double score = 0;
  std::string title;                        // the knowledge item's title
  std::optional<std::string> context_name;  // the topic's name, when there is one
};

// Calls of the workspace records into higher subsystems.
struct WorkspaceHooks {
  // Context intelligence: an answered exchange (project, conversation, user
  // text, assistant text).
  Hook<Task<IngestNotice>(App&, std::string, std::string, std::string, std::string)>
      ingest_chat_summary;
  // The knowledge repository: the project's folder in the organisation's
  // clone, relative to it.
  Hook<Task<std::string>(App&, std::string)> ensure_project_kb_folder;
};

}  // namespace quenza

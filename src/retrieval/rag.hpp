#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "util/runtime.hpp"
#include "util/json.hpp"
#include "commands/registry.hpp"

namespace quenza {

class App;

// Per project: the recently imported file names, newest first, at most 20.
struct RecentImportsState {
  struct Entry {
    std::string name;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mutex;
  std::map<std::string, std::vector<Entry>> by_project;
};

}  // namespace quenza

namespace quenza {

// Puts the names at the front of the project's recent-imports list (file-name
// component only, each once, at most 20 kept). Does nothing for an empty list
// or when the state is not registered.
void record_recent_imports(App& app, const std::string& project_id,
                           const std::vector<std::string>& names);

// Rebuilds the project's retrieval index and empties its answer cache; the
// result is the index status record. Until retrieval is built the default
// does nothing and returns a status without chunks.
Task<Json> reindex_project_rag(App& app, std::string project_id);

// The module's commands, for the dispatcher.
CommandList rag_commands();

}  // namespace quenza

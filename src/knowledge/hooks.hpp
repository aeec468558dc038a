#pragma once
#include <string>
#include <vector>

#include "util/runtime.hpp"
#include "util/hook.hpp"
#include "util/json.hpp"
#include "workspace/hooks.hpp"

namespace quenza {

class App;

// Calls of the knowledge import into higher subsystems, after files landed
// in a project's memory folder.
struct KnowledgeHooks {
  // Retrieval: the imported names, for follow-up questions about them.
  Hook<void(App&, const std::string& project_id, const std::vector<std::string>& names)>
      record_recent_imports;
  // Retrieval: rebuild the project's index (the result is its status record).
  Hook<Task<Json>(App&, std::string project_id)> reindex_project;
  // Context intelligence: one written file of the memory folder.
  Hook<Task<IngestNotice>(App&, std::string project_id, std::string file_name)>
      ingest_memory_file;
};

// Hands the files just written to the memory folder (names relative to it)
// to context intelligence one after another; a failing file is logged at
// warn level and left out. Empty when context intelligence is not there.
Task<std::vector<IngestNotice>> ingest_imported_files(App& app, std::string project_id,
                                                     std::vector<std::string> names);

}  // namespace quenza

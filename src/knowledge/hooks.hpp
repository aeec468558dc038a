#pragma once
#include <functional>
#include <string>
#include <vector>

#include "util/expected.hpp"
#include "util/runtime.hpp"
#include "util/hook.hpp"
#include "util/json.hpp"
#include "workspace/hooks.hpp"

namespace quenza {

class App;

// Context intelligence's ingest of written files. The form for many files
// is used when installed; installing the one-file form alone drops it, so
// that a replaced ingest is the one every caller reaches.
class MemoryFileIngestHook {
 public:
  using OneSignature = Task<IngestNotice>(App&, std::string project_id, std::string file_name);
  using ManySignature = Task<std::vector<Expected<IngestNotice>>>(App&, std::string project_id,
                                                                 std::vector<std::string> names);

  void install(std::function<OneSignature> one) { install(std::move(one), nullptr); }
  void install(std::function<OneSignature> one, std::function<ManySignature> many) {
    m_many.install(std::move(many));
    m_one.install(std::move(one));
  }
  std::function<OneSignature> get() const { return m_one.get(); }
  std::function<ManySignature> get_many() const { return m_many.get(); }

 private:
  Hook<OneSignature> m_one;
  Hook<ManySignature> m_many;
};

// Calls of the knowledge import into higher subsystems, after files landed
// in a project's memory folder.
struct KnowledgeHooks {
  // Retrieval: the imported names, for follow-up questions about them.
  Hook<void(App&, const std::string& project_id, const std::vector<std::string>& names)>
      record_recent_imports;
  // Retrieval: rebuild the project's index (the result is its status record).
  Hook<Task<Json>(App&, std::string project_id)> reindex_project;
  // Context intelligence: one written file of the memory folder, and
  // optionally all the written files of one import at once.
  MemoryFileIngestHook ingest_memory_file;
};

// Hands the files just written to the memory folder (names relative to it)
// to context intelligence, in order; a failing file is logged at warn level
// and left out. Empty when context intelligence is not there.
Task<std::vector<IngestNotice>> ingest_imported_files(App& app, std::string project_id,
                                                     std::vector<std::string> names);

}  // namespace quenza

#include "app/hooks.hpp"

#include "chat/services.hpp"
#include "intel/context_intel.hpp"
#include "kb/kb.hpp"
#include "knowledge/hooks.hpp"
#include "retrieval/rag.hpp"
#include "shell/app.hpp"
#include "workspace/hooks.hpp"

namespace quenza {

void install_hooks(App& app) {
  auto& workspace = app.hooks<WorkspaceHooks>();
  workspace.ingest_chat_summary.install(hand_off_chat_summary);
  workspace.ensure_project_kb_folder.install(ensure_project_kb_folder);

  auto& knowledge = app.hooks<KnowledgeHooks>();
  knowledge.record_recent_imports.install(record_recent_imports);
  knowledge.reindex_project.install(reindex_project_rag);
  knowledge.ingest_memory_file.install(ingest_memory_file_notice);

  set_build_living_context_pack(app, intel::build_living_context_pack);
  set_record_citation_usage(app, intel::record_citation_usage);
}

}  // namespace quenza

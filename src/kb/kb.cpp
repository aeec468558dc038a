#include "kb/kb.hpp"

#include "util/error.hpp"

namespace quenza {

Task<std::string> ensure_project_kb_folder(App&, std::string) {
  throw Error("Company knowledge repository is not available in this build");
  co_return std::string();
}

// Not built yet: listed for the contract table, answered as unknown.
CommandList kb_commands() {
  return {
      {"get_kb_reuse_status", {arg::text("projectId")}, nullptr},
      {"import_kb_to_memory", {arg::text("projectId")}, nullptr},
      {"publish_note_to_kb",
       {arg::text("projectId"), arg::text("title"), arg::text("noteType"), arg::text("content")},
       nullptr},
      {"publish_memory_to_kb", {arg::text("projectId")}, nullptr},
      {"delete_kb_files", {arg::text_list("relativePaths")}, nullptr},
      {"read_kb_file", {arg::text("relativePath")}, nullptr},
      {"list_kb_files", {arg::opt_text("folderPrefix")}, nullptr},
      {"get_kb_sync_status", {}, nullptr},
      {"clear_knowledge_repo", {}, nullptr},
      {"sync_knowledge_repo", {}, nullptr},
      {"ensure_company_kb_workspace", {}, nullptr},
      {"initialize_knowledge_base", {}, nullptr},
  };
}

}  // namespace quenza

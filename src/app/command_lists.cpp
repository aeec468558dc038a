// Every module's commands, joined into the dispatcher's table at start-up.
#include "app/command_lists.hpp"

#include "analysis/analysis.hpp"
#include "analysis/feed.hpp"
#include "chat/agent.hpp"
#include "chat/chat.hpp"
#include "intel/collab_sync.hpp"
#include "intel/context_intel.hpp"
#include "journal/journal.hpp"
#include "kb/kb.hpp"
#include "knowledge/knowledge.hpp"
#include "providers/models.hpp"
#include "providers/provider_usage.hpp"
#include "retrieval/qa_cache.hpp"
#include "retrieval/rag.hpp"
#include "sources/web_search.hpp"
#include "trading/market_data.hpp"
#include "trading/playbook.hpp"
#include "trading/strategy.hpp"
#include "voice/realtime/realtime.hpp"
#include "voice/speech.hpp"
#include "workspace/conversations.hpp"
#include "workspace/messages.hpp"
#include "workspace/projects.hpp"
#include "workspace/settings.hpp"

namespace quenza {

// The calls in the braces are evaluated from top to bottom, so the order written here is the order
// in which the lists reach install_commands. A module's commands join the dispatcher only through
// a line in this list; a new module needs its own entry. Each call builds the vector anew.
std::vector<CommandList> all_command_lists() {
  return {
      settings_commands(),
      active_org_commands(),
      project_commands(),
      conversation_commands(),
      message_commands(),
      model_commands(),
      provider_usage_commands(),
      knowledge_record_commands(),
      knowledge_import_commands(),
      knowledge_duplicate_commands(),
      knowledge_upload_commands(),
      rag_commands(),
      qa_cache_commands(),
      web_search_commands(),
      chat_commands(),
      agent_commands(),
      analysis_commands(),
      feed_commands(),
      kb_commands(),
      context_intel_commands(),
      collab_sync_commands(),
      realtime_commands(),
      speech_commands(),
      journal_commands(),
      strategy_commands(),
      playbook_commands(),
      market_data_commands(),
  };
}

// Has to run before the command table is printed or a command is dispatched. Two paths call it,
// and a process takes just one of them: the option that prints the table returns before
// start_application, which makes the other call ahead of starting the plug-ins and the server.
void install_all_commands() { install_commands(all_command_lists()); }

}  // namespace quenza

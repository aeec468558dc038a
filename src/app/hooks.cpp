#include "app/hooks.hpp"

#include "chat/services.hpp"
#include "intel/context_intel.hpp"
#include "journal/prompts.hpp"
#include "kb/kb.hpp"
#include "knowledge/hooks.hpp"
#include "retrieval/hooks.hpp"
#include "retrieval/rag.hpp"
#include "shell/app.hpp"
#include "sources/web_search.hpp"
#include "trading/market_data.hpp"
#include "trading/playbook.hpp"
#include "trading/strategy.hpp"
#include "sources/code_map.hpp"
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

  app.hooks<RetrievalHooks>().is_symbol_boundary_line.install(is_symbol_boundary_line);

  set_build_living_context_pack(app, intel::build_living_context_pack);
  set_record_citation_usage(app, intel::record_citation_usage);

  auto& sources_hooks = app.hooks<SourceServices>();
  sources_hooks.load_recent_turns.install(load_recent_turns);
  sources_hooks.web_search_enabled.install(web_search_enabled);

  auto& journal_hooks = app.hooks<JournalServices>();
  journal_hooks.is_journal_review_prompt.install(journal::is_journal_review_prompt);
  journal_hooks.journal_prompt_digest.install(journal::journal_prompt_digest);
  journal_hooks.scorecard_prompt_block.install(journal::scorecard_prompt_block);
  journal_hooks.similar_journal_prompt_block.install(journal::similar_journal_prompt_block);

  auto& trading_hooks = app.hooks<TradingServices>();
  trading_hooks.is_trading_coach_prompt.install(trading::is_trading_coach_prompt);
  trading_hooks.is_playbook_assist_prompt.install(trading::is_playbook_assist_prompt);
  trading_hooks.wants_live_market_context.install(trading::wants_live_market_context);
  trading_hooks.wants_fundamentals_or_news.install(trading::wants_fundamentals_or_news);
  trading_hooks.detect_market_symbols.install(trading::detect_market_symbols);
  trading_hooks.active_strategy_prompt_block.install(trading::active_strategy_prompt_block);
  trading_hooks.live_market_prompt_block.install(trading::live_market_prompt_block);
  trading_hooks.playbook_prompt_block.install(trading::playbook_prompt_block);
}

}  // namespace quenza

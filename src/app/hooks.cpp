#include "app/hooks.hpp"

#include "chat/services.hpp"
#include "intel/context_intel.hpp"
#include "journal/prompts.hpp"
#include "kb/import.hpp"
#include "kb/kb.hpp"
#include "analysis/feed.hpp"
#include "analysis/pipeline.hpp"
#include "knowledge/hooks.hpp"
#include "retrieval/hooks.hpp"
#include "retrieval/rag.hpp"
#include "shell/app.hpp"
#include "analysis/confluence.hpp"
#include "sources/deep_dive.hpp"
#include "sources/web_search.hpp"
#include "trading/market_data.hpp"
#include "trading/playbook.hpp"
#include "trading/strategy.hpp"
#include "sources/code_map.hpp"
#include "workspace/hooks.hpp"

namespace quenza {

namespace {

// The chat turn speaks in retrieval's hits and its own records; the sources
// subsystem in citations and its own results.
bool dive_for_hits(std::string_view question, const std::vector<RagChunkHit>& hits) {
  std::vector<RagCitation> citations;
  citations.reserve(hits.size());
  for (const RagChunkHit& hit : hits)
    citations.push_back(RagCitation{hit.source, hit.source_path, hit.heading, hit.score});
  return sources::should_deep_dive(question, citations);
}

Task<DeepDiveOutcome> enrich_turn_knowledge(App& app, std::string project_id, std::string question,
                                            std::string knowledge, std::vector<RagCitation> citations,
                                            bool planning) {
  auto step = sources::enrich_context_with_deep_dive_budgeted(app, std::move(project_id), std::move(question),
                                                              std::move(knowledge), std::move(citations), planning);
  sources::DiveEnrichment enriched = co_await std::move(step);
  DeepDiveOutcome outcome;
  outcome.text = std::move(enriched.text);
  outcome.dove = enriched.dived;
  outcome.rounds = enriched.rounds;
  outcome.tree_found = enriched.tree_found;
  co_return outcome;
}

Task<WebSearchResult> search_web_for_turn(App& app, std::string query) {
  auto step = sources::run_tavily_search(app, std::move(query));
  sources::WebSearchResult found = co_await std::move(step);
  WebSearchResult result;
  result.formatted = std::move(found.formatted);
  for (sources::WebSearchHit& hit : found.hits) {
    WebSearchHit kept;
    kept.title = std::move(hit.title);
    kept.url = std::move(hit.url);
    result.hits.push_back(std::move(kept));
  }
  co_return result;
}

// The agent shows only the message of a repository import or publish.
Task<std::string> import_shared_docs_for_agent(App& app, std::string project_id) {
  auto step = import_kb_docs_to_project(app, std::move(project_id));
  KbPublishResult result = co_await std::move(step);
  co_return std::move(result.message);
}

Task<std::optional<std::string>> auto_publish_for_agent(App& app, std::string project_id) {
  auto step = try_auto_publish(app, std::move(project_id));
  std::optional<KbPublishResult> result = co_await std::move(step);
  if (!result) co_return std::nullopt;
  co_return std::move(result->message);
}

// The agent hands a fed link over and passes the feed's result on as JSON.
Task<std::optional<Json>> feed_for_agent(App& app, std::string conversation_id, std::string link,
                                         std::optional<std::string> project_id) {
  auto step = feed::run_feed_pipeline(app, std::move(conversation_id), std::move(link), std::move(project_id));
  std::optional<feed::FeedResult> result = co_await std::move(step);
  if (!result) co_return std::nullopt;
  co_return result->to_json();
}

}  // namespace

void install_hooks(App& app) {
  auto& workspace = app.hooks<WorkspaceHooks>();
  workspace.ingest_chat_summary.install(hand_off_chat_summary);
  workspace.ensure_project_kb_folder.install(ensure_project_kb_folder);

  auto& knowledge = app.hooks<KnowledgeHooks>();
  knowledge.record_recent_imports.install(record_recent_imports);
  knowledge.reindex_project.install(reindex_project_rag);
  knowledge.ingest_memory_file.install(ingest_memory_file_notice, ingest_memory_files_notice);

  app.hooks<RetrievalHooks>().is_symbol_boundary_line.install(is_symbol_boundary_line);

  set_build_living_context_pack(app, intel::build_living_context_pack);
  set_record_citation_usage(app, intel::record_citation_usage);

  auto& sources_hooks = app.hooks<SourceServices>();
  sources_hooks.load_recent_turns.install(load_recent_turns);
  sources_hooks.web_search_enabled.install(web_search_enabled);
  sources_hooks.should_run_web_search.install(sources::should_run_web_search);
  sources_hooks.is_short_web_affirmative.install(sources::is_short_web_affirmative);
  sources_hooks.assistant_offered_web_search.install(sources::assistant_offered_web_search);
  sources_hooks.is_asking_about_web_access.install(sources::is_asking_about_web_access);
  sources_hooks.extract_search_query.install(sources::extract_search_query);
  sources_hooks.run_tavily_search.install(search_web_for_turn);
  sources_hooks.should_deep_dive.install(dive_for_hits);
  sources_hooks.enrich_context_with_deep_dive_budgeted.install(enrich_turn_knowledge);
  auto& feed_hooks = app.hooks<FeedServices>();
  feed_hooks.fetch_confluence_content.install(fetch_confluence_content);
  feed_hooks.execute_project_analysis.install(analysis::execute_project_analysis);
  feed_hooks.is_feed_intent.install(feed::is_feed_intent);
  feed_hooks.run_feed_pipeline.install(feed_for_agent);

  auto& shared_kb = app.hooks<SharedKbServices>();
  shared_kb.has_shared_kb_docs.install(has_shared_kb_docs);
  shared_kb.import_kb_docs_to_project.install(import_shared_docs_for_agent);
  shared_kb.try_auto_publish.install(auto_publish_for_agent);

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
  trading_hooks.new_turn_quotes.install([] { return std::make_shared<TurnQuotes>(); });
  trading_hooks.live_market_prompt_block.install(
      [](App& app, std::shared_ptr<TurnQuotes> quotes, std::string question) {
        return trading::live_market_prompt_block(app, std::move(question), std::move(quotes));
      });
  trading_hooks.playbook_prompt_block.install(
      [](App& app, std::shared_ptr<TurnQuotes> quotes, std::string project_id, std::string question) {
        return trading::playbook_prompt_block(app, std::move(project_id), std::move(question), std::move(quotes));
      });
}

}  // namespace quenza

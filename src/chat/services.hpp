#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "retrieval/ranking.hpp"
#include "util/hook.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

// Calls of the chat turn into context intelligence, installed by it at
// start-up. Without them a turn has no living pack and records no citation
// use.
struct ChatServices {
  Hook<Task<std::string>(App&, std::string, std::size_t)> build_living_context_pack;
  Hook<Task<void>(App&, std::string, std::vector<RagCitation>)> record_citation_usage;
};

// The organisation's knowledge topics that match the question, as Markdown
// within `limit` characters; the empty text when none matched, no
// organisation is active or nothing is installed. Never fails.
Task<std::string> build_living_context_pack(App& app, std::string question, std::size_t limit);

// Strengthens the topic links of the cited knowledge; nothing when not
// installed. Never fails.
Task<void> record_citation_usage(App& app, std::string project_id, std::vector<RagCitation> citations);

void set_build_living_context_pack(App& app,
                                   std::function<Task<std::string>(App&, std::string, std::size_t)> fn);
void set_record_citation_usage(App& app,
                               std::function<Task<void>(App&, std::string, std::vector<RagCitation>)> fn);

// ---- live context sources ---------------------------------------------------
//
// The chat turn sits below the live context sources, the practice journal,
// the trading coach and the knowledge feed: each installs its functions at
// start-up. Until then the wrappers below answer as if nothing were there:
// no dive, no web search, no stored history, no journal or trading blocks.

// (role, content), oldest first.
using HistoryTurn = std::pair<std::string, std::string>;

struct DeepDiveOutcome {
  std::string text;  // replaces the knowledge text
  bool dove = false;
  std::uint32_t rounds = 0;
  // A local source tree was there, whether or not the dive found a file.
  bool tree_found = false;
};

struct WebSearchHit {
  std::string title;
  std::string url;
};

struct WebSearchResult {
  std::string formatted;  // the Markdown block of results
  std::vector<WebSearchHit> hits;
};

struct SourceServices {
  Hook<bool(std::string_view question, const std::vector<RagChunkHit>& hits)> should_deep_dive;
  Hook<Task<DeepDiveOutcome>(App&, std::string project_id, std::string question, std::string knowledge,
                             std::vector<RagCitation> citations, bool planning)>
      enrich_context_with_deep_dive_budgeted;
  Hook<Task<std::vector<HistoryTurn>>(App&, std::string conversation_id, std::int64_t limit)> load_recent_turns;
  Hook<Task<bool>(App&)> web_search_enabled;
  Hook<bool(std::string_view question, const std::vector<std::string>& assistant_texts)> should_run_web_search;
  Hook<bool(std::string_view text)> is_short_web_affirmative;
  Hook<bool(std::string_view text)> assistant_offered_web_search;
  Hook<bool(std::string_view text)> is_asking_about_web_access;
  Hook<std::string(std::string_view question, const std::vector<std::string>& user_texts)> extract_search_query;
  // Throws Error with the reason.
  Hook<Task<WebSearchResult>(App&, std::string query)> run_tavily_search;
};

// The calls through these hooks live in `services`, apart from the
// installed functions' own names.
namespace services {

bool should_deep_dive(App& app, std::string_view question, const std::vector<RagChunkHit>& hits);
// Without a dive installed: the knowledge text unchanged, no dive, 0 rounds.
Task<DeepDiveOutcome> enrich_context_with_deep_dive_budgeted(App& app, std::string project_id, std::string question,
                                                            std::string knowledge,
                                                            std::vector<RagCitation> citations, bool planning);
// The conversation's newest `limit` stored messages, oldest first; empty on
// any failure.
Task<std::vector<HistoryTurn>> load_recent_turns(App& app, std::string conversation_id, std::int64_t limit);
// False when nothing is installed or the settings cannot be read.
Task<bool> web_search_enabled(App& app);
bool should_run_web_search(App& app, std::string_view question, const std::vector<std::string>& assistant_texts);
bool is_short_web_affirmative(App& app, std::string_view text);
bool assistant_offered_web_search(App& app, std::string_view text);
bool is_asking_about_web_access(App& app, std::string_view text);
// Without a search installed: the trimmed question.
std::string extract_search_query(App& app, std::string_view question, const std::vector<std::string>& user_texts);
// Throws Error with the reason.
Task<WebSearchResult> run_tavily_search(App& app, std::string query);

}  // namespace services

// ---- practice journal and trading coach -------------------------------------

// An optional Markdown block that starts with two line feeds and its heading.
using PromptBlock = std::optional<std::string>;

struct JournalServices {
  Hook<bool(std::string_view question)> is_journal_review_prompt;
  Hook<Task<PromptBlock>(App&, std::string project_id)> journal_prompt_digest;
  Hook<Task<PromptBlock>(App&, std::string project_id)> scorecard_prompt_block;
  Hook<Task<PromptBlock>(App&, std::string project_id, std::string question)> similar_journal_prompt_block;
};

namespace services {

bool is_journal_review_prompt(App& app, std::string_view question);
Task<PromptBlock> journal_prompt_digest(App& app, std::string project_id);
Task<PromptBlock> scorecard_prompt_block(App& app, std::string project_id);
Task<PromptBlock> similar_journal_prompt_block(App& app, std::string project_id, std::string question);

}  // namespace services

// The quotes one turn's trading blocks share (the trading coach defines it),
// so a turn asks for each symbol once.
class TurnQuotes;

struct TradingServices {
  Hook<bool(std::string_view question)> is_trading_coach_prompt;
  Hook<bool(std::string_view question)> is_playbook_assist_prompt;
  Hook<bool(std::string_view question)> wants_live_market_context;
  Hook<bool(std::string_view question)> wants_fundamentals_or_news;
  Hook<std::vector<std::string>(std::string_view question)> detect_market_symbols;
  Hook<Task<PromptBlock>(App&, std::string project_id)> active_strategy_prompt_block;
  Hook<std::shared_ptr<TurnQuotes>()> new_turn_quotes;
  Hook<Task<PromptBlock>(App&, std::shared_ptr<TurnQuotes>, std::string question)> live_market_prompt_block;
  Hook<Task<PromptBlock>(App&, std::shared_ptr<TurnQuotes>, std::string project_id, std::string question)>
      playbook_prompt_block;
};

namespace services {

bool is_trading_coach_prompt(App& app, std::string_view question);
bool is_playbook_assist_prompt(App& app, std::string_view question);
bool wants_live_market_context(App& app, std::string_view question);
bool wants_fundamentals_or_news(App& app, std::string_view question);
std::vector<std::string> detect_market_symbols(App& app, std::string_view question);
Task<PromptBlock> active_strategy_prompt_block(App& app, std::string project_id);
// A new turn's shared quotes; nullptr until the trading coach is installed.
std::shared_ptr<TurnQuotes> new_turn_quotes(App& app);
Task<PromptBlock> live_market_prompt_block(App& app, std::shared_ptr<TurnQuotes> quotes, std::string question);
Task<PromptBlock> playbook_prompt_block(App& app, std::shared_ptr<TurnQuotes> quotes, std::string project_id,
                                        std::string question);

}  // namespace services

// ---- knowledge feed ---------------------------------------------------------

struct FeedServices {
  // The page's text; throws Error with the reason.
  Hook<Task<std::string>(App&, std::string link)> fetch_confluence_content;
  // Whether a prompt asks to feed its git or Confluence link.
  Hook<bool(std::string_view prompt)> is_feed_intent;
  // Feeds the link; the finished feed's result (a JSON object with its
  // "message"), or nothing while the user is asked to confirm the knowledge
  // scope. Throws Error with the reason.
  Hook<Task<std::optional<Json>>(App&, std::string conversation_id, std::string link,
                                 std::optional<std::string> project_id)>
      run_feed_pipeline;
  // The whole repository analysis of the project, awaited to its end;
  // throws Error with the failing step's text.
  Hook<Task<void>(App&, std::string project_id)> execute_project_analysis;
};

// Calls into the shared knowledge repository.
struct SharedKbServices {
  Hook<Task<bool>(App&, std::string project_id)> has_shared_kb_docs;
  // The import's message; throws Error with the reason.
  Hook<Task<std::string>(App&, std::string project_id)> import_kb_docs_to_project;
  // The publish's message; nothing without a configured repository.
  Hook<Task<std::optional<std::string>>(App&, std::string project_id)> try_auto_publish;
};

namespace services {

// Throws Error("Confluence fetch is not available in this build") until the
// fetcher is installed.
Task<std::string> fetch_confluence_content(App& app, std::string link);
// False until the feed is installed.
bool is_feed_intent(App& app, std::string_view prompt);
// Throws Error("Knowledge feed is not available in this build") until the
// feed is installed.
Task<std::optional<Json>> run_feed_pipeline(App& app, std::string conversation_id, std::string link,
                                            std::optional<std::string> project_id);
// Throws Error("Repository analysis is not available in this build") until
// the analysis is installed.
Task<void> execute_project_analysis(App& app, std::string project_id);
// False until the repository is installed.
Task<bool> has_shared_kb_docs(App& app, std::string project_id);
// Throws Error("Knowledge repository import is not available in this build")
// until the repository is installed.
Task<std::string> import_kb_docs_to_project(App& app, std::string project_id);
// Nothing until the repository is installed.
Task<std::optional<std::string>> try_auto_publish(App& app, std::string project_id);

}  // namespace services

}  // namespace quenza

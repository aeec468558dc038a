/*
 * Forwards the chat turn's calls to functions that other parts of the program install as hooks on
 * the App, so the turn can run while some of them are absent. A wrapper looks its hook up on each
 * call and, when it is empty, either answers with a neutral value or throws an Error naming what
 * is not available. Plain questions about a text go through `call_or` and optional prompt blocks
 * through `block_or_none`; the other coroutines do the same lookup themselves. They differ in what
 * happens when an installed function fails: some turn the exception into the neutral answer,
 * others let it reach the caller. Coroutines take their strings and lists by value because a
 * reference could dangle while they are suspended; only the App is held by reference and must
 * outlive the task.
 */
#include "chat/services.hpp"

#include <exception>

#include "shell/app.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

// The installed function's answer, or `fallback` when nothing is installed.
template <class Hooks, class R, class... A, class... P>
R call_or(App& app, Hook<R(A...)> Hooks::*member, R fallback, P&&... args) {
  // R is deduced from the hook and from `fallback` alike, so a caller must pass a fallback of
  // exactly the hook's return type: a `std::string`, say, not a view or a literal.
  auto fn = (app.hooks<Hooks>().*member).get();
  if (!fn) return fallback;
  // Nothing is caught here: an exception from an installed function reaches the caller, and
  // `fallback` covers only the empty hook.
  return fn(std::forward<P>(args)...);
}

// An optional prompt block: none when nothing is installed or the block's
// own code fails, so a block never costs the turn.
template <class Hooks, class... A>
Task<PromptBlock> block_or_none(App& app, Hook<Task<PromptBlock>(App&, A...)> Hooks::*member, A... args) {
  // The local lives in the coroutine's frame, so the value that was tested is the one called, and
  // it stays until the awaited block is done.
  auto fn = (app.hooks<Hooks>().*member).get();
  if (!fn) co_return std::nullopt;
  try {
    // The await has to stand inside the try: handing the inner task on unawaited would let its
    // failure surface after the catch was left.
    co_return co_await fn(app, std::move(args)...);
  } catch (const std::exception&) {
    // A failed block looks the same to the caller as one that had nothing to say.
    co_return std::nullopt;
  }
}

}  // namespace

// ---- context intelligence ---------------------------------------------------

Task<std::string> build_living_context_pack(App& app, std::string question, std::size_t limit) {
  auto fn = app.hooks<ChatServices>().build_living_context_pack.get();
  if (!fn) co_return std::string();
  try {
    co_return co_await fn(app, std::move(question), limit);
  } catch (const std::exception&) {
    // The pack is an extra to the prompt, so a failure gives the same empty text as no match.
    co_return std::string();
  }
}

Task<void> record_citation_usage(App& app, std::string project_id, std::vector<RagCitation> citations) {
  auto fn = app.hooks<ChatServices>().record_citation_usage.get();
  if (!fn) co_return;
  try {
    co_await fn(app, std::move(project_id), std::move(citations));
  } catch (const std::exception&) {
    // The answer was saved; learning from it is best effort.
  }
}

void set_build_living_context_pack(App& app,
                                   std::function<Task<std::string>(App&, std::string, std::size_t)> fn) {
  // A lookup made before this install gets the empty text, so it belongs in start-up, ahead of the
  // first turn.
  app.hooks<ChatServices>().build_living_context_pack.install(std::move(fn));
}

void set_record_citation_usage(App& app,
                               std::function<Task<void>(App&, std::string, std::vector<RagCitation>)> fn) {
  app.hooks<ChatServices>().record_citation_usage.install(std::move(fn));
}

namespace services {

// ---- live context sources ---------------------------------------------------

bool should_deep_dive(App& app, std::string_view question, const std::vector<RagChunkHit>& hits) {
  return call_or(app, &SourceServices::should_deep_dive, false, question, hits);
}

// Failures of an installed dive are not caught, unlike those of the prompt blocks. The knowledge
// text has been moved into the call by then, so a caller that wants to go on without the dive must
// keep its own copy.
Task<DeepDiveOutcome> enrich_context_with_deep_dive_budgeted(App& app, std::string project_id, std::string question,
                                                            std::string knowledge,
                                                            std::vector<RagCitation> citations, bool planning) {
  auto fn = app.hooks<SourceServices>().enrich_context_with_deep_dive_budgeted.get();
  if (!fn) {
    // The other fields keep their defaults, so the caller reads no dive, 0 rounds and no source
    // tree; `citations` is not used on this path.
    DeepDiveOutcome unchanged;
    unchanged.text = std::move(knowledge);
    co_return unchanged;
  }
  co_return co_await fn(app, std::move(project_id), std::move(question), std::move(knowledge), std::move(citations),
                        planning);
}

Task<std::vector<HistoryTurn>> load_recent_turns(App& app, std::string conversation_id, std::int64_t limit) {
  auto fn = app.hooks<SourceServices>().load_recent_turns.get();
  if (!fn) co_return std::vector<HistoryTurn>{};
  try {
    co_return co_await fn(app, std::move(conversation_id), limit);
  } catch (const std::exception&) {
    // An empty list therefore does not prove that the conversation is new: the read may have
    // failed.
    co_return std::vector<HistoryTurn>{};
  }
}

Task<bool> web_search_enabled(App& app) {
  auto fn = app.hooks<SourceServices>().web_search_enabled.get();
  if (!fn) co_return false;
  try {
    co_return co_await fn(app);
  } catch (const std::exception&) {
    // A setting that cannot be read counts as switched off, so no search runs on a guess.
    co_return false;
  }
}

bool should_run_web_search(App& app, std::string_view question, const std::vector<std::string>& assistant_texts) {
  return call_or(app, &SourceServices::should_run_web_search, false, question, assistant_texts);
}

bool is_short_web_affirmative(App& app, std::string_view text) {
  return call_or(app, &SourceServices::is_short_web_affirmative, false, text);
}

bool assistant_offered_web_search(App& app, std::string_view text) {
  return call_or(app, &SourceServices::assistant_offered_web_search, false, text);
}

bool is_asking_about_web_access(App& app, std::string_view text) {
  return call_or(app, &SourceServices::is_asking_about_web_access, false, text);
}

std::string extract_search_query(App& app, std::string_view question, const std::vector<std::string>& user_texts) {
  // The fallback is built before the hook is looked up, so the trim runs on every call. With
  // nothing installed, "  rust traits " gives "rust traits" and `user_texts` is ignored.
  return call_or(app, &SourceServices::extract_search_query, std::string(text::trim(question)), question,
                 user_texts);
}

Task<WebSearchResult> run_tavily_search(App& app, std::string query) {
  auto fn = app.hooks<SourceServices>().run_tavily_search.get();
  // An error rather than an empty result, so that a search that could not run is not taken for one
  // without hits.
  if (!fn) throw Error("Web search is not available in this build");
  co_return co_await fn(app, std::move(query));
}

// ---- practice journal -------------------------------------------------------

bool is_journal_review_prompt(App& app, std::string_view question) {
  return call_or(app, &JournalServices::is_journal_review_prompt, false, question);
}

Task<PromptBlock> journal_prompt_digest(App& app, std::string project_id) {
  // This wrapper is no coroutine: it returns the task and its own parameters end with it. Moving
  // the id into the by-value arguments of `block_or_none` keeps it alive until the task has run.
  return block_or_none(app, &JournalServices::journal_prompt_digest, std::move(project_id));
}

Task<PromptBlock> scorecard_prompt_block(App& app, std::string project_id) {
  return block_or_none(app, &JournalServices::scorecard_prompt_block, std::move(project_id));
}

Task<PromptBlock> similar_journal_prompt_block(App& app, std::string project_id, std::string question) {
  return block_or_none(app, &JournalServices::similar_journal_prompt_block, std::move(project_id),
                       std::move(question));
}

// ---- trading coach ----------------------------------------------------------

bool is_trading_coach_prompt(App& app, std::string_view question) {
  return call_or(app, &TradingServices::is_trading_coach_prompt, false, question);
}

bool is_playbook_assist_prompt(App& app, std::string_view question) {
  return call_or(app, &TradingServices::is_playbook_assist_prompt, false, question);
}

bool wants_live_market_context(App& app, std::string_view question) {
  return call_or(app, &TradingServices::wants_live_market_context, false, question);
}

bool wants_fundamentals_or_news(App& app, std::string_view question) {
  return call_or(app, &TradingServices::wants_fundamentals_or_news, false, question);
}

std::vector<std::string> detect_market_symbols(App& app, std::string_view question) {
  return call_or(app, &TradingServices::detect_market_symbols, std::vector<std::string>{}, question);
}

Task<PromptBlock> active_strategy_prompt_block(App& app, std::string project_id) {
  return block_or_none(app, &TradingServices::active_strategy_prompt_block, std::move(project_id));
}

std::shared_ptr<TurnQuotes> new_turn_quotes(App& app) {
  // The null pointer is typed because R must match the hook's return type. Pass the one result to
  // both `live_market_prompt_block` and `playbook_prompt_block` of a turn, since a second call
  // would give up the sharing.
  return call_or(app, &TradingServices::new_turn_quotes, std::shared_ptr<TurnQuotes>());
}

Task<PromptBlock> live_market_prompt_block(App& app, std::shared_ptr<TurnQuotes> quotes, std::string question) {
  return block_or_none(app, &TradingServices::live_market_prompt_block, std::move(quotes), std::move(question));
}

Task<PromptBlock> playbook_prompt_block(App& app, std::shared_ptr<TurnQuotes> quotes, std::string project_id,
                                        std::string question) {
  return block_or_none(app, &TradingServices::playbook_prompt_block, std::move(quotes), std::move(project_id),
                       std::move(question));
}

// ---- knowledge feed ---------------------------------------------------------

Task<std::string> fetch_confluence_content(App& app, std::string link) {
  auto fn = app.hooks<FeedServices>().fetch_confluence_content.get();
  if (!fn) throw Error("Confluence fetch is not available in this build");
  co_return co_await fn(app, std::move(link));
}

bool is_feed_intent(App& app, std::string_view prompt) {
  return call_or(app, &FeedServices::is_feed_intent, false, prompt);
}

Task<std::optional<Json>> run_feed_pipeline(App& app, std::string conversation_id, std::string link,
                                            std::optional<std::string> project_id) {
  auto fn = app.hooks<FeedServices>().run_feed_pipeline.get();
  // Cannot fall back to nothing, because an empty optional already means that the user is being
  // asked to confirm the scope.
  if (!fn) throw Error("Knowledge feed is not available in this build");
  co_return co_await fn(app, std::move(conversation_id), std::move(link), std::move(project_id));
}

Task<void> execute_project_analysis(App& app, std::string project_id) {
  auto fn = app.hooks<FeedServices>().execute_project_analysis.get();
  if (!fn) throw Error("Repository analysis is not available in this build");
  co_await fn(app, std::move(project_id));
}

Task<bool> has_shared_kb_docs(App& app, std::string project_id) {
  auto fn = app.hooks<SharedKbServices>().has_shared_kb_docs.get();
  if (!fn) co_return false;
  // False stands only for a missing hook or a real "no"; a failing lookup throws, in contrast to
  // `web_search_enabled`.
  co_return co_await fn(app, std::move(project_id));
}

Task<std::string> import_kb_docs_to_project(App& app, std::string project_id) {
  auto fn = app.hooks<SharedKbServices>().import_kb_docs_to_project.get();
  if (!fn) throw Error("Knowledge repository import is not available in this build");
  co_return co_await fn(app, std::move(project_id));
}

Task<std::optional<std::string>> try_auto_publish(App& app, std::string project_id) {
  auto fn = app.hooks<SharedKbServices>().try_auto_publish.get();
  if (!fn) co_return std::nullopt;
  // Despite the "try" in the name, a failed publish throws to the caller; nothing comes back only
  // when no hook is installed or the publish itself returned nothing.
  co_return co_await fn(app, std::move(project_id));
}

}  // namespace services

}  // namespace quenza

/*
 * Answers one question about a project from start to finish: the Q&A cache first, then retrieved
 * knowledge enriched by the deep dive, then one prompt tried on the candidate models in order
 * until one gives text. A cache hit skips everything after it. `completion_prompt` wraps the
 * gathered context in the task's instructions and the trading or journal blocks, and
 * `run_cli_candidate` deals with models that run as a child process. A fresh answer goes into the
 * cache with its citations before it is returned.
 */
#include "chat/complete.hpp"

#include "chat/chat.hpp"
#include "chat/failure_reason.hpp"
#include "chat/memory_context.hpp"
#include "chat/runner.hpp"
#include "chat/task_prompt.hpp"
#include "chat/turn.hpp"
#include "chat/turn_blocks.hpp"
#include "journal/prompts.hpp"
#include "retrieval/qa_cache.hpp"
#include "retrieval/recent.hpp"
#include "shell/app.hpp"
#include "shell/path_env.hpp"
#include "sources/deep_dive.hpp"
#include "trading/market_data.hpp"
#include "trading/playbook.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "workspace/context_budget.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace {

constexpr const char* kCompleteLog = "quenza_lib::commands::chat";

// The task-shaped prompt with the journal and trading blocks the question
// calls for.
Task<std::string> completion_prompt(App& app, std::string project_id, std::string question, std::string context,
                                    bool planning) {
  OrgBranding branding = co_await resolve_org_branding(app);
  // "personal" stands when there is no active organisation or its segment is empty.
  std::string segment = "personal";
  if (auto org = active_org(app); org && !org->segment.empty()) segment = org->segment;
  TaskKind kind = classify_task(question, planning);
  bool team = co_await resolve_team_member_mode(app);
  std::string out = build_task_prompt(kind, context, question, team, branding.product_name, branding.company_name,
                                      branding.assistant_intro, segment);

  // The block helpers take the id by value and it is moved into them, so `project` is filled again
  // from `project_id` before each call. Blocks reach the prompt in the order they are appended
  // here.
  std::string project = project_id;
  PromptBlock strategy = co_await turn_blocks::strategy(app, std::move(project));
  append_block(out, strategy);
  // Every prompt gets the strategy block. A journal review adds digest, scorecard and similar; a
  // trading question adds those three and then market and playbook.
  bool trading = trading::is_trading_coach_prompt(question) || trading::is_playbook_assist_prompt(question);
  // The live block and the playbook of this turn ask for each quote once.
  std::shared_ptr<TurnQuotes> quotes = std::make_shared<TurnQuotes>();
  if (trading || journal::is_journal_review_prompt(question)) {
    project = project_id;
    PromptBlock digest = co_await turn_blocks::digest(app, std::move(project));
    append_block(out, digest);
    project = project_id;
    PromptBlock scorecard = co_await turn_blocks::scorecard(app, std::move(project));
    append_block(out, scorecard);
    project = project_id;
    std::string asked = question;
    PromptBlock similar = co_await turn_blocks::similar(app, std::move(project), std::move(asked));
    append_block(out, similar);
  }
  if (trading) {
    std::string asked = question;
    PromptBlock market = co_await turn_blocks::market(app, quotes, std::move(asked));
    append_block(out, market);
    project = project_id;
    asked = question;
    PromptBlock playbook =
        co_await turn_blocks::playbook(app, quotes, std::move(project), std::move(asked));
    append_block(out, playbook);
  }
  co_return out;
}

// A command-line candidate's answer, or nothing when it failed, its reason
// then in `reason`. Unlike the streamed turn, limit lines are ordinary output
// and stderr is not logged.
Task<std::optional<std::string>> run_cli_candidate(const ModelCandidate& candidate, const std::string& prompt,
                                                   std::string& reason) {
  // A child that never started leaves no output to judge, so its reason comes from the start error
  // and the reading step is skipped.
  RunnerStart started = start_runner(candidate, prompt, kCompleteLog);
  if (!started.child) {
    reason = "could not be started: " + started.error;
    co_return std::nullopt;
  }
  RunnerReadOptions options;
  options.limit_lines = false;
  // A second owner of the same child goes into the reader, which leaves `started.child` valid for
  // the release afterwards.
  std::shared_ptr<ChildProcess> reading = started.child;
  RunnerOutput out = co_await read_runner_output(std::move(reading), std::move(options));
  started.child->release();
  // Three things count as failure: the reader stopped early, the output is blank, or a known exit
  // status is not a success. A missing status alone is no failure, so text that arrived without
  // one is still used.
  bool failed = out.stop != RunnerOutput::Stop::None || text::is_blank(out.output) ||
                (out.status && !out.status->success());
  if (failed) {
    reason = runner_failure_reason(out);
    co_return std::nullopt;
  }
  co_return std::move(out.output);
}

}  // namespace

Task<std::string> complete_chat_response_inner(App& app, std::string project_id, std::string question) {
  co_await repair_search_path();

  // A follow-up that leans on earlier turns means something else in each conversation, so its
  // wording alone cannot pick a cached answer.
  if (!is_referential_followup(question)) {
    std::string project = project_id;
    std::string asked = question;
    std::optional<QaCacheHit> hit = co_await lookup_qa_cache(app, std::move(project), std::move(asked));
    if (hit) {
      log::get(kCompleteLog)->info("Q&A cache hit for agent response: {}", hit->message);
      co_return std::move(hit->answer);
    }
  }

  std::string project = project_id;
  std::string asked = question;
  RagRetrieval memory = co_await load_memory_context(app, std::move(project), std::move(asked));
  bool planning = looks_like_plan_request(question);
  // Kept with a cached answer, so a chat turn that is later served it shows
  // its sources.
  std::vector<RagCitation> cited = memory.citations;
  // `memory.context` and `memory.citations` are moved away in the next call, so the copy in
  // `cited` has to be taken before it.
  project = project_id;
  asked = question;
  sources::DiveEnrichment dive = co_await sources::enrich_context_with_deep_dive_budgeted(
      app, std::move(project), std::move(asked), std::move(memory.context), std::move(memory.citations), planning);
  ContextBudgets budgets = co_await load_context_budgets(app);
  project = project_id;
  asked = question;
  std::string prompt = co_await completion_prompt(app, std::move(project), std::move(asked), std::move(dive.text),
                                                  planning);

  RouteKind route = classify_route(question, planning);
  ModelChoice models = co_await choose_models(app, route);
  // Without this check an empty list would skip the loop and end in the "All AI models failed."
  // error, with no candidate to name.
  if (models.candidates.empty())
    throw Error("No AI models available. Add provider API keys in Settings or install Claude/Gemini/Ollama CLI.");

  std::optional<std::string> result;
  std::optional<CandidateFailure> last;
  // The first non-blank answer ends the loop. Each failure overwrites `last`, so with three
  // failing candidates the error names only the third.
  for (const ModelCandidate& candidate : models.candidates) {
    std::string reason;
    if (candidate.is_cli) {
      result = co_await run_cli_candidate(candidate, prompt, reason);
    } else {
      // The call takes its arguments by value, so keys, candidate and prompt are copied; the
      // originals are needed again for the next candidate and for the final error text.
      ProviderKeys keys = models.keys;
      ModelCandidate c = candidate;
      std::string sent = prompt;
      Task<std::string> chat = run_api_chat(std::move(keys), std::move(c), std::move(sent), budgets.max_output_tokens);
      Expected<std::string> answer = co_await attempt(std::move(chat));
      // Outside "auto" an API error goes straight to the caller instead of moving on to another
      // model. A blank answer or a failed command-line candidate does not throw here; it is
      // recorded as the reason and the loop continues.
      if (!answer && models.mode != "auto") throw answer.error();
      if (!answer)
        reason = answer.error().what();
      else if (!text::is_blank(*answer))
        result = std::move(*answer);
      else
        reason = "empty answer";
    }
    if (result) break;
    last.emplace();
    last->label = candidate.label;
    last->reason = std::move(reason);
  }
  if (!result) throw Error(all_failed_text("All AI models failed.", last, models.keys));

  // The answer stands without its cache entry.
  std::string stored = *result;
  // Last use of `project_id` and `question`, so they can be moved. The answer is copied into
  // `stored` because `*result` is still to be returned.
  Task<void> store =
      store_qa_cache(app, std::move(project_id), std::move(question), std::move(stored), std::move(cited));
  std::shared_ptr<spdlog::logger> logger = log::get(kCompleteLog);
  std::string what = "Storing the agent's answer in the Q&A cache";
  co_await best_effort(std::move(logger), std::move(what), std::move(store));
  co_return std::move(*result);
}

// Gives one label per citation in the same order, at most `n`, without removing duplicates.
std::vector<std::string> citation_labels(const std::vector<RagCitation>& citations, std::size_t n) {
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < citations.size() && i < n; ++i) {
    const RagCitation& c = citations[i];
    // A heading of white space only trims to nothing and falls through to the path.
    std::string_view heading = text::trim(c.heading);
    if (!heading.empty()) {
      labels.emplace_back(heading);
      continue;
    }
    // The last component as a path reads it: trailing "/" and "/." do not
    // count, and ".." names no file.
    std::string_view path = c.source_path;
    while (!path.empty() && (path.ends_with('/') || path.ends_with("/."))) path.remove_suffix(path.ends_with('/') ? 1 : 2);
    // "docs/plan.md/." loses its "/." and yields "plan.md"; "docs/.." leaves "..", so the label is
    // the whole path. A path without a slash is its own name.
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!name.empty() && name != ".." && name != "." && text::is_valid_utf8(name))
      labels.emplace_back(name);
    else
      labels.push_back(c.source_path);
  }
  return labels;
}

}  // namespace quenza

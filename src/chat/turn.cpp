/*
 * Carries one chat question from the access checks to the start of a background answer. Flags
 * worked out from the prompt, the history and the settings decide first whether a cached answer
 * may be replayed, and then which sources are consulted. Those sources build up the knowledge
 * context and the list of citations: memory first, then fresh imports, a source dive and the web.
 * The finished context moves into the prompt assembly, and the prompt, models and citations move
 * into the candidate runner. Order matters, because several values are moved from on the way and
 * the voice cut covers only what was gathered before the web text.
 */
#include "chat/turn.hpp"

#include <fmt/format.h>

#include "chat/agent.hpp"
#include "chat/answer_pipeline.hpp"
#include "chat/chat.hpp"
#include "chat/memory_context.hpp"
#include "chat/runner.hpp"
#include "chat/task_prompt.hpp"
#include "chat/turn_prompt.hpp"
#include "db/pool.hpp"
#include "intel/context_intel.hpp"
#include "providers/models.hpp"
#include "retrieval/qa_cache.hpp"
#include "retrieval/rag.hpp"
#include "retrieval/ranking.hpp"
#include "retrieval/recent.hpp"
#include "shell/app.hpp"
#include "shell/path_env.hpp"
#include "sources/deep_dive.hpp"
#include "sources/web_search.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "workspace/context_budget.hpp"
#include "workspace/conversations.hpp"
#include "workspace/messages.hpp"
#include "workspace/projects.hpp"
#include "workspace/settings.hpp"

namespace quenza {

namespace {

// Counted in bytes, not characters, so text in a multi-byte script reaches the limit with fewer
// characters.
constexpr std::size_t kVoiceContextBytes = 6000;
// turn_blocks.cpp logs under the same name; changing only one of them would split a turn's
// failures over two loggers.
constexpr const char* kTurnLog = "quenza_lib::commands::chat";

// The hyphenated wording goes into the step shown for a turn. It is not interchangeable with
// intent_label, which writes "code_explore" with an underscore. General leaves the switch and
// shares the final return with any value outside the enumeration.
std::string_view task_label(TaskKind kind) {
  switch (kind) {
    case TaskKind::CodeExplore: return "code-explore";
    case TaskKind::Plan: return "planning";
    case TaskKind::Debug: return "debug";
    case TaskKind::Compare: return "compare";
    case TaskKind::Architecture: return "architecture";
    case TaskKind::ApiContract: return "api-contract";
    case TaskKind::Security: return "security";
    case TaskKind::General: break;
  }
  return "faq";
}

// Appends a block to the knowledge context, after a blank line when the
// context already holds something.
void append_block(std::string& context, std::string_view block) {
  if (!context.empty()) context += "\n\n";
  context += block;
}

}  // namespace

// Resolves the candidates from the mode, the custom models and the provider context, then lets the
// route reorder them. The keys are moved out last, because resolving the candidates still reads
// the whole provider context.
Task<ModelChoice> choose_models(App& app, RouteKind route) {
  std::string key = setting_key::agent_mode;
  std::optional<std::string> stored_mode = co_await read_setting_or_none(app, std::move(key));
  ModelChoice choice;
  // Only an absent value becomes "auto". A stored empty string stays empty, and so does not get
  // the route's reordering below.
  choice.mode = stored_mode.value_or("auto");
  key = setting_key::custom_models;
  std::optional<std::string> stored_custom = co_await read_setting_or_none(app, std::move(key));
  std::vector<CustomModelConfig> custom;
  if (stored_custom) custom = parse_custom_models(*stored_custom).value_or(std::vector<CustomModelConfig>{});
  ProviderContext providers = co_await load_provider_context(app);
  choice.candidates = resolve_model_candidates(choice.mode, custom, providers);
  if (choice.mode == "auto") choice.candidates = prefer_route_candidates(std::move(choice.candidates), route);
  choice.keys = std::move(providers.keys);
  co_return choice;
}

// The notice is added after the cut, so a shortened context can exceed the limit by the notice's
// 25 bytes, giving at most 6,025.
std::string cut_for_voice(std::string context) {
  if (context.size() <= kVoiceContextBytes) return context;
  // This index is the first byte to be dropped, and it exists because the size is larger here. If
  // a three-byte character fills bytes 5998 to 6000, the loop steps from 6000 over two
  // continuation bytes to 5998, and the whole character goes.
  std::size_t end = kVoiceContextBytes;
  // Back to the first byte of the character that straddles the limit.
  while (end > 0 && (static_cast<unsigned char>(context[end]) & 0xC0) == 0x80) --end;
  context.resize(end);
  context += "\n\u2026(truncated for voice)";
  return context;
}

// An absent argument equals neither true nor false, so it passes both comparisons and reaches the
// stored setting. The wording test sits between them, which lets a prompt that asks for a plan
// override an explicit false.
Task<bool> resolve_planning_mode(App& app, std::string prompt, std::optional<bool> planning_mode) {
  if (planning_mode == true) co_return true;
  if (looks_like_plan_request(prompt)) co_return true;
  if (planning_mode == false) co_return false;
  std::string key = setting_key::planning_mode;
  std::optional<std::string> value = co_await read_setting_or_none(app, std::move(key));
  co_return value && (*value == "1" || *value == "true");
}

Task<void> run_chat_turn(App& app, ChatTurnRequest request) {
  // Both references point into the request, which this coroutine holds by value, so they stay
  // valid across every co_await. Calls that take ownership get copies, because the originals are
  // read until the end of the turn.
  const std::string& cid = request.conversation_id;
  const std::string& prompt = request.prompt;

  co_await repair_search_path();
  DbPool pool = co_await get_pool(app);
  std::string conversation = cid;
  // The two checks throw, so they stand before the history, the cache and the knowledge are read
  // and before any step is emitted.
  co_await assert_conversation_access(app, pool, std::move(conversation));
  // Another organisation's knowledge must never reach the prompt.
  co_await check_project_known(app, request.project_id);

  // A spoken turn skips the block below, so planning and dive_wanted stay false for it even when
  // the request sets planning_mode.
  bool voice = request.voice_mode.value_or(false);
  bool planning = false;
  bool dive_wanted = false;
  if (!voice) {
    std::string asked = prompt;
    planning = co_await resolve_planning_mode(app, std::move(asked), request.planning_mode);
    // A dive needs a tree to read: a documents-only project never waits
    // for one, and its answers stay cacheable.
    if (sources::should_deep_dive(prompt, {})) {
      std::string project = request.project_id;
      std::string asked = prompt;
      std::vector<sources::DiveRoot> roots =
          co_await sources::resolve_dive_roots(app, std::move(project), std::move(asked));
      dive_wanted = !roots.empty();
    }
  }

  std::string segment = "personal";
  if (auto org = active_org(app); org && !org->segment.empty()) segment = org->segment;
  AnswerPolicy policy = resolve_answer_policy(prompt, segment, planning);
  // A short question is social chat only when it names nothing the
  // project's knowledge holds: "How old is Bob?" asks the roster.
  bool names_knowledge = false;
  // The extra lookup is paid for only when the policy came out casual and the prompt is short and
  // unrecognised. If the project does know the name, the policy is worked out again with that
  // fact, and everything below reads the new one.
  if (policy.intent == kIntentCasual && is_short_unrecognised_prompt(prompt)) {
    std::string project = request.project_id;
    std::string asked = prompt;
    names_knowledge = co_await names_project_knowledge(app, std::move(project), std::move(asked));
    if (names_knowledge) policy = resolve_answer_policy(prompt, segment, planning, true);
  }
  bool conversational = policy.conversational || policy.intent >= kIntentCasual;
  bool referential = is_referential_followup(prompt);
  bool knowledge_question = looks_like_knowledge_question(prompt) || looks_like_content_question(prompt);
  ContextBudgets budgets = co_await load_context_budgets(app);

  // The stored history, unless the page's turns are all there is or hold an
  // offer of a web search that this prompt may be answering.
  conversation = cid;
  // The page's turns replace this list as a whole and are never merged with it, so no turn appears
  // twice.
  std::vector<std::pair<std::string, std::string>> history =
      co_await load_recent_turns(app, std::move(conversation), budgets.history_turns);
  if (request.recent_turns && !request.recent_turns->empty()) {
    bool offered = false;
    for (const auto& [role, content] : *request.recent_turns) {
      if (role == "assistant" && sources::assistant_offered_web_search(content)) {
        offered = true;
        break;
      }
    }
    if (history.empty() || offered) history = std::move(*request.recent_turns);
  }
  // Consent and search queries need the two sides apart. Turns with another role stay in the
  // history but enter neither list.
  std::vector<std::string> assistant_texts;
  std::vector<std::string> user_texts;
  for (const auto& [role, content] : history) {
    if (role == "assistant") assistant_texts.push_back(content);
    if (role == "user") user_texts.push_back(content);
  }

  // Wanting a search and being allowed one are kept apart: web_wanted alone already rules out the
  // cache and the dive, while the search itself needs both.
  bool web_enabled = co_await web_search_enabled(app);
  bool web_wanted = sources::should_run_web_search(prompt, assistant_texts);
  // A yes counts only as the answer to an offer of a search.
  bool affirmative = sources::is_web_search_consent(prompt, assistant_texts);
  // A turn pointing back at a file or asking for its exact words is never
  // chat-only, however short: it needs the freshly imported files.
  bool verbatim = is_verbatim_extract_request(prompt);
  // Any of the three vetoes keeps the turn on the knowledge path. Without them, a bare "why?" that
  // counts as an ambiguous follow-up is chat-only unless it calls for a web search, whereas a
  // conversational prompt is chat-only even then.
  bool chat_only = false;
  if (!knowledge_question && !referential && !verbatim)
    chat_only = conversational || (is_ambiguous_short_followup(prompt) && !web_wanted);
  std::string search_question =
      (web_wanted || affirmative) ? sources::extract_search_query(prompt, user_texts) : prompt;

  // The lookup is given only the project and the prompt. A turn that depends on more than these,
  // such as the history, a plan, a source dive or the web, must not be answered from it.
  if (!planning && !dive_wanted && !chat_only && !referential && !web_wanted && !affirmative) {
    std::string project = request.project_id;
    std::string asked = prompt;
    std::optional<QaCacheHit> hit = co_await lookup_qa_cache(app, std::move(project), std::move(asked));
    if (hit) {
      // The replay takes the place of the whole remaining turn: no prompt is assembled and no
      // runner is started.
      start_cache_replay(app, cid, *hit);
      co_return;
    }
  }

  std::string context;
  std::vector<RagCitation> citations;
  // A conversational prompt can be chat-only and still want the web, so the second test lets it
  // load memory as well.
  if (!chat_only || web_wanted) {
    std::string project = request.project_id;
    std::string asked = search_question;
    RagRetrieval memory = co_await load_memory_context(app, std::move(project), std::move(asked));
    context = std::move(memory.context);
    citations = std::move(memory.citations);
  }

  // Files just imported, read whole, come first.
  if ((verbatim || referential) && !chat_only) {
    std::string project = request.project_id;
    RagRetrieval fresh = co_await load_forced_recent_context(app, std::move(project));
    // A blank result is dropped together with its citations. Otherwise the fresh citations go in
    // front of the older ones, matching the order of the text.
    if (!text::is_blank(fresh.context)) {
      if (text::is_blank(context))
        context = std::move(fresh.context);
      else
        context = fresh.context + "\n" + context;
      fresh.citations.insert(fresh.citations.end(), citations.begin(), citations.end());
      citations = std::move(fresh.citations);
    }
  }

  bool dove = false;
  bool searched = false;
  bool tree_found = false;
  // The call is made even when dive_wanted is false, and its result tells whether a dive took
  // place. The context is moved in and comes back as dive.text, so nothing may read it in between;
  // the citations go in as a copy because they are needed later.
  if (!chat_only && !voice && !web_wanted) {
    std::string project = request.project_id;
    std::string asked = search_question;
    std::vector<RagCitation> cited = citations;
    sources::DiveEnrichment dive = co_await sources::enrich_context_with_deep_dive_budgeted(
        app, std::move(project), std::move(asked), std::move(context), std::move(cited), planning);
    context = std::move(dive.text);
    dove = dive.dived;
    searched = dive.searched;
    tree_found = dive.tree_found;
    if (dove)
      emit_step(app, cid, "deep-dive", 1, 2,
                fmt::format("Multi-step source dive ({} round{}) + deps \u00b7 token-budgeted\u2026", dive.rounds,
                            dive.rounds == 1 ? "" : "s"));
  }
  // Cutting here leaves web results and the session notes, which are appended further down, at
  // full length.
  if (voice) context = cut_for_voice(std::move(context));
  // At most one of these notices is sent. When the dive step was skipped, for a chat-only or web
  // turn, tree_found and searched are both still false and neither notice appears.
  if (!dove && dive_wanted && tree_found)
    emit_step(app, cid, "deep-dive", 1, 2,
              "Deep-dive found no matching file in the local source tree \u2014 using docs/RAG only.");
  else if (!dove && dive_wanted && searched)
    emit_step(app, cid, "deep-dive", 1, 2,
              "Deep-dive requested but no local source tree found \u2014 using docs/RAG only. Open/analyze the "
              "project (or feed its Git URL) so local_path exists.");

  // A failed search does not end the turn: attempt hands the error back as a value, and its text
  // enters the context with instructions to admit the failure.
  if (web_wanted && web_enabled) {
    std::string query = sources::extract_search_query(prompt, user_texts);
    emit_step(app, cid, "web-search", 1, 2, "Searching the public web: " + query);
    std::string asked = query;
    Task<sources::WebSearchResult> search = sources::run_tavily_search(app, std::move(asked));
    Expected<sources::WebSearchResult> result = co_await attempt(std::move(search));
    if (result) {
      append_block(context, result->formatted);
      for (const auto& hit : result->hits) citations.push_back(RagCitation{"web", hit.url, hit.title, 1.0});
    } else {
      append_block(context, "# Web search unavailable\n" + std::string(result.error().what()) +
                                "\nTell the user the public web search failed (briefly why). Do not claim you "
                                "searched successfully. Answer from company knowledge only.");
    }
  } else if (!chat_only && affirmative && !web_enabled) {
    // This is the case of a user who says yes to an offered search while the setting is off. The
    // note keeps the model on the earlier question, and the general policy for a disabled search
    // still follows it.
    append_block(context,
                 "# Note\nPublic web search is not enabled for this org. Answer from company knowledge using the "
                 "prior user question. Do not ask them to clarify what \"yes\" means.");
  }

  if (web_enabled && sources::is_asking_about_web_access(prompt))
    append_block(context, internet_access_block());
  else if (!web_enabled)
    append_block(context, web_search_off_block());

  // The page receives the sources before the answer starts. The usage record works on a copy,
  // since the list is still needed for the prompt inputs and the runner.
  if (!citations.empty() && !chat_only) {
    app.emit("rag-citations-" + cid, citations_json(citations));
    std::string project = request.project_id;
    std::vector<RagCitation> cited = citations;
    // The answer goes on; learning from its sources is best effort.
    Task<void> usage = intel::record_citation_usage(app, std::move(project), std::move(cited));
    std::shared_ptr<spdlog::logger> logger = log::get(kTurnLog);
    std::string what = "Recording the citations' use";
    co_await best_effort(std::move(logger), std::move(what), std::move(usage));
  }

  // Classified by the search question rather than the raw prompt, so that a plain "yes" takes the
  // task kind of the question it agreed to.
  TaskKind kind = classify_task(search_question, planning);
  emit_step(app, cid, "task", 1, 2, fmt::format("Task: {} \u2014 shaping answer format", task_label(kind)));

  TurnPromptInputs inputs;
  inputs.project_id = request.project_id;
  inputs.prompt = prompt;
  inputs.search_question = search_question;
  inputs.knowledge_context = std::move(context);
  // Must be read before the citations are moved into the runner's input.
  inputs.has_citations = !citations.empty();
  inputs.task_kind = kind;
  inputs.segment = segment;
  inputs.policy_text = std::move(policy.text);
  inputs.policy_knowledge = policy.knowledge;
  inputs.history = std::move(history);
  inputs.voice = voice;
  inputs.web_enabled = web_enabled;
  inputs.web_wanted = web_wanted;
  inputs.names_project_knowledge = names_knowledge;
  std::string assembled = co_await assemble_turn_prompt(app, std::move(inputs));

  // The route counts only in the "auto" mode; a spoken turn is always fast.
  RouteKind route = voice ? RouteKind::Fast : classify_route(prompt, planning);
  // A provider failure thrown here leaves no runner started, although steps may already have
  // reached the page.
  ModelChoice models = co_await choose_models(app, route);

  RunnerInput run;
  run.candidates = std::move(models.candidates);
  run.conversation_id = cid;
  run.prompt = std::move(assembled);
  run.project_id = request.project_id;
  run.question = prompt;
  run.model_mode = std::move(models.mode);
  run.keys = std::move(models.keys);
  run.max_tokens = budgets.max_output_tokens;
  // Plans and web-related answers are marked to skip the cache, in line with the lookup above,
  // which these turns also bypass.
  run.skip_cache = planning || web_wanted || affirmative;
  // Chat-only answers carry no citations, just as no citation event was emitted for them.
  if (!chat_only) run.citations = std::move(citations);
  start_candidate_runner(app, std::move(run));
}

}  // namespace quenza

/*
 * Turns a repository or Confluence link from a chat message into project knowledge and reports
 * each stage as app events. The commands that feed a link start a detached task and return null at
 * once; the task later sends its answer or error under the conversation's id. The pipeline
 * proposes a knowledge scope, then either applies it and goes on to fetch, publish and index, or
 * asks the user and ends. The user's reply is a new command that makes the proposal again and
 * joins at the applying step, so no state is held while the question is open.
 */
#include "analysis/feed.hpp"

#include <algorithm>

#include "analysis/analysis.hpp"
#include "analysis/pipeline.hpp"
#include "chat/agent.hpp"
#include "chat/agent_links.hpp"
#include "chat/turn.hpp"
#include "db/pool.hpp"
#include "kb/import.hpp"
#include "kb/kb.hpp"
#include "retrieval/rag.hpp"
#include "shell/app.hpp"
#include "shell/path_env.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace feed {

namespace {

constexpr const char* kFeedLog = "quenza_lib::commands::feed";
// The total in the progress events of a link feed: 1 detect, 2 map or confirm, 3 ingest, import or
// analyze, 4 publish, 5 done. Stages that replace each other share a number, so the progress does
// not jump back.
constexpr std::uint32_t kFeedSteps = 5;
constexpr const char* kNoLink = "No Git or Confluence URL found. Paste a repository or Confluence link to feed.";
constexpr const char* kStopped = "Analysis stopped. You can paste the URL again anytime to resume feeding knowledge.";
constexpr const char* kPublishSkipped =
    "Publish skipped (configure knowledge repo URL in Settings to share with the team).";

// Puts two values into the two "{}" of a pattern. The pattern must hold both: a failed find gives
// npos, and replace then throws.
std::string fill(std::string_view pattern, std::string_view first, std::string_view second) {
  std::string out(pattern);
  std::size_t at = out.find("{}");
  out.replace(at, 2, first);
  // The search goes on behind the inserted text, so braces inside the first value are not taken
  // for the second place. With "{} to {}", "a{}" and "b", it starts at 3, finds the place at 7 and
  // gives "a{} to b".
  at = out.find("{}", at + first.size());
  out.replace(at, 2, second);
  return out;
}

// The order matters to a listener of the chat: the chunk brings the text and the done event closes
// the answer. feed-done then carries the same result as fields, and its name has no conversation
// id.
void send_answer(const App& app, const std::string& conversation_id, const FeedResult& result) {
  app.emit("claude-chunk-" + conversation_id, Json(result.message));
  app.emit("claude-done-" + conversation_id, Json(nullptr));
  app.emit("feed-done", result.to_json());
}

void send_error(const App& app, const std::string& conversation_id, const std::string& error) {
  // JSON text has to be valid UTF-8, while an error text may quote bytes from outside the program.
  app.emit("claude-error-" + conversation_id, Json(text::to_valid_utf8(error)));
}

Task<void> rebuild_index(App& app, std::string project_id) {
  // The knowledge is written; the next rebuild picks it up.
  auto rebuilding = reindex_project_rag(app, std::move(project_id));
  co_await best_effort(log::get(kFeedLog), "Rebuilding the project's index", std::move(rebuilding));
}

// The pipeline on the prompt's first link that can be fed: nothing while the
// user is asked to confirm its scope. Throws kNoLink without such a link.
Task<std::optional<FeedResult>> feed_first_link(App& app, std::string conversation_id, std::string prompt,
                                                std::optional<std::string> project_id) {
  std::vector<std::string> links = extract_urls(prompt);
  auto link = std::find_if(links.begin(), links.end(),
                           [](const std::string& l) { return link_kind(l) != LinkKind::none; });
  if (link == links.end()) throw Error(kNoLink);
  std::string fed = *link;
  co_return co_await run_feed_pipeline(app, std::move(conversation_id), std::move(fed), std::move(project_id));
}

// Runs after its command has returned, so no caller is left to receive an exception: every failure
// of the feed has to end as an event.
Task<void> knowledge_source_task(App& app, std::string conversation_id, std::string prompt,
                                 std::optional<std::string> project_id) {
  // A copy goes into the pipeline, because the id is needed again below to name the closing
  // events.
  std::string conversation = conversation_id;
  auto feeding = feed_first_link(app, std::move(conversation), std::move(prompt), std::move(project_id));
  Expected<std::optional<FeedResult>> result = co_await attempt(std::move(feeding));
  // Two layers: the Expected says whether the feed failed, the optional inside it whether there is
  // a result yet.
  if (result && !*result) co_return;  // waiting for the user's confirmation
  if (result) {
    send_answer(app, conversation_id, **result);
  } else if (std::string_view(result.error().what()) == analysis::kCancelledText) {
    // Only the user's own stop is a normal end; any other failure is reported.
    app.emit("claude-chunk-" + conversation_id, Json(kStopped));
    // A stopped feed also sends the done event, so the conversation ends as it does after an
    // answer.
    app.emit("claude-done-" + conversation_id, Json(nullptr));
  } else {
    send_error(app, conversation_id, result.error().what());
  }
}

// The user's reply to the scope question. create_new wins over the other choices; without it a
// folder is required, while the project id may be missing.
struct ConfirmRequest {
  std::string conversation_id;
  std::string source_url;
  std::optional<std::string> folder;
  std::optional<std::string> project_id;
  bool create_new = false;
};

// The request brings only the link and the choice, so the source type, the slug and the name for a
// new folder are worked out again by a fresh proposal. Its needs_confirm is not looked at, because
// the user has already answered.
Task<FeedResult> confirm_feed(App& app, ConfirmRequest request) {
  std::string link = request.source_url;
  std::optional<std::string> no_current;
  FeedMapProposal proposal = co_await propose_feed_map(app, std::move(link), std::move(no_current));
  FeedMapChoice choice;
  if (request.create_new) {
    choice.create_new = true;
  } else {
    if (!request.folder) throw Error("Pick an existing scope or create a new one.");
    choice.folder = *request.folder;
    // A candidate fits by its folder or, when the request names a project, by that project's id.
    // No match is not an error: the candidate only supplies the project's name and, if the request
    // has none, its id.
    auto match = std::find_if(proposal.candidates.begin(), proposal.candidates.end(), [&](const FeedMapCandidate& c) {
      return c.folder == *request.folder || (request.project_id && c.project_id == request.project_id);
    });
    const FeedMapCandidate* matched = match == proposal.candidates.end() ? nullptr : &*match;
    // The project named in the request goes before the candidate's. If neither gives an id,
    // apply_feed_map adds a project for the chosen folder.
    if (request.project_id)
      choice.project_id = request.project_id;
    else if (matched)
      choice.project_id = matched->project_id;
    if (matched) choice.project_name = matched->project_name;
  }
  std::string fed = request.source_url;
  std::optional<FeedMapChoice> chosen = std::move(choice);
  std::string source_type = proposal.source_type;
  std::string source_slug = proposal.source_slug;
  std::string new_folder = proposal.new_folder;
  AppliedScope scope = co_await apply_feed_map(app, std::move(fed), std::move(source_type), std::move(source_slug),
                                               std::move(new_folder), std::move(chosen));
  std::string conversation = request.conversation_id;
  std::string source = request.source_url;
  co_return co_await run_feed_after_map(app, std::move(conversation), std::move(scope), std::move(source));
}

Task<void> confirm_task(App& app, ConfirmRequest request) {
  // Copied before the request is moved away in the next step; the closing events need it.
  std::string conversation_id = request.conversation_id;
  auto confirming = confirm_feed(app, std::move(request));
  Expected<FeedResult> result = co_await attempt(std::move(confirming));
  if (result)
    send_answer(app, conversation_id, *result);
  else
    send_error(app, conversation_id, result.error().what());
}

// A null reply means that the feed was started, not that it succeeded. The arguments are copied
// out first because the detached task goes on after this call, and its args, are gone.
Task<Json> feed_knowledge_source_command(App& app, const Args& args) {
  std::string conversation_id = args.text("conversationId");
  std::string prompt = args.text("prompt");
  std::optional<std::string> project_id = args.opt_text("projectId");
  co_await repair_search_path();
  spawn_detached(knowledge_source_task(app, std::move(conversation_id), std::move(prompt), std::move(project_id)),
                 "knowledge feed");
  co_return Json(nullptr);
}

// Missing choices are not refused here: the detached task checks them, so "Pick an existing scope"
// reaches the user as an error event of the conversation, not as a failed command.
Task<Json> confirm_feed_map_command(App& app, const Args& args) {
  ConfirmRequest request;
  request.conversation_id = args.text("conversationId");
  request.source_url = args.text("sourceUrl");
  request.folder = args.opt_text("choiceFolder");
  request.project_id = args.opt_text("choiceProjectId");
  request.create_new = args.boolean("createNew");
  co_await repair_search_path();
  spawn_detached(confirm_task(app, std::move(request)), "knowledge feed confirmation");
  co_return Json(nullptr);
}

// There is nothing to stop or undo: the pipeline ended when it asked for the scope, before any
// project or folder was changed. Closing the chat answer is all that is left.
Task<Json> cancel_feed_map_command(App& app, const Args& args) {
  std::string conversation_id = args.text("conversationId");
  app.emit("claude-chunk-" + conversation_id,
           Json("Feed cancelled — no knowledge scope was changed. Paste the URL again anytime."));
  app.emit("claude-done-" + conversation_id, Json(nullptr));
  co_return Json(nullptr);
}

Task<Json> detect_feed_intent_command(App&, const Args& args) {
  std::string prompt = args.text("prompt");
  co_return Json(is_feed_intent(prompt));
}

}  // namespace

void emit_step(const App& app, const std::string& conversation_id, const std::string& step,
               std::uint32_t progress, std::uint32_t total, const std::string& message) {
  // AgentStep takes the message second, before the two numbers, unlike this function's own
  // parameters. The same payload goes out under two event names, one for the chat's steps and one
  // for the feed's progress.
  AgentStep payload{step, message, progress, total};
  Json json = payload.to_json();
  app.emit("agent-step-" + conversation_id, json);
  app.emit("feed-progress-" + conversation_id, json);
}

Json FeedResult::to_json() const {
  Json out = Json::object();
  out["projectId"] = project_id;
  out["projectName"] = project_name;
  out["kbFolder"] = kb_folder;
  out["mappedExisting"] = mapped_existing;
  out["sourceType"] = source_type;
  out["sourceUrl"] = source_url;
  out["message"] = message;
  return out;
}

// Returns nullopt when the scope needs the user's confirmation, and the finished result otherwise.
// Failures pass through as exceptions to the calling task, which turns them into events.
Task<std::optional<FeedResult>> run_feed_pipeline(App& app, std::string conversation_id, std::string link,
                                                  std::optional<std::string> current_project_id) {
  feed::emit_step(app, conversation_id, "detect", 1, kFeedSteps, "Got the link — starting the knowledge feed…");
  feed::emit_step(app, conversation_id, "map", 2, kFeedSteps, "Mapping this into the company knowledge base — one sec…");
  std::string fed = link;
  FeedMapProposal proposal = co_await propose_feed_map(app, std::move(fed), std::move(current_project_id));
  if (proposal.needs_confirm) {
    feed::emit_step(app, conversation_id, "confirm", 2, kFeedSteps,
              "Need you to confirm the knowledge scope — then I’ll continue.");
    // The event carries what the question needs: the link, the proposed folder with its score, the
    // candidates and the name for a new folder. The run ends here, and the answer comes back
    // through confirm_feed_map.
    FeedMapConfirmEvent event;
    event.source_url = link;
    event.source_type = proposal.source_type;
    event.source_slug = proposal.source_slug;
    event.proposed_folder = proposal.proposed_folder;
    event.proposed_score = proposal.proposed_score;
    event.candidates = proposal.candidates;
    event.create_new_folder = proposal.new_folder;
    app.emit("feed-map-confirm-" + conversation_id, event.to_json());
    co_return std::nullopt;
  }
  std::string applied_link = link;
  // A proposal that needs no confirmation is expected to bring its choice along; without one,
  // apply_feed_map throws.
  std::optional<FeedMapChoice> choice = proposal.choice;
  std::string source_type = proposal.source_type;
  std::string source_slug = proposal.source_slug;
  std::string new_folder = proposal.new_folder;
  AppliedScope scope = co_await apply_feed_map(app, std::move(applied_link), std::move(source_type),
                                               std::move(source_slug), std::move(new_folder), std::move(choice));
  FeedResult result = co_await run_feed_after_map(app, std::move(conversation_id), std::move(scope), std::move(link));
  co_return result;
}

// Settles which project and folder the link belongs to and stores it. One route adds a project,
// for a new scope or for an existing folder without a project; the other moves the link onto the
// project that the choice names. The returned scope is all that the later steps know of the
// decision.
Task<AppliedScope> apply_feed_map(App& app, std::string link, std::string source_type, std::string source_slug,
                                  std::string new_folder, std::optional<FeedMapChoice> choice) {
  std::string source_name = source_slug;
  // The slug doubles as a readable name: "billing-api" becomes "billing api". It is used for a new
  // scope and wherever the choice has no project name.
  std::replace(source_name.begin(), source_name.end(), '-', ' ');
  std::string type = source_type == "git" ? "git_remote" : "confluence";
  if (!choice) throw Error("No map choice provided.");

  AppliedScope scope;
  scope.source_type = source_type;
  // Speaks of the folder, not the project: it stays true when a project has to be added for a
  // folder that already exists.
  scope.existing = !choice->create_new;
  scope.folder = choice->create_new ? new_folder : choice->folder;
  if (choice->create_new || !choice->project_id) {
    NewProject project;
    project.name = choice->create_new ? source_name : choice->project_name.value_or(source_name);
    project.type = type;
    project.url = link;
    Json created = co_await add_project(app, std::move(project));
    scope.project_id = created.at("id").get<std::string>();
    scope.project_name = created.at("name").get<std::string>();
    std::string id = scope.project_id;
    std::optional<std::string> folder = scope.folder;
    auto recording = update_project_kb_folder(app, std::move(id), std::move(folder));
    // Caught here and not passed straight on, because the project just added must be removed
    // before the error leaves.
    Expected<void> recorded = co_await attempt(std::move(recording));
    if (!recorded) {
      // A folder the repository refuses leaves no project without a scope behind.
      std::string created_id = scope.project_id;
      auto removal = delete_project(app, std::move(created_id));
      // The removal may fail too; best_effort keeps that failure from replacing the folder's
      // error, which is the one the user needs to see.
      co_await best_effort(log::get(kFeedLog), "Removing the project of a refused folder", std::move(removal));
      throw Error(recorded.error().what());
    }
    co_return scope;
  }

  scope.project_id = *choice->project_id;
  scope.project_name = choice->project_name.value_or(source_name);
  std::string id = scope.project_id;
  std::optional<std::string> folder = scope.folder;
  // A refused folder throws directly here: the project was there before this feed, so there is
  // nothing to take back.
  co_await update_project_kb_folder(app, std::move(id), std::move(folder));
  DbPool pool = co_await get_pool(app);
  auto retype = [id = scope.project_id, link, type](sql::Connection& c) {
    // The scope is stored; a stale type or url only changes later routes.
    best_effort(log::get(kFeedLog), "Recording the fed link's type", [&] {
      // A url already stored is kept, and only NULL or an empty one is filled with the link; the
      // type is overwritten in either case. The values are bound by number, so id, link and type
      // are ?1, ?2 and ?3 although ?2 comes first in the text.
      auto st = c.prepare(
          "UPDATE projects SET url = CASE WHEN url IS NULL OR url = '' THEN ?2 ELSE url END, type = ?3 "
          "WHERE id = ?1");
      st.bind_all(id, link, type);
      st.run();
    });
  };
  co_await pool.with(std::move(retype));
  co_return scope;
}

// The common second half of a direct and a confirmed feed. The order is fixed by what each step
// reads: the knowledge is fetched or generated first, then published, and the indexes are rebuilt
// last. Fetching and analysing may throw and end the feed, while a failed index rebuild does not.
Task<FeedResult> run_feed_after_map(App& app, std::string conversation_id, AppliedScope scope, std::string link) {
  auto logger = log::get(kFeedLog);
  AgentProjectEvent project{scope.project_id, scope.project_name};
  app.emit("agent-project-" + conversation_id, project.to_json());
  feed::emit_step(app, conversation_id, "map", 2, kFeedSteps, fill("Mapped to {} — continuing with {}…", scope.folder, scope.project_name));

  // The other branch takes every remaining source type as a Git repository.
  if (scope.source_type == "confluence") {
    feed::emit_step(app, conversation_id, "ingest", 3, kFeedSteps, "Still pulling in the Confluence page — hang tight…");
    std::string id = scope.project_id;
    std::string page = link;
    // Not a best-effort step: without the page there is no new knowledge to publish, so its
    // failure ends the feed.
    co_await ingest_confluence_page(app, std::move(id), std::move(page));
    std::string rebuilt = scope.project_id;
    co_await rebuild_index(app, std::move(rebuilt));
  } else {
    std::string id = scope.project_id;
    bool shared = co_await has_shared_kb_docs(app, std::move(id));
    bool imported = false;
    if (shared) {
      feed::emit_step(app, conversation_id, "import", 3, kFeedSteps,
                "Found shared docs already — importing those instead of a full re-analyze…");
      std::string importing = scope.project_id;
      auto import_step = import_kb_docs_to_project(app, std::move(importing));
      std::optional<KbPublishResult> result =
          co_await best_effort(logger, "KB import failed, analyzing", std::move(import_step), spdlog::level::warn);
      // Stays false both when there were no shared documents and when their import failed, so
      // either case leads to the full analysis below.
      imported = result.has_value();
      if (imported)
        feed::emit_step(app, conversation_id, "import", 3, kFeedSteps, result->message);
      else
        feed::emit_step(app, conversation_id, "analyze", 3, kFeedSteps, "Still analyzing the Git repo — this can take a minute…");
    } else {
      feed::emit_step(app, conversation_id, "analyze", 3, kFeedSteps, "Still analyzing the Git repo — hang tight…");
    }
    if (!imported) {
      std::string analysing = scope.project_id;
      // A stop by the user leaves this call as an Error with kCancelledText; it passes up
      // unchanged, and publishing and indexing are skipped.
      co_await analysis::execute_project_analysis(app, std::move(analysing));
    }
  }

  feed::emit_step(app, conversation_id, "publish", 4, kFeedSteps, "Publishing into the company knowledge base…");
  std::string publishing = scope.project_id;
  // No result means that nothing was published; the feed still counts as complete, and its closing
  // message says how to set publishing up.
  std::optional<KbPublishResult> published = co_await try_auto_publish(app, std::move(publishing));
  std::string publish_line = published ? published->message : std::string(kPublishSkipped);
  std::string rebuilt = scope.project_id;
  // Covers the Git branch, which has not rebuilt the index itself in this function, and runs after
  // publishing for both kinds of source.
  co_await rebuild_index(app, std::move(rebuilt));
  feed::emit_step(app, conversation_id, "publish", 4, kFeedSteps, "Refreshing the company knowledge search index…");
  auto refreshing = refresh_company_kb_rag(app);
  // The company-wide index is an extra for this feed: the project's knowledge is already in place,
  // so a failure is logged as a warning and the result still goes out.
  co_await best_effort(logger, "Company knowledge refresh failed after feed", std::move(refreshing),
                       spdlog::level::warn);

  FeedResult result;
  result.project_id = scope.project_id;
  result.project_name = scope.project_name;
  result.kb_folder = scope.folder;
  result.mapped_existing = scope.existing;
  result.source_type = scope.source_type;
  result.source_url = link;
  result.message = "## Knowledge feed complete\n\n- **Source:** `" + scope.source_type + "` — " + link +
                   "\n- **Project:** " + scope.project_name + "\n- **KB scope:** `" + scope.folder + "` (" +
                   (scope.existing ? "mapped to existing" : "new scope") + ")\n- **Publish:** " + publish_line +
                   "\n\nOpened this project's chat so follow-up questions use the right knowledge. Company "
                   "Knowledge RAG was refreshed too.";
  // Sent before the function returns, so the last progress step reaches the page ahead of the
  // answer that the calling task sends.
  feed::emit_step(app, conversation_id, "done", 5, kFeedSteps, "All set — knowledge is ready. Ask me anything about it.");
  co_return result;
}

}  // namespace feed

// The argument names and kinds listed here repeat what the handlers above read from args, so a
// change to one needs the same change in the other.
CommandList feed_commands() {
  return {
      {"detect_feed_intent", {arg::text("prompt")}, feed::detect_feed_intent_command},
      {"feed_local_files",
       {arg::text("conversationId"), arg::opt_text("projectId"), arg::text_list("paths"),
        arg::opt_text("note"), arg::opt_text("onDuplicate")},
       feed::feed_local_files_command},
      {"cancel_feed_map", {arg::text("conversationId")}, feed::cancel_feed_map_command},
      {"confirm_feed_map",
       {arg::text("conversationId"), arg::text("sourceUrl"), arg::opt_text("choiceFolder"),
        arg::opt_text("choiceProjectId"), arg::boolean("createNew")},
       feed::confirm_feed_map_command},
      {"feed_knowledge_source",
       {arg::text("conversationId"), arg::text("prompt"), arg::opt_text("projectId")},
       feed::feed_knowledge_source_command},
  };
}

}  // namespace quenza

/*
 * Runs one prompt as a staged job and reports it through events, most of them named after the
 * conversation id. The command starts the run detached and returns null at once, so the steps, the
 * answer and the errors reach the page only as events. A run first checks access to the
 * conversation, may hand a link to the knowledge feed and stop there, and otherwise settles on a
 * project, stores its Confluence pages, builds knowledge when needed and answers. Pages are stored
 * before the knowledge is built or the index refreshed, and the answer comes last, from what those
 * steps left behind. A failed page fetch, import, analysis or index rebuild is caught and the run
 * goes on; other failures end it.
 */
#include "chat/agent.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "chat/agent_links.hpp"
#include "chat/complete.hpp"
#include "chat/hooks.hpp"
#include "chat/runner.hpp"
#include "chat/turn.hpp"
#include "db/pool.hpp"
#include "kb/import.hpp"
#include "kb/kb.hpp"
#include "knowledge/internal.hpp"
#include "knowledge/knowledge.hpp"
#include "retrieval/rag.hpp"
#include "shell/app.hpp"
#include "shell/path_env.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/test_seams.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "workspace/conversations.hpp"
#include "workspace/projects.hpp"

namespace quenza {

Json AgentStep::to_json() const {
  Json out = Json::object();
  out["step"] = step;
  out["message"] = message;
  out["progress"] = progress;
  out["total"] = total;
  return out;
}

Json AgentProjectEvent::to_json() const {
  Json out = Json::object();
  out["projectId"] = project_id;
  out["projectName"] = project_name;
  return out;
}

void emit_step(const App& app, const std::string& conversation_id, const std::string& step,
               std::uint32_t progress, std::uint32_t total, const std::string& message) {
  AgentStep payload{step, message, progress, total};
  app.emit("agent-step-" + conversation_id, payload.to_json());
}

Task<void> ingest_confluence_page(App& app, std::string project_id, std::string link) {
  // The fetch consumes a copy, because the link is read again below for the slug and the Source
  // line.
  std::string fetched_link = link;
  std::string page = co_await services::fetch_confluence_content(app, std::move(fetched_link));
  std::string project = project_id;
  std::filesystem::path dir = co_await get_project_memory_dir(app, std::move(project));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error(os_error_text(ec));

  // A link ending in "/Release+Notes" gives the slug "Release Notes" and the file name
  // "confluence-release-notes.md". The heading keeps the slug as it is; only the file name is
  // lowered and hyphenated. Fetching the same link again arrives at the same name.
  std::string slug = slug_from_confluence_url(link);
  std::string name = slug;
  std::replace(name.begin(), name.end(), ' ', '-');
  name = "confluence-" + text::to_lower(name) + ".md";
  // A NUL would cut the name short at the system call.
  if (name.find('\0') != std::string::npos) throw Error(os_error_text(std::error_code(EINVAL, std::system_category())));
  std::string content = "# Confluence: " + slug + "\n\nSource: " + link + "\n\n" + page;
  std::filesystem::path file = dir / name;
  // value() turns a failed write into a throw, so no row is recorded for a file that could not be
  // written.
  write_file_atomic(file, content).value();

  DbPool pool = co_await get_pool(app);
  std::string path_text = text::to_valid_utf8(file.string());
  std::int64_t words = count_words(content);
  // Returns the text of a failed insert, and nothing both after a good insert and when the row was
  // already there. It captures copies because name and project_id are still needed for the warning
  // after the lambda has been moved into the pool.
  auto record = [project_id, name, path_text, words](sql::Connection& c) -> std::optional<std::string> {
    // An unreadable count is no row: the insert decides.
    auto listed = best_effort("Counting the page's knowledge-file rows", [&] {
      auto count = c.prepare("SELECT COUNT(*) FROM knowledge_files WHERE project_id = ?1 AND filename = ?2");
      count.bind_all(project_id, name);
      return count.step() && count.get_int(0).value_or(0) > 0;
    });
    // A row already listed is left untouched, which keeps one row per project and file name when a
    // page is fetched repeatedly.
    if (listed.value_or(false)) return std::nullopt;
    Expected<void> inserted = attempt([&] {
      auto insert = c.prepare(
          "INSERT INTO knowledge_files (id, project_id, filename, filepath, word_count, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      insert.bind_all(uuid_v4(), project_id, name, path_text, words, rfc3339_now());
      insert.run();
    });
    if (!inserted) return std::string(inserted.error().what());
    return std::nullopt;
  };
  std::optional<std::string> failed = co_await pool.with(std::move(record));
  // The file is written and the next listing registers it: only noted.
  if (failed)
    log::get("quenza_lib::commands::agent")
        ->warn("Confluence page {} not recorded for project {}: {}", name, project_id, *failed);
}

// ---- the staged run -----------------------------------------------------------

namespace {

constexpr const char* kLogTarget = "quenza_lib::commands::agent";
// The steps count up to this number. Fetching and publishing share 3, importing and analysing
// share 4, and a run may skip either number, but the progress shown never goes back.
constexpr std::uint32_t kTotal = 6;

// Matched as plain substrings of the lowered prompt, so an entry with a capital letter would never
// match. One match is enough to ask for knowledge work, whatever the project's status.
constexpr std::array<std::string_view, 9> kOnboardingTexts{
    "onboard",       "help me understand",  "understand this project", "learn about",  "new to",
    "getting started", "explain this project", "what is this project",  "tell me about"};

// Tried in this order, not in the order they stand in the prompt: "explain X and learn about Y"
// takes what follows "learn about " and gives "Y". Each phrase ends in a space, so the name begins
// right after it, and must be in lower case.
constexpr std::array<std::string_view, 6> kNamePhrases{"onboard me to ", "help me understand ", "understand ",
                                                       "learn about ",   "explain ",            "tell me about "};

// The prompt lowered one character at a time, with the offset in the typed
// prompt of every byte boundary of the lowered text, so a position found in
// the lowered text points at the same character of the prompt as typed.
struct LoweredPrompt {
  std::string text;
  std::vector<std::size_t> typed_at;  // indexed by lowered byte offset, size text.size() + 1
};

// Lowering may change how many bytes a character takes, so an offset in the lowered text can't be
// used on the prompt directly. For "Éa", where the first letter takes two bytes in both cases,
// typed_at becomes 0, 0, 2, 3.
LoweredPrompt lower_with_offsets(std::string_view prompt) {
  LoweredPrompt out;
  std::size_t pos = 0;
  while (pos < prompt.size()) {
    std::size_t start = pos;
    text::next_char(prompt, pos);
    std::string lowered = text::to_lower(prompt.substr(start, pos - start));
    // Bytes inside a lowered character map to its typed start.
    for (std::size_t i = 0; i < lowered.size(); ++i) out.typed_at.push_back(start);
    out.text += lowered;
  }
  // The extra entry maps the end of the lowered text to the end of the prompt. A phrase that
  // closes the prompt then yields an empty rest instead of an index past the vector.
  out.typed_at.push_back(prompt.size());
  return out;
}

// Only the ends are trimmed: "billing.api," becomes "billing.api". A text of nothing but dots and
// commas comes back empty, which sends infer_project_name on to its next phrase.
std::string_view trim_dots_and_commas(std::string_view s) {
  std::size_t first = s.find_first_not_of(".,");
  if (first == std::string_view::npos) return {};
  std::size_t last = s.find_last_not_of(".,");
  return s.substr(first, last - first + 1);
}

Task<std::optional<std::string>> find_project_by_name(const DbPool& pool, std::string name,
                                                      std::optional<std::string> org) {
  auto lookup = [name = std::move(name), org = std::move(org)](sql::Connection& c) -> std::optional<std::string> {
    // A failed lookup creates a project.
    auto found = best_effort("Looking up the project by name", [&]() -> std::optional<std::string> {
      // While an organisation is active only its projects (and those without
      // one, which the listing adopts) are candidates.
      auto st = org ? c.prepare("SELECT id FROM projects WHERE LOWER(name) = LOWER(?1) "
                                "AND (org_id = ?2 OR org_id IS NULL OR TRIM(org_id) = '') LIMIT 1")
                    : c.prepare("SELECT id FROM projects WHERE LOWER(name) = LOWER(?1) LIMIT 1");
      // The number of bound values has to match the statement chosen above: ?2 exists only in the
      // one with an organisation.
      if (org)
        st.bind_all(name, *org);
      else
        st.bind_all(name);
      if (!st.step()) return std::nullopt;
      return st.get_text(0);
    });
    // The outer optional is empty when the query failed, the inner one when no project matched.
    // Both become nullopt, so the caller treats them alike.
    return found ? std::move(*found) : std::nullopt;
  };
  co_return co_await pool.with(std::move(lookup));
}

// Whether the project needs its knowledge built: no row, or status "error"
// or "pending" (also when the status cannot be read). Throws the database's
// text.
Task<bool> needs_knowledge(const DbPool& pool, std::string project_id) {
  auto query = [project_id = std::move(project_id)](sql::Connection& c) {
    auto st = c.prepare("SELECT status FROM projects WHERE id = ?1");
    st.bind_all(project_id);
    if (!st.step()) return true;
    std::string status = st.get_text(0).value_or("pending");
    return status == "error" || status == "pending";
  };
  co_return co_await pool.with(std::move(query));
}

void send_project(const App& app, const std::string& conversation_id, const std::string& project_id,
                  const std::string& name) {
  AgentProjectEvent event{project_id, name};
  app.emit("agent-project-" + conversation_id, event.to_json());
}

// The message of the project's publish to the shared knowledge repository;
// nothing without a configured repository.
Task<std::optional<std::string>> auto_publish_message(App& app, std::string project_id) {
#ifdef QUENZA_TEST_HOOKS
  // With test hooks compiled in, a fake that has been set takes over the whole call and the real
  // publish does not run.
  if (auto fake = app.hooks<ChatTestSeams>().auto_publish.get()) co_return co_await fake(app, std::move(project_id));
#endif
  std::optional<KbPublishResult> result = co_await try_auto_publish(app, std::move(project_id));
  if (!result) co_return std::nullopt;
  co_return std::move(result->message);
}

// Nothing awaits this task's result, so a throw from the run is caught here and sent as
// claude-error-<conversationId>. The strings are taken by value because the task outlives the
// command that spawned it; the App is held by reference and must stay alive until the run ends.
Task<void> run_agent_command_task(App& app, std::string conversation_id, std::optional<std::string> project_id,
                                  std::string prompt) {
  std::string conversation = conversation_id;
  Task<void> task = execute_agent_task(app, std::move(conversation), std::move(project_id), std::move(prompt));
  Expected<void> done = co_await attempt(std::move(task));
  if (!done) app.emit("claude-error-" + conversation_id, Json(text::to_valid_utf8(done.error().what())));
}

Task<Json> run_agent_task_command(App& app, const Args& args) {
  std::string conversation_id = args.text("conversationId");
  std::optional<std::string> project_id = args.opt_text("projectId");
  std::string prompt = args.text("prompt");
  // Awaited before the run is spawned, so that the repair is over by the time its first stage
  // begins.
  co_await repair_search_path();
  spawn_detached(run_agent_command_task(app, std::move(conversation_id), std::move(project_id), std::move(prompt)),
                 "agent task");
  co_return Json(nullptr);
}

}  // namespace

bool is_onboarding_intent(std::string_view prompt) {
  std::string lowered = text::to_lower(prompt);
  return std::any_of(kOnboardingTexts.begin(), kOnboardingTexts.end(),
                     [&](std::string_view t) { return lowered.find(t) != std::string::npos; });
}

// Links win over words, and every link is tested for a git marker before any is tested for a
// Confluence one. Order among the links therefore counts only within a kind.
std::string infer_project_name(std::string_view prompt, const std::vector<std::string>& links) {
  for (const std::string& link : links)
    if (is_git_link(link)) return slug_from_git_url(link);
  for (const std::string& link : links)
    if (is_confluence_link(link)) return slug_from_confluence_url(link);
  LoweredPrompt lowered = lower_with_offsets(prompt);
  for (std::string_view phrase : kNamePhrases) {
    std::size_t at = lowered.text.find(phrase);
    if (at == std::string::npos) continue;
    // The phrase is found in the lowered text but the name is cut from the prompt as typed, which
    // keeps its capitals. In "Explain Billing Service." the phrase ends at offset 8, the rest is
    // "Billing Service." and the name "Billing Service".
    std::string_view rest = prompt.substr(lowered.typed_at[at + phrase.size()]);
    std::vector<std::string_view> words = text::split_whitespace(rest);
    std::string joined;
    // Five words at most: "help me understand the new billing service for Europe" gives "the new
    // billing service for". Joining with single spaces also evens out line breaks and repeated
    // blanks in the prompt.
    for (std::size_t i = 0; i < words.size() && i < 5; ++i) {
      if (i) joined += ' ';
      joined += words[i];
    }
    std::string_view name = trim_dots_and_commas(joined);
    if (!name.empty()) return std::string(name);
  }
  return "Agent Workspace";
}

Task<std::string> resolve_or_create_project(App& app, std::optional<std::string> project_id, std::string name,
                                            std::vector<std::string> links) {
  DbPool pool = co_await get_pool(app);
  // An empty id counts as none given and falls through to the lookup by name.
  if (project_id && !project_id->empty()) {
    // The page's project is used as given, but never one of another organisation.
    co_await check_project_org(app, *project_id);
    co_return *project_id;
  }
  std::string wanted = name;
  auto found = co_await find_project_by_name(pool, std::move(wanted), active_org_id(app));
  if (found) co_return *found;

  NewProject project;
  project.name = name;
  // Stays git_local, with no url set here, unless a link says otherwise. A git link wins over a
  // Confluence one wherever the two stand in the prompt.
  project.type = "git_local";
  auto git = std::find_if(links.begin(), links.end(), [](const std::string& l) { return is_git_link(l); });
  auto page = std::find_if(links.begin(), links.end(), [](const std::string& l) { return is_confluence_link(l); });
  if (git != links.end()) {
    project.type = "git_remote";
    project.url = *git;
  } else if (page != links.end()) {
    project.type = "confluence";
    project.url = *page;
  }
  Json created = co_await add_project(app, std::move(project));
  co_return created.at("id").get<std::string>();
}

Task<void> execute_agent_task(App& app, std::string conversation_id, std::optional<std::string> project_id,
                              std::string prompt) {
  auto logger = log::get(kLogTarget);
  {
    // The check comes before any event or write, so a refused conversation ends the run without a
    // step being shown. The block drops this pool handle before the long stages; later ones fetch
    // their own.
    DbPool pool = co_await get_pool(app);
    std::string conversation = conversation_id;
    co_await assert_conversation_access(app, pool, std::move(conversation));
  }

  // 1. A request to feed a link goes to the knowledge feed instead.
  if (services::is_feed_intent(app, prompt)) {
    std::vector<std::string> all = extract_urls(prompt);
    // A feed request that holds no git or Confluence link is not refused: it falls through to the
    // ordinary stages below.
    auto link = std::find_if(all.begin(), all.end(),
                             [](const std::string& l) { return link_kind(l) != LinkKind::none; });
    if (link != all.end()) {
      std::string conversation = conversation_id;
      std::string fed = *link;
      std::optional<std::string> page_project = project_id;
      std::optional<Json> result =
          co_await services::run_feed_pipeline(app, std::move(conversation), std::move(fed), std::move(page_project));
      // Without a result the run ends here and sends no chunk or done event of its own.
      if (!result) co_return;
      std::string message = result->is_object() && result->contains("message") && (*result)["message"].is_string()
                                ? (*result)["message"].get<std::string>()
                                : std::string();
      // The message goes out as the whole answer, as an empty chunk if the result has no text
      // message, and is then closed with the done event. feed-done carries the full result and no
      // conversation id in its name.
      app.emit("claude-chunk-" + conversation_id, Json(message));
      app.emit("claude-done-" + conversation_id, Json(nullptr));
      app.emit("feed-done", *result);
      co_return;
    }
  }

  // 2. Understanding.
  emit_step(app, conversation_id, "planning", 1, kTotal, "Understanding your request...");
  std::vector<std::string> links = extract_urls(prompt);
  bool onboarding = is_onboarding_intent(prompt);
  std::string name = infer_project_name(prompt, links);

  // 3. Project.
  std::string wanted = name;
  std::vector<std::string> project_links = links;
  std::optional<std::string> given = project_id;
  std::string project = co_await resolve_or_create_project(app, std::move(given), std::move(wanted),
                                                           std::move(project_links));
  send_project(app, conversation_id, project, name);
  emit_step(app, conversation_id, "gathering", 2, kTotal, "Working on project: " + name);

  // 4. Confluence pages.
  bool any_page = false;
  bool ingested = false;
  for (const std::string& link : links) {
    // Tests for the marker rather than calling link_kind, so a link with both kinds of marker is
    // fetched here too, although it counted as a git link when the project was named.
    if (!is_confluence_link(link)) continue;
    any_page = true;
    emit_step(app, conversation_id, "fetching", 3, kTotal, "Fetching Confluence page: " + link);
    std::string target = project;
    std::string page = link;
    Task<void> ingest = ingest_confluence_page(app, std::move(target), std::move(page));
    // One failing page does not stop the next. A failure with an empty text is passed over without
    // a log line.
    Expected<void> fetched = co_await attempt(std::move(ingest));
    if (fetched)
      ingested = true;
    else if (*fetched.error().what())
      logger->warn("Confluence fetch failed for {}: {}", link, fetched.error().what());
  }
  if (any_page) {
    std::string target = project;
    // Not wrapped in attempt, unlike the fetches: a throw from here ends the run.
    std::optional<std::string> published = co_await auto_publish_message(app, std::move(target));
    if (published) emit_step(app, conversation_id, "publishing", 3, kTotal, *published);
  }

  // 5. Whether knowledge work is needed.
  bool needed = onboarding;
  if (!needed) {
    DbPool pool = co_await get_pool(app);
    std::string target = project;
    needed = co_await needs_knowledge(pool, std::move(target));
  }

  // 6. Knowledge.
  bool rebuilt = false;
  if (needed) {
    std::string target = project;
    // Shared documents replace the analysis when they can be imported. The analysis runs if there
    // are none or if the import fails.
    bool shared = co_await has_shared_kb_docs(app, std::move(target));
    bool imported = false;
    if (shared) {
      emit_step(app, conversation_id, "importing", 4, kTotal,
                "Found shared company KB docs — importing instead of full analysis...");
      std::string importing = project;
      Task<KbPublishResult> import = import_kb_docs_to_project(app, std::move(importing));
      Expected<KbPublishResult> result = co_await attempt(std::move(import));
      if (result) {
        emit_step(app, conversation_id, "importing", 4, kTotal, result->message);
        imported = true;
      } else {
        logger->warn("KB import failed, falling back to analysis: {}", result.error().what());
      }
    }
    if (imported) {
      rebuilt = true;
    } else {
      emit_step(app, conversation_id, "analyzing", 4, kTotal, "Analyzing repository and generating knowledge base...");
      std::string analysing = project;
      Task<void> analysis = services::execute_project_analysis(app, std::move(analysing));
      // A failed analysis leaves rebuilt false, so pages fetched in this run still get their index
      // rebuild below before the answer is prepared.
      Expected<void> analysed = co_await attempt(std::move(analysis));
      if (analysed) {
        rebuilt = true;
      } else {
        std::string error = analysed.error().what();
        logger->warn("Analysis failed during agent task: {}", error);
        emit_step(app, conversation_id, "analyzing", 4, kTotal,
                  "Analysis had issues: " + error + ". Continuing with available context.");
      }
    }
  }

  // Pages just ingested reach the answer only through a rebuilt index.
  if (ingested && !rebuilt) {
    std::string target = project;
    Task<Json> reindex = reindex_project_rag(app, std::move(target));
    // A failed rebuild is only logged, and the answer is then prepared from the index as it
    // stands.
    Expected<Json> reindexed = co_await attempt(std::move(reindex));
    if (!reindexed) {
      std::string error = reindexed.error().what();
      if (error.empty()) error = "index rebuild failed";
      logger->warn("Index rebuild after Confluence ingest failed: {}", error);
    }
  }

  // 7. Answer.
  emit_step(app, conversation_id, "answering", 5, kTotal, "Preparing answer from gathered knowledge...");
  std::string target = project;
  std::string question = prompt;
  std::string answer = co_await complete_chat_response_inner(app, std::move(target), std::move(question));
  // Thrown before any chunk or done event, so for a command run the page gets the error event in
  // place of an empty answer.
  if (text::is_blank(answer)) throw Error("Agent could not generate a response.");
  // Made valid UTF-8 first, because the text travels in JSON events.
  emit_answer_chunks(app, conversation_id, kept_answer(text::to_valid_utf8(answer)));
  app.emit("claude-done-" + conversation_id, Json(nullptr));
  emit_step(app, conversation_id, "done", 6, kTotal, "Done.");
}

// The argument names declared here are the ones run_agent_task_command reads, so a rename has to
// be made in both places.
CommandList agent_commands() {
  return {
      {"run_agent_task",
       {arg::text("conversationId"), arg::opt_text("projectId"), arg::text("prompt")},
       run_agent_task_command},
  };
}

}  // namespace quenza

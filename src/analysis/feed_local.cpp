/*
 * Imports dropped local paths into one project and narrates the work in the conversation. The
 * command only reads its arguments and starts a detached task, which picks the project, stores the
 * files, then has them indexed and handed to context intelligence. Those last two steps are best
 * effort, so files already stored stay in even if either fails. With a note from the user the run
 * ends in a chat turn that answers it; without one it sends a ready-made summary. The conversation
 * id keys the chat events, and a failure in the task comes out as a claude-error event.
 */
#include <algorithm>

#include "analysis/feed.hpp"
#include "chat/agent.hpp"
#include "chat/turn.hpp"
#include "knowledge/hooks.hpp"
#include "knowledge/knowledge.hpp"
#include "retrieval/rag.hpp"
#include "shell/app.hpp"
#include "shell/path_env.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"
#include "workspace/projects.hpp"

namespace quenza::feed {

namespace {

// The total sent with each progress step. The numbers 1 to 4 are written out at the calls, and the
// "ingest" step covers both 2 and 3, so a new step means changing the calls as well.
constexpr std::uint32_t kLocalFeedSteps = 4;
// With 13 imported files, 12 labels are listed and " …" follows.
constexpr std::size_t kMaxLabels = 12;

// Holds its own copies of the arguments, because the detached task goes on after the command has
// returned.
struct LocalFeedRequest {
  std::string conversation_id;
  std::optional<std::string> project_id;
  std::vector<std::string> paths;
  std::optional<std::string> note;
  std::optional<std::string> on_duplicate;
};

// The separator depends on whether text has been written yet, not on the position, so empty parts
// at the start leave no stray separator: "", "a", "b" gives "a, b".
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// A missing key and a value that is not a string both come back as "", so callers cannot tell them
// apart.
std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Having no active organisation counts as personal too. The result picks the wording only; the
// import steps are the same either way.
bool is_personal(const App& app) {
  auto org = active_org(app);
  return !org || text::ascii_lower(org->segment) == "personal";
}

// The kinds present, as the acknowledgement names them.
std::string kind_words(const ImportStats& stats) {
  std::vector<std::string> kinds;
  if (stats.md) kinds.push_back("notes");
  if (stats.pdf) kinds.push_back("PDFs");
  if (stats.images) kinds.push_back("photos");
  if (stats.docs) kinds.push_back("docs");
  if (stats.sheets) kinds.push_back("spreadsheets");
  return kinds.empty() ? "your files" : joined(kinds, ", ");
}

// "1 note, 3 photos": the counted kinds of the personal summary.
std::string counted_kinds(const ImportStats& stats) {
  std::vector<std::string> kinds;
  auto add = [&kinds](std::uint32_t count, const char* word) {
    if (count) kinds.push_back(std::to_string(count) + " " + word + (count == 1 ? "" : "s"));
  };
  add(stats.md, "note");
  add(stats.pdf, "PDF");
  add(stats.images, "photo");
  add(stats.docs, "document");
  add(stats.sheets, "spreadsheet");
  return kinds.empty() ? "your files" : joined(kinds, ", ");
}

// Personal labels are set in backticks and team labels in bold. The result goes into both the
// summary and the prompt of the chat turn.
std::string label_list(const std::vector<std::string>& imported, bool personal) {
  if (imported.empty()) return personal ? "_(your files)_" : "your files";
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < imported.size() && i < kMaxLabels; ++i) {
    std::string label = friendly_shared_label(imported[i]);
    labels.push_back(personal ? "`" + label + "`" : "**" + label + "**");
  }
  std::string out = joined(labels, ", ");
  if (imported.size() > kMaxLabels) out += " …";
  return out;
}

Task<void> local_feed(App& app, LocalFeedRequest request) {
  // The request is a by-value coroutine parameter and lives in the coroutine frame, so this
  // reference stays valid across every co_await below.
  const std::string& conversation_id = request.conversation_id;
  feed::emit_step(app, conversation_id, "detect", 1, kLocalFeedSteps, "Opening what you shared…");
  std::optional<std::string> no_org;
  Json projects = co_await list_projects(app, std::move(no_org));
  // Points into projects, and its metadata is read again after the import, so the list must stay
  // unchanged until then.
  const Json* chosen = nullptr;
  // An empty id counts as no selection and falls back to the first listed project. An id that is
  // not in the list is an error, so files never land in a project the user did not pick.
  if (request.project_id && !request.project_id->empty()) {
    for (const Json& p : projects)
      if (text_of(p, "id") == *request.project_id) {
        chosen = &p;
        break;
      }
    if (!chosen) throw Error("Selected project not found.");
  } else {
    if (projects.empty()) throw Error("No project open. Open a project (or Company Knowledge) before feeding files.");
    chosen = &projects.front();
  }
  std::string project_id = text_of(*chosen, "id");
  std::string project_name = text_of(*chosen, "name");
  AgentProjectEvent notice{project_id, project_name};
  app.emit("agent-project-" + conversation_id, notice.to_json());

  bool personal = is_personal(app);
  feed::emit_step(app, conversation_id, "ingest", 2, kLocalFeedSteps,
            personal ? "Importing into `" + project_name + "` (docs / photos → knowledge)..." : "Reading it carefully…");
  OnDuplicate policy = parse_on_duplicate(request.on_duplicate);
  std::string target = project_id;
  // Copied rather than moved, because request.paths is joined into source_url after the import.
  std::vector<std::string> paths = request.paths;
  ImportStats stats = co_await ingest_local_paths(app, std::move(target), std::move(paths), policy);
  // Only an import that took in nothing stops here, with the importer's first error if there is
  // one. If at least one file was counted, the feed carries on despite errors.
  if (stats.md + stats.pdf + stats.sheets + stats.docs + stats.images == 0) {
    if (!stats.errors.empty()) throw Error(stats.errors.front());
    throw Error(
        "No supported files found. Use Excel, CSV, Word, PDF, Markdown, or photos/screenshots (.xlsx, .csv, .docx, "
        ".pdf, .md, .png, .jpg, .webp, .gif).");
  }
  record_recent_imports(app, project_id, stats.imported);
  feed::emit_step(app, conversation_id, "ingest", 3, kLocalFeedSteps, personal ? "Making this ready to search in chat..." : "Almost ready…");
  {
    // The files are stored; the next rebuild indexes them.
    std::string rebuilt = project_id;
    auto rebuilding = reindex_project_rag(app, std::move(rebuilt));
    co_await best_effort("Indexing the imported files", std::move(rebuilding));
  }
  {
    // Context intelligence only enriches; the files are in.
    std::string handed = project_id;
    std::vector<std::string> written = stats.written;
    auto handing = ingest_imported_files(app, std::move(handed), std::move(written));
    co_await best_effort("Handing the imported files to context intelligence", std::move(handing));
  }

  // A note of nothing but whitespace trims to empty and takes the summary path.
  std::string note(request.note ? text::trim(*request.note) : std::string_view());
  std::string labels = label_list(stats.imported, personal);

  FeedResult result;
  result.project_id = project_id;
  result.project_name = project_name;
  auto metadata = chosen->find("metadata");
  // Stays the reported folder when the project's metadata has no text under kbFolderPath.
  result.kb_folder = "projects/";
  if (metadata != chosen->end() && metadata->is_object()) {
    auto folder = metadata->find("kbFolderPath");
    if (folder != metadata->end() && folder->is_string()) result.kb_folder = folder->get<std::string>();
  }
  result.mapped_existing = true;
  result.source_type = "local";
  result.source_url = joined(request.paths, ", ");

  // The acknowledgement goes out as the first chunk, ahead of the turn's answer. feed-done is sent
  // before the turn starts, so a turn that throws is reported after the feed was already announced
  // as done. The result's message stays empty on this path.
  if (!note.empty()) {
    feed::emit_step(app, conversation_id, "answer", 4, kLocalFeedSteps,
              personal ? "Looking at what you just added..." : "Answering from the files you just added...");
    std::string ack = personal ? "_Got it — saved to **" + project_name + "** (" + kind_words(stats) + ")._\n\n"
                               : "_Got it — added to **" + project_name + "**._\n\n";
    app.emit("claude-chunk-" + conversation_id, Json(ack));
    std::string prompt =
        personal ? note + "\n\n(Context: the user just added these to their personal knowledge: " + labels +
                       ". Answer warmly and clearly using that content. Avoid jargon like RAG, vault, or indexing "
                       "unless they ask how the product works.)"
                 : note + "\n\n(Context: the user just shared these with the team: " + labels +
                       ". Answer warmly and clearly using that content. Avoid jargon like RAG, vault, indexing, or "
                       "feed — speak like a helpful teammate.)";
    app.emit("feed-done", result.to_json());
    ChatTurnRequest turn;
    turn.project_id = project_id;
    turn.conversation_id = conversation_id;
    turn.prompt = std::move(prompt);
    turn.planning_mode = false;
    turn.voice_mode = false;
    co_await run_chat_turn(app, std::move(turn));
    co_return;
  }

  std::string skipped = stats.skipped ? " (" + std::to_string(stats.skipped) + " couldn’t be read)" : std::string();
  std::string summary =
      personal ? "## Added to your knowledge\n\nNice — I saved **" + counted_kinds(stats) + "** into **" +
                     project_name + "**" + skipped + ".\n\n- **Included:** " + labels +
                     "\n- **Backup:** Saved on this device. Backing up to your secure cloud when signed in…\n\nAsk me "
                     "anything about it whenever you’re ready."
               : "## Got it\n\nNice — I’ve taken in " + labels + skipped +
                     ".\n\nWhat would you like to do next?\n- Ask me something about it\n- Get a short summary\n- "
                     "Find a specific detail (policy, date, owner…)";
  feed::emit_step(app, conversation_id, "done", 4, kLocalFeedSteps,
            personal ? "All set — ready when you are." : "All set — what would you like next?");
  // The same text travels twice, as a chat chunk and inside the feed-done result. The chunk has to
  // come before claude-done, which closes the reply.
  result.message = summary;
  app.emit("claude-chunk-" + conversation_id, Json(summary));
  app.emit("claude-done-" + conversation_id, Json(nullptr));
  app.emit("feed-done", result.to_json());
}

Task<void> local_feed_task(App& app, LocalFeedRequest request) {
  // Copied before the request is moved away, since the error event still needs it.
  std::string conversation_id = request.conversation_id;
  auto feeding = local_feed(app, std::move(request));
  Expected<void> fed = co_await attempt(std::move(feeding));
  // The error text may carry bytes from file names, and JSON strings must be valid UTF-8.
  if (!fed) app.emit("claude-error-" + conversation_id, Json(text::to_valid_utf8(fed.error().what())));
}

}  // namespace

Task<Json> feed_local_files_command(App& app, const Args& args) {
  LocalFeedRequest request;
  // Everything is read from args before the first co_await, so the rest of the coroutine does not
  // depend on the caller's reference.
  request.conversation_id = args.text("conversationId");
  request.project_id = args.opt_text("projectId");
  request.paths = args.text_list("paths");
  request.note = args.opt_text("note");
  request.on_duplicate = args.opt_text("onDuplicate");
  co_await repair_search_path();
  if (request.paths.empty()) throw Error("No files selected. Drop or attach markdown / PDF files to feed.");
  // From here on the caller has its null reply and later failures reach only the conversation. An
  // empty path list, checked above, is still thrown to the caller.
  spawn_detached(local_feed_task(app, std::move(request)), "local file feed");
  co_return Json(nullptr);
}

}  // namespace quenza::feed

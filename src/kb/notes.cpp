// Team notes: one Markdown file per note under the project's folder, committed
// and pushed to the team's repository.
#include <system_error>

#include <fmt/format.h>

#include "kb/kb.hpp"
#include "shell/app.hpp"
#include "knowledge/internal.hpp"
#include "retrieval/qa_cache.hpp"
#include "retrieval/rag.hpp"
#include "shell/path_env.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/root_guard.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

// Publishes one team note: it brings the clone up to date, builds the Markdown, picks a file name
// under `team-notes/<type>`, writes it, then commits, pushes and refreshes the search indexes. The
// note's second line, its front-matter title, doubles as its identity, so the name search here
// depends on the layout that format_team_note_markdown produces. The clone's guard travels inside
// `opened` and lasts until the coroutine ends, covering the write and the push. Bad input or a
// failed write throws, while a failed git publish comes back as a message because the note is
// already on disk.
std::string second_line(std::string_view text) {
  auto first = text.find('\n');
  if (first == std::string_view::npos) return {};
  auto second = text.find('\n', first + 1);
  return std::string(text.substr(first + 1, second == std::string_view::npos
                                                  ? std::string_view::npos
                                                  : second - first - 1));
}

// Counts the plain name too, so the names tried are `stem.md`, then `stem-2.md` up to
// `stem-100.md`.
constexpr int kNoteNames = 100;

// Same day and slug: the note of the same title is replaced; a different
// title (every title without ASCII letters or digits slugs to "project")
// gets the next free "-2", "-3", ... up to a bound. A long title is cut so
// that every name fits in one file name.
std::string note_file_name(const fs::path& dir, const std::string& stem, const std::string& title_line) {
  for (int n = 1; n <= kNoteNames; ++n) {
    // The number sits in the tail, which fit_file_name does not shorten. A cut title therefore
    // still gives a different name for each n.
    std::string name = fit_file_name(stem, n == 1 ? std::string(".md") : fmt::format("-{}.md", n));
    fs::path file = dir / name;
    std::error_code ec;
    // Asks about the entry itself, not a link's target, so a dangling link counts as a taken name.
    // The not_found test comes before the ec test because a missing file may set ec as well.
    auto type = fs::symlink_status(file, ec).type();
    if (type == fs::file_type::not_found) return name;
    if (ec) throw Error(fmt::format("Failed to write note: {}", os_error_text(ec)));
    auto existing = read_file_in(file, real_root_of(dir));
    // An existing file that cannot be read, or has another title line, moves the search on to the
    // next number. Titles are compared as written: `Say "hi"` and `Say 'hi'` both give `title:
    // "Say 'hi'"` and count as the same note.
    if (existing && second_line(*existing) == title_line) return name;
  }
  throw Error(fmt::format(
      "Failed to write note: {} notes of this day already start with `{}`; give the note another title.",
      kNoteNames, stem));
}

}  // namespace

Task<KbNotePublishResult> publish_note_to_kb(App& app, std::string project_id, std::string title_in,
                                             std::string note_type_in, std::string content_in) {
  KbProjectRepo repo = co_await open_project_kb(app, project_id);
  // Copied out now because repo is moved into ready_kb_clone_for_publish below.
  fs::path clone = repo.clone;
  std::string title(text::trim(title_in));
  std::string content(text::trim(content_in));
  if (title.empty()) throw Error("Note title is required.");
  if (content.empty()) throw Error("Note content is empty.");
  std::string note_type = normalize_note_type(note_type_in);

  std::string pull_message = "Refreshing knowledge repo before publishing note...";
  std::string clone_message = "Cloning knowledge repo before publishing note...";
  // Keep this object alive to the end: it owns the guard on the clone, and branch and folder below
  // are references into it.
  KbPublishClone opened = co_await ready_kb_clone_for_publish(app, std::move(repo), project_id,
                                                               std::move(pull_message), std::move(clone_message));
  const std::string& branch = opened.branch;
  const std::string& folder = opened.folder;
  fs::path base = kb_folder_in_clone(clone, folder);
  bool at_root = folder.empty() || folder == ".";
  // The path relative to the repository, with forward slashes, for git and for the messages.
  // Folder `apps/web` and type `incidents` give `apps/web/team-notes/incidents`; a folder of `.`
  // gives `team-notes/incidents`.
  std::string notes_rel = (at_root ? std::string() : folder + "/") + "team-notes/" + note_type;
  fs::path notes_dir = base / "team-notes" / note_type;

  auto name = co_await project_name(app, project_id);
  std::string body = format_team_note_markdown(title, note_type, name ? *name : project_id, content);
  std::string stem = chrono_date_stamp() + "-" + slugify_name(title);
  // Captures copies, so the blocking work shares no variables with the coroutine. Choosing the
  // name and writing the file happen in one call, with the clone's guard held throughout.
  auto write = [notes_dir, clone, stem, body]() -> std::string {
    std::error_code ec;
    fs::create_directories(notes_dir, ec);
    if (ec) throw Error(os_error_text(ec));
    // team-notes may be a link that came with the repository.
    if (!canonical_inside(notes_dir, clone))
      throw Error("Invalid knowledge folder: use a relative folder inside the knowledge repository");
    std::string file_name = note_file_name(notes_dir, stem, second_line(body));
    if (auto written = write_file_atomic(notes_dir / file_name, body); !written)
      throw Error(fmt::format("Failed to write note: {}", written.error().what()));
    return file_name;
  };
  std::string file_name = co_await run_blocking(std::move(write));

  KbNotePublishResult result;
  KbKeptWork kept = std::move(opened.kept);
  result.relative_path = notes_rel + "/" + file_name;
  result.folder = folder;
  result.note_type = note_type;
  std::string message = fmt::format("quenza: team {} note \u2014 {}", note_type, title);
  std::string commit_label = "Committing team note to knowledge repo...";
  std::string index_label = "Indexing team note for search...";
  // A git failure arrives here as a value, so the code below can still report where the note was
  // saved. An abandoned publish throws instead.
  Expected<KbGitOutcome> outcome = co_await commit_publish_and_index(
      app, clone, branch, notes_rel, std::move(message), std::move(commit_label), std::move(index_label));
  {
    // Both refreshes run before the outcome is looked at, since the note is in the clone even when
    // git failed.
    auto refreshing = refresh_company_kb_rag(app);
    co_await best_effort("Refreshing the company index after a note", std::move(refreshing));
  }
  {
    auto indexing = reindex_project_rag(app, project_id);
    co_await best_effort("Indexing the project after a note", std::move(indexing));
  }
  if (!outcome) {
    result.message = fmt::format("Saved `{}` locally but git publish failed: {}", result.relative_path,
                                 outcome.error().what());
    // With no outcome there is only the work kept while the clone was made ready to report.
    if (std::string text = kept_work_text(kept); !text.empty()) result.message += " " + text;
    co_return result;
  }
  {
    // Answers cached before this note existed were given without it, so they are dropped once the
    // git step has succeeded.
    auto invalidating = invalidate_qa_cache_for_project(app, project_id);
    co_await best_effort("Forgetting the project's cached answers", std::move(invalidating));
  }
  result.committed = outcome->committed;
  result.pushed = outcome->pushed;
  // Four endings: committed and pushed, committed but not pushed, nothing new while earlier
  // commits were waiting, and nothing to do at all. The third can still have pushed, which
  // waiting_push_text words.
  if (result.committed && result.pushed)
    result.message = fmt::format("Published team {} note to `{}` and pushed to origin/{}.", note_type,
                                 result.relative_path, branch) +
                     waiting_push_suffix(outcome->waiting, true);
  else if (result.committed)
    result.message = fmt::format("Committed `{}` locally, but push failed{}", result.relative_path,
                                 refused_push_text(*outcome, " \u2014 check Git credentials.")) +
        waiting_push_suffix(outcome->waiting, false);
  else if (outcome->waiting > 0)
    result.message = fmt::format("Note `{}` unchanged; {}", result.relative_path,
                                 waiting_push_text(outcome->waiting, outcome->pushed, branch,
                                                   outcome->changed_remotely ? &outcome->files : nullptr));
  else
    result.message = fmt::format("Note `{}` unchanged (nothing new to push).", result.relative_path);
  // The push may set aside more work than the refresh did, so the two are joined before the text
  // is built.
  kept.add(outcome->kept);
  if (std::string text = kept_work_text(kept); !text.empty()) result.message += " " + text;
  emit_kb_sync_done(app);
  co_return result;
}

}  // namespace quenza

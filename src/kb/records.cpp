// The repository's records as the page receives them, and its progress events.
#include <fmt/format.h>

#include "kb/kb.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"

namespace quenza {

// Turns result records into JSON for the page, words what happened to commits and set-aside work,
// and sends the sync events. The publish code puts its messages together from these pieces: a main
// sentence, then waiting_push_suffix or waiting_push_text, and kept_work_text last. The wording
// functions return an empty string when they have nothing to say or take care of their own spacing
// and punctuation, so check both ends before changing either. The JSON keys are what the page
// reads and must change together with it.
Json to_json(const KbPublishResult& r) {
  Json j = Json::object();
  j["folder"] = r.folder;
  j["filesCopied"] = r.files_copied;
  j["committed"] = r.committed;
  j["pushed"] = r.pushed;
  j["message"] = r.message;
  return j;
}

Json to_json(const KbNotePublishResult& r) {
  Json j = Json::object();
  j["relativePath"] = r.relative_path;
  j["folder"] = r.folder;
  j["noteType"] = r.note_type;
  j["committed"] = r.committed;
  j["pushed"] = r.pushed;
  j["message"] = r.message;
  return j;
}

Json to_json(const KbDeleteResult& r) {
  Json j = Json::object();
  j["deleted"] = r.deleted;
  j["paths"] = r.paths;
  j["committed"] = r.committed;
  j["pushed"] = r.pushed;
  j["message"] = r.message;
  return j;
}

Json to_json(const KbReuseStatus& r) {
  Json j = Json::object();
  j["configured"] = r.configured;
  // The key is written even without a folder, with null as its value.
  j["folder"] = json_or_null(r.folder);
  j["fileCount"] = r.file_count;
  j["hasDocs"] = r.has_docs;
  j["message"] = r.message;
  return j;
}

Json to_json(const KbSyncStatus& r) {
  Json j = Json::object();
  j["repoUrl"] = json_or_null(r.repo_url);
  j["branch"] = r.branch;
  j["localPath"] = json_or_null(r.local_path);
  j["lastSyncedAt"] = json_or_null(r.last_synced_at);
  j["fileCount"] = r.file_count;
  j["lastMessage"] = r.last_message;
  j["syncing"] = r.syncing;
  j["backups"] = r.backups;
  return j;
}

// The views are copied into strings, so the JSON does not depend on the caller's text staying
// alive.
Json kb_sync_progress_json(std::string_view step, std::string_view message) {
  Json j = Json::object();
  j["step"] = std::string(step);
  j["message"] = std::string(message);
  return j;
}

Json company_kb_workspace_json(Json project, std::string conversation_id) {
  Json j = Json::object();
  j["project"] = std::move(project);
  j["conversationId"] = std::move(conversation_id);
  return j;
}

// A whole sentence for when there was no new commit. Pushed is tested first, so changed matters
// only after a failed push: null means blame the credentials, otherwise the files are named.
std::string waiting_push_text(std::uint64_t waiting, bool pushed, std::string_view branch,
                              const std::vector<std::string>* changed) {
  if (pushed) return fmt::format("{} waiting commit(s) were pushed to origin/{}.", waiting, branch);
  if (changed)
    return fmt::format("{} waiting commit(s) are still not pushed: {}.", waiting, changed_since_text(*changed));
  return fmt::format(
      "{} waiting commit(s) are still not pushed \u2014 check Git credentials.", waiting);
}

// Starts with a space because it is appended to a finished sentence, and is empty for zero so that
// callers need no test. Here pushed tells whether the new commit went out, taking the earlier ones
// along.
std::string waiting_push_suffix(std::uint64_t waiting, bool pushed) {
  if (waiting == 0) return {};
  if (pushed) return fmt::format(" {} earlier waiting commit(s) went with it.", waiting);
  return fmt::format(" {} earlier commit(s) are waiting too.", waiting);
}

// The lists grow, but there is room for one backup: a later one replaces an earlier one, and an
// empty one leaves it alone.
void KbKeptWork::add(KbKeptWork other) {
  for (auto& b : other.beside) beside.push_back(std::move(b));
  for (auto& d : other.not_deleted) not_deleted.push_back(std::move(d));
  if (!other.backup.empty()) backup = std::move(other.backup);
}

// One sentence for each file or backup, joined by single spaces. Nothing kept gives an empty
// string, which callers test before adding their own space.
std::string kept_work_text(const KbKeptWork& kept) {
  std::vector<std::string> sentences;
  for (const auto& [path, beside] : kept.beside)
    sentences.push_back(fmt::format(
        "`{}` was changed by a colleague too: your version is kept as `{}` beside theirs.", path, beside));
  for (const std::string& path : kept.not_deleted)
    sentences.push_back(fmt::format(
        "`{}` was changed by a colleague, so your delete of it was not applied.", path));
  if (!kept.backup.empty())
    sentences.push_back(fmt::format(
        "Your unpushed work could not be joined with the remote's and is kept in `{}`.", kept.backup));
  std::string out;
  for (const std::string& s : sentences) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

std::string changed_since_text(const std::vector<std::string>& files) {
  // Keeps the message short: seven files give the first five names and ` and 2 more`, while five
  // or fewer are listed in full.
  constexpr std::size_t kNamed = 5;
  std::string list;
  for (std::size_t i = 0; i < files.size() && i < kNamed; ++i) {
    if (!list.empty()) list += ", ";
    list += files[i];
  }
  if (files.size() > kNamed) list += fmt::format(" and {} more", files.size() - kNamed);
  // The files may be unknown, so the brackets are left out instead of standing empty.
  if (list.empty()) return "The knowledge repository changed since your copy";
  return fmt::format("The knowledge repository changed since your copy ({})", list);
}

// Both endings follow `push failed` directly, so each brings its own punctuation: this one starts
// with a colon, and the credentials text must carry its dash and full stop.
std::string refused_push_text(const KbGitOutcome& outcome, std::string_view credentials) {
  if (!outcome.changed_remotely) return std::string(credentials);
  return ": " + changed_since_text(outcome.files) + "; sync to bring your commit onto it.";
}

std::string refresh_text(const KbRefresh& refresh, std::string_view branch) {
  std::string out;
  // Waiting commits are mentioned if they were pushed or if the clone was updated in place.
  const KbWaitingPush& w = refresh.waiting;
  // A fresh clone has set the waiting commits aside (see kept.backup).
  if (w.count > 0 && (w.pushed || refresh.in_place))
    out = waiting_push_text(w.count, w.pushed, branch, w.changed_remotely ? &w.files : nullptr);
  std::string kept = kept_work_text(refresh.kept);
  // The space goes in only when a sentence stands before it, so the text never starts with one.
  if (!kept.empty()) out += (out.empty() ? "" : " ") + kept;
  return out;
}

// An event nobody can receive is no failure of the sync: the senders below go
// on after a failed emit.
void emit_kb_progress(App& app, std::string_view step, std::string_view message) {
  best_effort("Sending the sync progress",
              [&] { app.emit("kb-sync-progress", kb_sync_progress_json(step, message)); });
}

void emit_kb_sync_done(App& app) {
  // The event carries no data; its arrival is the message.
  best_effort("Sending the end of the sync", [&] { app.emit("kb-sync-done", Json(nullptr)); });
}

}  // namespace quenza

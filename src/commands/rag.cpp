/*
 * Keeps each project's recently imported file names and forwards index rebuilds to an installed
 * function. The two parts share nothing: the names live in the app's state under its own mutex,
 * the function in a global slot.
 */
#include "commands/rag.hpp"

#include <algorithm>

#include "shell/app.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

constexpr std::size_t kRecentImportsKept = 20;

// The file-name component, or the whole text when there is none ("", "/",
// "..").
std::string name_component(const std::string& name) {
  std::string_view view = name;
  while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
  // "docs/a.md/" has lost its last slash by now and gives "a.md"; a lone "/" was kept, so its
  // empty last part falls back to the whole text.
  std::string_view last = view;
  if (auto slash = view.rfind('/'); slash != std::string_view::npos) last = view.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return text::to_valid_utf8(name);
  return text::to_valid_utf8(last);
}

std::mutex g_reindex_mutex;
ReindexProjectRagFn g_reindex;

}  // namespace

void record_recent_imports(App& app, const std::string& project_id,
                           const std::vector<std::string>& names) {
  if (names.empty()) return;
  auto* state = app.try_state<RecentImportsState>();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  auto& list = state->by_project[project_id];
  for (const std::string& raw : names) {
    std::string name = name_component(raw);
    // A name imported again moves to the front with a new time. Within a batch the last name ends
    // up first.
    std::erase_if(list, [&](const RecentImportsState::Entry& e) { return e.name == name; });
    list.insert(list.begin(), RecentImportsState::Entry{name, std::chrono::steady_clock::now()});
  }
  // The oldest entries sit at the end: 25 different names leave the last 20.
  if (list.size() > kRecentImportsKept) list.resize(kRecentImportsKept);
}

Task<Json> reindex_project_rag(App& app, std::string project_id) {
  ReindexProjectRagFn fn;
  {
    std::lock_guard lock(g_reindex_mutex);
    fn = g_reindex;
  }
  if (fn) co_return co_await fn(app, std::move(project_id));
  // Until the retrieval index is built there is nothing to rebuild.
  Json status = Json::object();
  status["chunkCount"] = 0;
  status["projectChunks"] = 0;
  status["companyKbChunks"] = 0;
  status["codeChunks"] = 0;
  status["message"] = "Retrieval index is not available in this build";
  co_return status;
}

void set_reindex_project_rag(ReindexProjectRagFn fn) {
  std::lock_guard lock(g_reindex_mutex);
  g_reindex = std::move(fn);
}

}  // namespace quenza

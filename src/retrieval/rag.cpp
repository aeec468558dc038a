#include "retrieval/rag.hpp"

#include <algorithm>

#include "retrieval/recent.hpp"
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
  std::string_view last = view;
  if (auto slash = view.rfind('/'); slash != std::string_view::npos) last = view.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return text::to_valid_utf8(name);
  return text::to_valid_utf8(last);
}

}  // namespace

void record_recent_imports(App& app, const std::string& project_id,
                           const std::vector<std::string>& names) {
  if (names.empty()) return;
  auto* state = app.try_state<RecentImportsState>();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  auto& list = state->by_project[project_id];
  // One time for the whole call, so its last path is the newest.
  const auto now = recent_imports_now();
  for (const std::string& raw : names) {
    std::string name = name_component(raw);
    std::erase_if(list, [&](const RecentImportsState::Entry& e) { return e.name == name; });
    list.insert(list.begin(), RecentImportsState::Entry{name, now});
  }
  if (list.size() > kRecentImportsKept) list.resize(kRecentImportsKept);
}

Task<Json> reindex_project_rag(App&, std::string) {
  // Until the retrieval index is built there is nothing to rebuild.
  Json status = Json::object();
  status["chunkCount"] = 0;
  status["projectChunks"] = 0;
  status["companyKbChunks"] = 0;
  status["codeChunks"] = 0;
  status["message"] = "Retrieval index is not available in this build";
  co_return status;
}

// Not built yet: listed for the contract table, answered as unknown.
CommandList rag_commands() {
  return {
      {"get_rag_status", {arg::text("projectId")}, nullptr},
      {"reindex_rag", {arg::text("projectId")}, nullptr},
  };
}

}  // namespace quenza

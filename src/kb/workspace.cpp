// The start-up pair: the organisation's company-knowledge conversation, and
// the first refresh of its clone.
#include <fmt/format.h>

#include "kb/kb.hpp"
#include "shell/app.hpp"
#include "workspace/conversations.hpp"
#include "workspace/projects.hpp"

namespace quenza {

// Returns the project with one conversation to open, creating either if needed. The result is JSON
// null when there is no project to show.
Task<Json> ensure_company_kb_workspace(App& app) {
  // Overlapping calls for a project without a conversation create only one.
  static auto* locks = new KeyedLock();
  auto org = active_org(app);
  // Calls for different organisations do not wait for each other; calls without one share a key.
  std::string key = org ? org->org_id : std::string();
  auto guard = co_await locks->lock(std::move(key));

  auto id = co_await ensure_company_kb_project(app);
  if (!id) co_return Json(nullptr);
  // Read again because the organisation may have changed during the waits above. The label is used
  // only in a new conversation's title.
  org = active_org(app);
  std::string label = shared_kb_display_name(org ? org->segment : std::string());
  Json projects = co_await list_projects(app, std::nullopt);
  Json project;
  for (const Json& p : projects)
    if (p.value("id", std::string()) == *id) {
      project = p;
      break;
    }
  if (project.is_null()) co_return Json(nullptr);
  Json conversations = co_await list_conversations(app, *id);
  std::string conversation_id;
  // The first listed conversation is reused, so repeated calls add no further ones.
  if (conversations.is_array() && !conversations.empty()) {
    conversation_id = conversations.front().value("id", std::string());
  } else {
    std::string title = fmt::format("Ask {}", label);
    Json created = co_await create_conversation(app, *id, std::move(title));
    conversation_id = created.value("id", std::string());
  }
  co_return company_kb_workspace_json(std::move(project), std::move(conversation_id));
}

// With a URL this is a full sync, and its failure reaches the caller as an exception. Without one,
// only the stored status is read.
Task<KbSyncStatus> initialize_knowledge_base(App& app) {
  std::string url_key = setting_key::knowledge_repo_url;
  auto url = co_await load_setting(app, std::move(url_key));
  if (url) co_return co_await sync_knowledge_repo(app);
  co_return co_await get_kb_sync_status(app);
}

}  // namespace quenza

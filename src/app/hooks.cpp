/*
 * Connects functions of the analysis, feed, knowledge base and retrieval code to the hook sets
 * that other subsystems call through, so those callers need not include the headers of what they
 * reach. Each set is fetched from the App by its type and its slots are filled one by one.
 * Start-up does this before the server accepts requests.
 */
#include "app/hooks.hpp"

#include "analysis/confluence.hpp"
#include "analysis/feed.hpp"
#include "analysis/pipeline.hpp"
#include "chat/hooks.hpp"
#include "intel/context_intel.hpp"
#include "kb/kb.hpp"
#include "knowledge/hooks.hpp"
#include "retrieval/rag.hpp"
#include "shell/app.hpp"
#include "workspace/hooks.hpp"

namespace quenza {

namespace {

// The agent hands a fed link over and passes the feed's result on as JSON.
Task<std::optional<Json>> feed_for_agent(App& app, std::string conversation_id, std::string link,
                                         std::optional<std::string> project_id) {
  // The arguments are owned by this coroutine and moved on, as it has no further use for them.
  auto step = feed::run_feed_pipeline(app, std::move(conversation_id), std::move(link), std::move(project_id));
  std::optional<feed::FeedResult> result = co_await std::move(step);
  // No result stays an empty optional, so the caller can tell it from a JSON value.
  if (!result) co_return std::nullopt;
  co_return result->to_json();
}

}  // namespace

void install_hooks(App& app) {
  auto& workspace = app.hooks<WorkspaceHooks>();
  workspace.ingest_chat_summary.install(hand_off_chat_summary);
  workspace.ensure_project_kb_folder.install(ensure_project_kb_folder);

  auto& knowledge = app.hooks<KnowledgeHooks>();
  knowledge.record_recent_imports.install(record_recent_imports);
  knowledge.reindex_project.install(reindex_project_rag);
  knowledge.ingest_memory_file.install(ingest_memory_file_notice, ingest_memory_files_notice);

  auto& feed_hooks = app.hooks<FeedServices>();
  feed_hooks.fetch_confluence_content.install(fetch_confluence_content);
  feed_hooks.execute_project_analysis.install(analysis::execute_project_analysis);
  feed_hooks.is_feed_intent.install(feed::is_feed_intent);
  feed_hooks.run_feed_pipeline.install(feed_for_agent);
}

}  // namespace quenza

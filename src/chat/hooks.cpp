/*
 * Forwards the chat's calls for feed and analysis work to the functions held in the app's
 * FeedServices hooks, looking each one up at call time, so one installed later is used from then
 * on.
 */
#include "chat/hooks.hpp"

#include "shell/app.hpp"
#include "util/error.hpp"

namespace quenza {

namespace services {

Task<std::string> fetch_confluence_content(App& app, std::string link) {
  auto fn = app.hooks<FeedServices>().fetch_confluence_content.get();
  // Thrown inside a coroutine, so the caller meets it on awaiting the task.
  if (!fn) throw Error("Confluence fetch is not available in this build");
  co_return co_await fn(app, std::move(link));
}

bool is_feed_intent(App& app, std::string_view prompt) {
  auto fn = app.hooks<FeedServices>().is_feed_intent.get();
  // An empty hook short-circuits to false here, so a missing feed is no error for this question.
  return fn && fn(prompt);
}

Task<std::optional<Json>> run_feed_pipeline(App& app, std::string conversation_id, std::string link,
                                            std::optional<std::string> project_id) {
  auto fn = app.hooks<FeedServices>().run_feed_pipeline.get();
  if (!fn) throw Error("Knowledge feed is not available in this build");
  co_return co_await fn(app, std::move(conversation_id), std::move(link), std::move(project_id));
}

Task<void> execute_project_analysis(App& app, std::string project_id) {
  auto fn = app.hooks<FeedServices>().execute_project_analysis.get();
  if (!fn) throw Error("Repository analysis is not available in this build");
  co_await fn(app, std::move(project_id));
}

}  // namespace services

}  // namespace quenza

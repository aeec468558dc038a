#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/hook.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

// The chat sits below the repository analysis and the knowledge feed, which
// use its agent and runners; the agent in turn hands a fed link, a
// Confluence page and a project's analysis to them. They install these at
// start-up; until then no prompt is a feed request and every other call
// fails with its "not available" text.
struct FeedServices {
  // The page's text; throws Error with the reason.
  Hook<Task<std::string>(App&, std::string link)> fetch_confluence_content;
  // Whether a prompt asks to feed its git or Confluence link.
  Hook<bool(std::string_view prompt)> is_feed_intent;
  // Feeds the link; the finished feed's result (a JSON object with its
  // "message"), or nothing while the user is asked to confirm the knowledge
  // scope. Throws Error with the reason.
  Hook<Task<std::optional<Json>>(App&, std::string conversation_id, std::string link,
                                 std::optional<std::string> project_id)>
      run_feed_pipeline;
  // The whole repository analysis of the project, awaited to its end;
  // throws Error with the failing step's text.
  Hook<Task<void>(App&, std::string project_id)> execute_project_analysis;
};

namespace services {

// Throws Error("Confluence fetch is not available in this build") until the
// fetcher is installed.
Task<std::string> fetch_confluence_content(App& app, std::string link);
// False until the feed is installed.
bool is_feed_intent(App& app, std::string_view prompt);
// Throws Error("Knowledge feed is not available in this build") until the
// feed is installed.
Task<std::optional<Json>> run_feed_pipeline(App& app, std::string conversation_id, std::string link,
                                            std::optional<std::string> project_id);
// Throws Error("Repository analysis is not available in this build") until
// the analysis is installed.
Task<void> execute_project_analysis(App& app, std::string project_id);

}  // namespace services

}  // namespace quenza

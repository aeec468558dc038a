#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/registry.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

// True only when the setting web_search_enabled is exactly "1" or "true";
// false when the settings cannot be read.
Task<bool> web_search_enabled(App& app);

// The module's commands, for the dispatcher.
CommandList web_search_commands();

}  // namespace quenza

namespace quenza::sources {

// One public result: title (trimmed, "Untitled" when the service gave none),
// url and snippet (at most 500 characters); url or snippet is not empty.
struct WebSearchHit {
  std::string title;
  std::string url;
  std::string snippet;
};

// One search: the trimmed query, at most 5 hits in the service's order and
// the block that goes into a prompt.
struct WebSearchResult {
  std::string query;
  std::vector<WebSearchHit> hits;
  std::string formatted;
};

Json to_json(const WebSearchHit& hit);
Json to_json(const WebSearchResult& result);

// One search of the public web through Tavily with the user's key. Throws
// Error with "Search query is empty.", the switched-off text, the settings
// error, "Web search needs a Tavily API key. Add it in Settings → Providers.",
// "Web search request failed: …", "Tavily error (<status>): <body>" or the
// client's decoding text.
Task<WebSearchResult> run_tavily_search(App& app, std::string query);

// The Markdown block of the hits for a model prompt, marked as external.
std::string format_web_context(const std::string& query, const std::vector<WebSearchHit>& hits);

// The phrase rules that decide when a chat turn searches the web. Pure and
// deterministic; earlier turns are oldest first.
bool is_web_search_decline(std::string_view text);
bool is_short_web_affirmative(std::string_view text);
// Consents to a search without naming a topic of its own.
bool is_consent_only_prompt(std::string_view text);
// The newest earlier user message that names a topic, trimmed.
std::optional<std::string> pick_topic_from_prior(const std::vector<std::string>& earlier_user_messages);
// The text to search, at most 240 characters; empty for an empty prompt
// without earlier messages.
std::string extract_search_query(std::string_view prompt, const std::vector<std::string>& earlier_user_messages);
bool should_run_web_search(std::string_view prompt, const std::vector<std::string>& recent_assistant_replies);
bool is_asking_about_web_access(std::string_view text);
bool assistant_offered_web_search(std::string_view reply);
// True when one of the newest three replies offered a public web search.
bool recently_offered_web_search(const std::vector<std::string>& recent_assistant_replies);
// A short yes (`is_short_web_affirmative`) that answers such an offer: only
// then does it consent to a search of the earlier question. Without an offer
// "please list the attendees" is a new question, asked as typed.
bool is_web_search_consent(std::string_view prompt, const std::vector<std::string>& recent_assistant_replies);

}  // namespace quenza::sources

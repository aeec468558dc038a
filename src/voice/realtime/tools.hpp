#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/runtime.hpp"

namespace quenza {
class App;
}

namespace quenza::voice {

// The member `key` of an object when it is a string.
std::optional<std::string> string_member(const Json& j, const char* key);

// Whether a finished question deserves a lookup in the project's knowledge
// before the model answers.
bool should_proactive_knowledge(std::string_view project_id, std::string_view transcript);

// The work behind the talk's tool calls and lookups. Each yields the text the
// model gets and never fails: a failed search becomes a text that tells the
// model so.

// `search_web`: the `query` member of the arguments, or the whole text when
// it is not JSON; the formatted results or "Web search failed: <cause>".
Task<std::string> search_web_tool_output(App& app, std::string arguments);

// `ask_knowledge`: the arguments' `project_id` when it names a project of the
// active organisation (else the talk's project) and their `question`, or the
// whole text as the question when it is not JSON.
Task<std::string> ask_knowledge_tool_output(App& app, std::string talk_project, std::string arguments);

// A search the talk starts by itself: the formatted results, or the
// "# Web search unavailable" text with the cause.
Task<std::string> proactive_web_lookup(App& app, std::string query);

}  // namespace quenza::voice

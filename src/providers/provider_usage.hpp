#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/runtime.hpp"
#include "util/json.hpp"
#include "commands/registry.hpp"

namespace quenza {

class App;

// A ProviderUsageRow {provider, keySet, ok, summary, detail, used, limit,
// remaining, unit}: keySet and ok false, "No key configured", the rest null.
Json unset_row(std::string_view provider);

// The Tavily row of a 2xx usage answer (the body as text).
Json tavily_usage_row(std::string_view body);

// Command `fetch_provider_usage`: four rows in the order openai, anthropic,
// google, tavily; the OpenAI and Tavily checks run at the same time. Never
// fails: every problem becomes a row.
Task<Json> fetch_provider_usage(App& app);

// The module's commands, for the dispatcher.
CommandList provider_usage_commands();

}  // namespace quenza

#pragma once
// One chat turn: from the page's question to a started candidate runner (or
// a cache replay). The answer reaches the page only through events.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "providers/models.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

struct ChatTurnRequest {
  std::string project_id;
  std::string conversation_id;
  std::string prompt;
  std::optional<bool> planning_mode;
  std::optional<bool> voice_mode;
  std::optional<std::vector<std::pair<std::string, std::string>>> recent_turns;
};

// Runs the turn up to the start of its background task (the candidate runner
// or the cache replay), which it does not wait for. Throws Error with the
// pool's, the conversation check's, the organisation check's or the provider
// context's text; every other failure is absorbed.
Task<void> run_chat_turn(App& app, ChatTurnRequest request);

// True for a planning turn: the argument when true, a plan request, the
// argument when false, else the setting planning_mode ("1" or "true"
// exactly). Never fails.
Task<bool> resolve_planning_mode(App& app, std::string prompt, std::optional<bool> planning_mode);

// The models one answer may try, from the settings and the provider context.
struct ModelChoice {
  std::string mode;  // agent_mode as stored, "auto" when absent or unreadable
  std::vector<ModelCandidate> candidates;
  ProviderKeys keys;
};
// Takes the pool and the provider context (their failures are thrown with
// their texts); custom_models that cannot be read or parsed count as none.
// Only the exact mode "auto" reorders the candidates for `route`.
Task<ModelChoice> choose_models(App& app, RouteKind route);

// A spoken turn's knowledge context: unchanged up to 6,000 bytes, else the
// longest prefix of whole characters within 6,000 bytes and
// "\n…(truncated for voice)".
std::string cut_for_voice(std::string context);

}  // namespace quenza

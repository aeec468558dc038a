#pragma once

#include <string>
#include <string_view>

#include "commands/registry.hpp"
#include "providers/models.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

// How the assistant names itself, whom it serves and what it says when asked who it is.
struct OrgBranding {
  std::string product_name;
  std::string company_name;
  std::string assistant_intro;
};

// From the settings org_product_name, org_company_name and org_assistant_intro,
// stored values as they are (blank ones included); "Quenza", "your workspace" and
// "I'm your knowledge assistant for {company}." when a key is missing or the settings
// cannot be read. Never fails.
Task<OrgBranding> resolve_org_branding(App& app);

// On only when the setting team_member_mode holds exactly "1" or "true"; off on any
// database failure. Never fails.
Task<bool> resolve_team_member_mode(App& app);

// Deep for every task kind but General, for more than two non-blank lines, or for
// 280 characters or more; otherwise Fast.
RouteKind classify_route(std::string_view prompt, bool planning);

// A plan task, or one of the plan phrases anywhere in the prompt (any case).
bool looks_like_plan_request(std::string_view prompt);

// The module's commands, for the dispatcher.
CommandList chat_commands();

}  // namespace quenza

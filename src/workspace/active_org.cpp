/*
 * Holds the active organisation, with its user, segment and role, as one record shared across the
 * app behind a mutex. Setting replaces the whole record and clearing empties it, while readers
 * take a copy under the lock, so no reference into the shared state gets out. Without the
 * registered state, reads find nothing and clearing does nothing, but setting throws.
 */
#include <string>

#include "workspace/projects.hpp"
#include "commands/registry.hpp"
#include "shell/app.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

// An absent value becomes an empty string, so absent and blank input end up the same.
std::string normalized(const std::optional<std::string>& value, bool lower) {
  if (!value) return {};
  std::string trimmed(text::trim(*value));
  return lower ? text::to_lower(trimmed) : trimmed;
}

Task<Json> set_active_org_command(App& app, const Args& args) {
  set_active_org(app, args.text("orgId"), args.opt_text("segment"), args.opt_text("userId"),
                 args.opt_text("role"));
  co_return nullptr;
}

Task<Json> clear_active_org_command(App& app, const Args&) {
  clear_active_org(app);
  co_return nullptr;
}

}  // namespace

std::optional<ActiveOrg> active_org(const App& app) {
  ActiveOrgState* state = app.try_state<ActiveOrgState>();
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mutex);
  return state->org;
}

std::optional<std::string> active_org_id(const App& app) {
  auto org = active_org(app);
  // A blank id counts as none, so callers need to test only for absence.
  if (!org || text::is_blank(org->org_id)) return std::nullopt;
  return org->org_id;
}

std::optional<std::string> active_user_id(const App& app) {
  auto org = active_org(app);
  if (!org || text::is_blank(org->user_id)) return std::nullopt;
  return org->user_id;
}

void set_active_org(App& app, std::string_view org_id, std::optional<std::string> segment,
                    std::optional<std::string> user_id, std::optional<std::string> role) {
  // The record is completed before the lock is taken, so a missing org_id throws with the previous
  // organisation still in place.
  ActiveOrg org;
  org.org_id = std::string(text::trim(org_id));
  if (org.org_id.empty()) throw Error("org_id is required");
  // An absent segment takes "smb" here and a blank one on the next line; " SMB " also ends as
  // "smb". The user id below keeps its case.
  org.segment = normalized(segment ? segment : std::optional<std::string>("smb"), true);
  if (org.segment.empty()) org.segment = "smb";
  org.user_id = normalized(user_id, false);
  org.role = normalized(role, true);

  ActiveOrgState* state = app.try_state<ActiveOrgState>();
  if (!state) throw Error("Active org state not initialized");
  std::lock_guard lock(state->mutex);
  state->org = std::move(org);
}

void clear_active_org(App& app) {
  ActiveOrgState* state = app.try_state<ActiveOrgState>();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->org.reset();
}

CommandList active_org_commands() {
  return {
      {"set_active_org",
       {arg::text("orgId"), arg::opt_text("segment"), arg::opt_text("userId"),
        arg::opt_text("role")},
       set_active_org_command},
      {"clear_active_org", {}, clear_active_org_command},
  };
}

}  // namespace quenza

#include <optional>
#include <utility>

#include "chat/chat.hpp"
#include "db/pool.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"
#include "workspace/settings.hpp"

namespace quenza {

Task<OrgBranding> resolve_org_branding(App& app) {
  // Unreadable settings: the defaults below.
  Task<SettingsMap> load = load_settings_map(app);
  std::string what = "Reading the branding settings";
  SettingsMap settings = (co_await best_effort(std::move(what), std::move(load))).value_or(SettingsMap{});
  auto stored = [&settings](const char* key) -> const std::string* {
    auto it = settings.find(key);
    return it == settings.end() ? nullptr : &it->second;
  };
  OrgBranding out;
  const std::string* product = stored("org_product_name");
  out.product_name = product ? *product : "Quenza";
  const std::string* company = stored("org_company_name");
  out.company_name = company ? *company : "your workspace";
  const std::string* intro = stored("org_assistant_intro");
  out.assistant_intro =
      intro ? *intro : "I'm your knowledge assistant for " + out.company_name + ".";
  co_return out;
}

namespace {

Task<bool> read_team_member_mode(App& app) {
  DbPool pool = co_await get_pool(app);
  auto read = [](sql::Connection& c) {
    auto st = c.prepare("SELECT value FROM settings WHERE key = 'team_member_mode'");
    if (!st.step()) return false;
    std::optional<std::string> value = st.get_text(0);
    return value && setting_is_true(*value);
  };
  co_return co_await pool.with(std::move(read));
}

}  // namespace

Task<bool> resolve_team_member_mode(App& app) {
  // Unreadable settings: not a team member.
  Task<bool> read = read_team_member_mode(app);
  std::string what = "Reading the team member mode";
  co_return (co_await best_effort(std::move(what), std::move(read))).value_or(false);
}

}  // namespace quenza

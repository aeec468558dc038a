/*
 * Turns stored settings into the assistant's identity and the team-mode switch. Both lookups fall
 * back to a fixed result, so a chat turn goes on when the settings cannot be read.
 */
#include <optional>
#include <utility>

#include "chat/chat.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"
#include "workspace/settings.hpp"

namespace quenza {

Task<OrgBranding> resolve_org_branding(App& app) {
  // Unreadable settings: the defaults below.
  Task<SettingsMap> load = load_settings_map(app);
  std::string what = "Reading the branding settings";
  SettingsMap settings = (co_await best_effort(std::move(what), std::move(load))).value_or(SettingsMap{});
  // Null means the key is missing, while a stored blank gives a pointer to an empty string and is
  // kept. The pointers reach into `settings`, which must outlive them.
  auto stored = [&settings](const char* key) -> const std::string* {
    auto it = settings.find(key);
    return it == settings.end() ? nullptr : &it->second;
  };
  OrgBranding out;
  const std::string* product = stored(setting_key::org_product_name);
  out.product_name = product ? *product : "Quenza";
  const std::string* company = stored(setting_key::org_company_name);
  out.company_name = company ? *company : "your workspace";
  // The default intro is built from `out.company_name`, so the company must be resolved first.
  const std::string* intro = stored(setting_key::org_assistant_intro);
  out.assistant_intro =
      intro ? *intro : "I'm your knowledge assistant for " + out.company_name + ".";
  co_return out;
}

Task<bool> resolve_team_member_mode(App& app) {
  std::string key = setting_key::team_member_mode;
  std::optional<std::string> value = co_await read_setting_or_none(app, std::move(key));
  co_return value && setting_is_true(*value);
}

}  // namespace quenza

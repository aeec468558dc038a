#include <exception>
#include <optional>
#include <utility>

#include "chat/chat.hpp"
#include "db/pool.hpp"
#include "shell/app.hpp"
#include "workspace/settings.hpp"

namespace quenza {

Task<OrgBranding> resolve_org_branding(App& app) {
  SettingsMap settings;
  try {
    settings = co_await load_settings_map(app);
  } catch (const std::exception&) {
    // Unreadable settings: the defaults below.
  }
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

Task<bool> resolve_team_member_mode(App& app) {
  try {
    DbPool pool = co_await get_pool(app);
    auto read = [](sql::Connection& c) {
      auto st = c.prepare("SELECT value FROM settings WHERE key = 'team_member_mode'");
      if (!st.step()) return false;
      std::optional<std::string> value = st.get_text(0);
      return value && setting_is_true(*value);
    };
    co_return co_await pool.with(std::move(read));
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace quenza

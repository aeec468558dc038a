#include "sources/web_search.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "db/pool.hpp"
#include "shell/app.hpp"
#include "workspace/settings.hpp"

namespace quenza {

Task<std::vector<std::pair<std::string, std::string>>> load_recent_turns(App& app, std::string conversation_id,
                                                                         std::int64_t limit) {
  using Turns = std::vector<std::pair<std::string, std::string>>;
  try {
    DbPool pool = co_await get_pool(app);
    auto read = [conversation_id, limit](sql::Connection& c) {
      auto st = c.prepare(
          "SELECT role, content FROM messages WHERE conversation_id = ?1 ORDER BY created_at DESC LIMIT ?2");
      st.bind_all(conversation_id, limit);
      Turns turns;
      while (st.step()) {
        std::optional<std::string> role = st.get_text(0);
        std::optional<std::string> content = st.get_text(1);
        // One unreadable row spoils the whole history.
        if (!role || !content) return Turns{};
        turns.emplace_back(std::move(*role), std::move(*content));
      }
      std::reverse(turns.begin(), turns.end());
      return turns;
    };
    co_return co_await pool.with(std::move(read));
  } catch (const std::exception&) {
    co_return Turns{};
  }
}

Task<bool> web_search_enabled(App& app) {
  try {
    SettingsMap settings = co_await load_settings_map(app);
    auto it = settings.find("web_search_enabled");
    co_return it != settings.end() && setting_is_true(it->second);
  } catch (const std::exception&) {
    co_return false;
  }
}

// Not built yet: listed for the contract table, answered as unknown.
CommandList web_search_commands() {
  return {
      {"search_web", {arg::text("query")}, nullptr},
  };
}

}  // namespace quenza

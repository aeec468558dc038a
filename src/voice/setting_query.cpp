#include "voice/setting_query.hpp"

#include "db/pool.hpp"
#include "shell/app.hpp"
#include "util/text.hpp"

namespace quenza::voice {

Task<std::optional<std::string>> query_setting(App& app, std::string key) {
  DbPool pool = co_await get_pool(app);
  auto query = [key = std::move(key)](sql::Connection& c) -> std::optional<std::string> {
    auto st = c.prepare("SELECT value FROM settings WHERE key = ?1");
    st.bind_all(key);
    if (!st.step()) return std::nullopt;
    return st.get_text(0);
  };
  co_return co_await pool.with(std::move(query));
}

Task<std::optional<std::string>> query_openai_key(App& app) {
  std::string name = "openai_api_key";
  auto value = co_await query_setting(app, std::move(name));
  if (!value) co_return std::nullopt;
  std::string key(text::trim(*value));
  if (key.empty()) co_return std::nullopt;
  co_return key;
}

}  // namespace quenza::voice

/*
 * Wraps `read_setting` for one fixed name, so that callers get the same nullopt for an absent
 * value and a whitespace-only one.
 */
#include "voice/setting_query.hpp"

#include "util/text.hpp"
#include "workspace/settings.hpp"

namespace quenza::voice {

Task<std::optional<std::string>> query_openai_key(App& app) {
  std::string name = "openai_api_key";
  auto value = co_await read_setting(app, std::move(name));
  if (!value) co_return std::nullopt;
  std::string key(text::trim(*value));
  if (key.empty()) co_return std::nullopt;
  co_return key;
}

}  // namespace quenza::voice

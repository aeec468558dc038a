#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/runtime.hpp"
#include "util/json.hpp"
#include "commands/registry.hpp"

namespace quenza {

class App;
namespace sql {
class Connection;
}

using SettingsMap = std::map<std::string, std::string>;

// Every row of the settings table, read afresh at each call; a NULL (or
// otherwise non-text) key or value counts as the empty text. Fails with the
// pool's or the database's text.
Task<SettingsMap> load_settings_map(App& app);

// One setting's stored value as it is: nothing for a missing row or a value
// that is neither text nor bytes. Fails with the database's text.
std::optional<std::string> read_setting(sql::Connection& c, std::string_view key);
// The same through the pool; fails with the pool's or the database's text.
Task<std::optional<std::string>> read_setting(App& app, std::string key);
// The same, with nothing too when the value cannot be read (the failure is
// logged): for a setting whose absence has a default.
Task<std::optional<std::string>> read_setting_or_none(App& app, std::string key);
// The setting's value as stored, unless missing, blank or unreadable.
Task<std::optional<std::string>> load_setting(App& app, std::string key);

// INSERT OR REPLACE of one pair, key and value stored unchanged.
Task<void> save_setting(App& app, std::string key, std::string value);

// The page's typed view: the 30-key AppSettings object in its fixed order.
Json app_settings_from_map(const SettingsMap& map);
Task<Json> get_settings(App& app);

// A setting is on only for the texts "1" and "true".
bool setting_is_true(const std::string& text);

// The module's commands, for the dispatcher.
CommandList settings_commands();

}  // namespace quenza

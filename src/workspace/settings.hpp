#pragma once
#include <map>
#include <string>

#include "util/runtime.hpp"
#include "util/json.hpp"
#include "commands/registry.hpp"

namespace quenza {

class App;

using SettingsMap = std::map<std::string, std::string>;

// Every row of the settings table, read afresh at each call; a NULL (or
// otherwise non-text) key or value counts as the empty text. Fails with the
// pool's or the database's text.
Task<SettingsMap> load_settings_map(App& app);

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

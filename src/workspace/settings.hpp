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

// The settings table's keys, each spelt once: the page's view of the settings
// and every reader name them from here.
namespace setting_key {
inline constexpr const char* claude_cli_path = "claude_cli_path";
inline constexpr const char* confluence_base_url = "confluence_base_url";
inline constexpr const char* confluence_token = "confluence_token";
inline constexpr const char* default_memory_path = "default_memory_path";
inline constexpr const char* theme = "theme";
inline constexpr const char* agent_mode = "agent_mode";
inline constexpr const char* custom_models = "custom_models";
inline constexpr const char* voice_gender = "voice_gender";
inline constexpr const char* voice_engine = "voice_engine";
inline constexpr const char* openai_api_key = "openai_api_key";
inline constexpr const char* anthropic_api_key = "anthropic_api_key";
inline constexpr const char* google_api_key = "google_api_key";
inline constexpr const char* tavily_api_key = "tavily_api_key";
inline constexpr const char* web_search_enabled = "web_search_enabled";
inline constexpr const char* agentic_mode = "agentic_mode";
inline constexpr const char* team_member_mode = "team_member_mode";
inline constexpr const char* knowledge_repo_url = "knowledge_repo_url";
inline constexpr const char* knowledge_repo_branch = "knowledge_repo_branch";
inline constexpr const char* read_mode = "read_mode";
inline constexpr const char* planning_mode = "planning_mode";
inline constexpr const char* realtime_talk = "realtime_talk";
inline constexpr const char* talk_idle_secs = "talk_idle_secs";
inline constexpr const char* talk_max_mins = "talk_max_mins";
inline constexpr const char* talk_default_ptt = "talk_default_ptt";
inline constexpr const char* realtime_voice = "realtime_voice";
inline constexpr const char* context_profile = "context_profile";
inline constexpr const char* ctx_history_turns = "ctx_history_turns";
inline constexpr const char* ctx_rag_chars = "ctx_rag_chars";
inline constexpr const char* ctx_max_output_tokens = "ctx_max_output_tokens";
inline constexpr const char* live_market_enabled = "live_market_enabled";
// Outside the page's view: written by the organisation's set-up or by hand.
inline constexpr const char* org_product_name = "org_product_name";
inline constexpr const char* org_company_name = "org_company_name";
inline constexpr const char* org_assistant_intro = "org_assistant_intro";
inline constexpr const char* kb_committer_email = "kb_committer_email";
}  // namespace setting_key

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

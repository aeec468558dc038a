/*
 * Stores settings as text rows and turns them into a typed JSON object for the page. A write goes
 * from save_setting_command through save_setting into the table. A read of the whole set goes from
 * load_settings_map to app_settings_from_map, which converts each kFields entry with field_value.
 * Single settings take a separate path, where read_setting, read_setting_or_none and load_setting
 * each turn more cases into "nothing" than the one before. Types are checked on reading, not on
 * saving, so a malformed number can be stored and then shows up as null.
 */
#include "workspace/settings.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include "commands/registry.hpp"
#include "db/pool.hpp"
#include "db/with_pool.hpp"
#include "shell/app.hpp"
#include "shell/path_env.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/json_depth.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

enum class Kind { Text, TextOr, Json, Bool, U64, I64, U32 };

struct Field {
  const char* json_key;
  const char* setting_key;
  Kind kind;
  const char* fallback = nullptr;  // for TextOr
};

// A setting reaches the page only through a row here, and the row order is the order in which
// app_settings_from_map inserts the keys. field_value reads the fallback for TextOr rows alone.
constexpr Field kFields[] = {
    {"claudeCliPath", setting_key::claude_cli_path, Kind::Text},
    {"confluenceBaseUrl", setting_key::confluence_base_url, Kind::Text},
    {"confluenceToken", setting_key::confluence_token, Kind::Text},
    {"defaultMemoryPath", setting_key::default_memory_path, Kind::Text},
    {"theme", setting_key::theme, Kind::TextOr, "obsidian"},
    {"agentMode", setting_key::agent_mode, Kind::TextOr, "auto"},
    {"customModels", setting_key::custom_models, Kind::Json},
    {"voiceGender", setting_key::voice_gender, Kind::Text},
    {"voiceEngine", setting_key::voice_engine, Kind::Text},
    {"openaiApiKey", setting_key::openai_api_key, Kind::Text},
    {"anthropicApiKey", setting_key::anthropic_api_key, Kind::Text},
    {"googleApiKey", setting_key::google_api_key, Kind::Text},
    {"tavilyApiKey", setting_key::tavily_api_key, Kind::Text},
    {"webSearchEnabled", setting_key::web_search_enabled, Kind::Bool},
    {"agenticMode", setting_key::agentic_mode, Kind::Bool},
    {"teamMemberMode", setting_key::team_member_mode, Kind::Bool},
    {"knowledgeRepoUrl", setting_key::knowledge_repo_url, Kind::Text},
    {"knowledgeRepoBranch", setting_key::knowledge_repo_branch, Kind::Text},
    {"readMode", setting_key::read_mode, Kind::Bool},
    {"planningMode", setting_key::planning_mode, Kind::Bool},
    {"realtimeTalk", setting_key::realtime_talk, Kind::Bool},
    {"talkIdleSecs", setting_key::talk_idle_secs, Kind::U64},
    {"talkMaxMins", setting_key::talk_max_mins, Kind::U64},
    {"talkDefaultPtt", setting_key::talk_default_ptt, Kind::Bool},
    {"realtimeVoice", setting_key::realtime_voice, Kind::Text},
    {"contextProfile", setting_key::context_profile, Kind::Text},
    {"ctxHistoryTurns", setting_key::ctx_history_turns, Kind::I64},
    {"ctxRagChars", setting_key::ctx_rag_chars, Kind::U64},
    {"ctxMaxOutputTokens", setting_key::ctx_max_output_tokens, Kind::U32},
    {"liveMarketEnabled", setting_key::live_market_enabled, Kind::Bool},
};

// An optional "+" (or, when signed, "-") and one or more decimal digits,
// nothing else, within the type's range.
template <class T>
Json strict_integer(std::string_view s) {
  bool negative = false;
  // std::from_chars accepts no leading "+", so the sign comes off here and only a minus is put
  // back. For an unsigned T a "-" stays in the text and fails the digit check below.
  if (!s.empty() && (s[0] == '+' || (std::is_signed_v<T> && s[0] == '-'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches the empty text and also a sign on its own, since "+" leaves nothing once the prefix is
  // removed.
  if (s.empty()) return nullptr;
  for (char c : s)
    if (c < '0' || c > '9') return nullptr;
  // The minus goes back on before parsing because the lowest signed value has no positive
  // counterpart: "-9223372036854775808" fits std::int64_t, while its digits alone would overflow.
  std::string digits = negative ? "-" + std::string(s) : std::string(s);
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // An overflow gives null, not a clamped number: for std::uint32_t "4294967295" is accepted and
  // "4294967296" is not.
  if (ec != std::errc() || end != digits.data() + digits.size()) return nullptr;
  return value;
}

Json any_json(const std::string& text) {
  // Sorted keys and no insignificant white space, whatever the stored form.
  // The parser would skip a leading byte-order mark; a JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return nullptr;
  SortedJson parsed = parse_outside_json<SortedJson>(text);
  if (parsed.is_discarded()) return nullptr;
  return Json(parsed);
}

Json field_value(const Field& f, const std::string* text) {
  // A missing row differs from an empty one: with no "theme" row the page gets "obsidian", but a
  // stored empty text comes back as the empty text. The other kinds give null for a missing row,
  // so a Bool setting can be null, true or false.
  if (!text) return f.kind == Kind::TextOr ? Json(f.fallback) : Json(nullptr);
  switch (f.kind) {
    case Kind::Text:
    case Kind::TextOr: return *text;
    case Kind::Json: return any_json(*text);
    // Unlike the number kinds, an unrecognised text is not null here: "yes" and "TRUE" both give
    // false.
    case Kind::Bool: return setting_is_true(*text);
    case Kind::U64: return strict_integer<std::uint64_t>(*text);
    case Kind::I64: return strict_integer<std::int64_t>(*text);
    case Kind::U32: return strict_integer<std::uint32_t>(*text);
  }
  return nullptr;
}

Task<Json> save_setting_command(App& app, const Args& args) {
  // Named first: g++ 12 destroys temporaries of a co_await expression twice.
  auto key = args.text("key");
  auto value = args.text("value");
  // A runner path that leads nowhere would be taken over the one on the
  // search path; only a program that is there is kept.
  if (key == setting_key::claude_cli_path && !value.empty() && !find_on_search_path(value))
    throw Error("No program at " + value);
  // The check above throws before this write, so a refused path leaves the stored one in place. An
  // empty value skips the check, which lets the path be cleared.
  co_await save_setting(app, std::move(key), std::move(value));
  co_return nullptr;
}

Task<Json> get_settings_command(App& app, const Args&) { co_return co_await get_settings(app); }

}  // namespace

bool setting_is_true(const std::string& text) { return text == "1" || text == "true"; }

Task<SettingsMap> load_settings_map(App& app) {
  DbPool pool = co_await get_pool(app);
  co_return co_await pool.with([](sql::Connection& c) {
    // Keys that are not valid UTF-8 share the empty key, where a later row overwrites an earlier
    // one.
    SettingsMap map;
    auto st = c.prepare("SELECT key, value FROM settings");
    // Bytes that are not UTF-8 cannot be read as text: the empty text instead.
    auto text_at = [&st](int col) {
      std::string value = st.text_or(col);
      return text::is_valid_utf8(value) ? value : std::string();
    };
    while (st.step()) map[text_at(0)] = text_at(1);
    return map;
  });
}

std::optional<std::string> read_setting(sql::Connection& c, std::string_view key) {
  auto st = c.prepare("SELECT value FROM settings WHERE key = ?1");
  st.bind_all(std::string(key));
  if (!st.step()) return std::nullopt;
  return st.get_text(0);
}

Task<std::optional<std::string>> read_setting(App& app, std::string key) {
  auto read = [key = std::move(key)](sql::Connection& c) { return read_setting(c, key); };
  co_return co_await with_pool(app, std::move(read));
}

Task<std::optional<std::string>> read_setting_or_none(App& app, std::string key) {
  // Built first, because the next line moves the key away.
  std::string what = "Reading the setting " + key;
  auto reading = read_setting(app, std::move(key));
  auto value = co_await best_effort(std::move(what), std::move(reading));
  // The result has two layers: the outer one is empty when the reading failed, the inner one when
  // there was no value. Both become nullopt.
  co_return value ? std::move(*value) : std::nullopt;
}

Task<std::optional<std::string>> load_setting(App& app, std::string key) {
  auto value = co_await read_setting_or_none(app, std::move(key));
  // A value of three spaces counts as unset, while " abc " is returned with its spaces.
  if (!value || text::is_blank(*value)) co_return std::nullopt;
  co_return value;
}

Task<void> save_setting(App& app, std::string key, std::string value) {
  DbPool pool = co_await get_pool(app);
  // Capturing by reference works because key and value live in this coroutine's frame, which stays
  // suspended until the insert is done.
  co_await pool.with([&key, &value](sql::Connection& c) {
    c.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)")
        .bind_all(key, value)
        .run();
  });
}

Json app_settings_from_map(const SettingsMap& map) {
  Json out = Json::object();
  // The loop follows kFields, not the map, so each page key appears even when its row is missing,
  // and stored keys outside the table, such as org_product_name, are left out.
  for (const Field& f : kFields) {
    auto it = map.find(f.setting_key);
    out[f.json_key] = field_value(f, it == map.end() ? nullptr : &it->second);
  }
  return out;
}

Task<Json> get_settings(App& app) {
  SettingsMap map = co_await load_settings_map(app);
  co_return app_settings_from_map(map);
}

CommandList settings_commands() {
  return {
      {"save_setting", {arg::text("key"), arg::text("value")}, save_setting_command},
      {"get_settings", {}, get_settings_command},
  };
}

}  // namespace quenza

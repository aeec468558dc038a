#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "db/sqlite.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace quenza {

// The module's commands, for the dispatcher.
CommandList strategy_commands();

}  // namespace quenza

namespace quenza::trading {

struct StrategySlot {
  std::string role;
  std::string label;
  std::string title;
};

struct SessionWindow {
  std::string label;
  std::string start;
  std::string end;
  std::int32_t priority = 0;
};

struct TradeWay {
  std::string id;
  std::string name;
  std::string rules;
};

struct StrategySample {
  std::string id;
  std::string way_id;
  std::string role;
  std::string label;
  std::optional<std::string> title;
  std::string path;
  std::optional<std::string> note;
  std::optional<std::string> vision_summary;
  std::optional<std::string> original_name;
};

struct PracticeStrategy {
  std::string id;
  std::string project_id;
  std::string name;
  std::string domain;
  std::string rules;
  std::vector<StrategySlot> slots;
  std::string timezone;
  std::vector<SessionWindow> sessions;
  std::vector<TradeWay> trade_ways;
  std::vector<StrategySample> samples;
  bool active = true;
  std::string created_at;
  std::string updated_at;
};

// Writers: every key in its fixed order, null for an absent optional.
Json to_json(const StrategySlot& v);
Json to_json(const SessionWindow& v);
Json to_json(const TradeWay& v);
Json to_json(const StrategySample& v);
Json to_json(const PracticeStrategy& v);
template <class T>
Json to_json(const std::vector<T>& list) {
  Json out = Json::array();
  for (const T& v : list) out.push_back(to_json(v));
  return out;
}

// Readers, one set of rules for the `_json` columns and the command argument
// (the argument reader's record check): nullopt when any element does not
// read. The `*_from` forms take a list the argument reader has accepted.
std::optional<std::vector<StrategySlot>> read_slots(const Json& list);
std::optional<std::vector<SessionWindow>> read_sessions(const Json& list);
std::optional<std::vector<TradeWay>> read_trade_ways(const Json& list);
std::optional<std::vector<StrategySample>> read_samples(const Json& list);

// A row of "SELECT * FROM practice_strategies ...", columns by name. Throws
// Error with the database layer's text when `id`, `project_id` or `name`
// cannot be read; every list column falls back on its own rule.
PracticeStrategy row_to_strategy(const sql::Statement& row);
// Steps the statement to its end; the first failing row fails the list.
std::vector<PracticeStrategy> strategies_from_rows(sql::Statement& statement);

std::vector<StrategySlot> default_trading_slots();
std::vector<SessionWindow> default_sessions();

// "H:MM"-like text to "HH:MM", or none.
std::optional<std::string> normalize_hhmm(std::string_view text);
std::vector<StrategySlot> normalize_slots(const std::optional<std::vector<StrategySlot>>& slots);
std::vector<SessionWindow> normalize_sessions(const std::optional<std::vector<SessionWindow>>& sessions);
std::string normalize_timezone(const std::optional<std::string>& timezone);
std::vector<TradeWay> normalize_trade_ways(const std::optional<std::vector<TradeWay>>& ways);

// The coach's image test: png, jpg, jpeg, webp, gif, bmp (no heic).
bool is_image_path(std::string_view path);

// The current time (test-fixable), whole seconds, "Z".
std::string now_iso();

// The project's strategies, active first, then most recently updated; the
// project id is used as given. Throws Error with the pool's, the database's
// or the first bad row's text.
Task<std::vector<PracticeStrategy>> list_practice_strategies(App& app, std::string project_id);
// The project's active strategy with the latest `updated_at`, or none.
Task<std::optional<PracticeStrategy>> get_active_practice_strategy(App& app, std::string project_id);

// ---- saving, deleting and clearing ---------------------------------------------

// The save of `upsert_practice_strategy` from its checked input object.
// Throws Error with the validation, file and database texts.
Task<PracticeStrategy> upsert_practice_strategy(App& app, Json input);
// Copies the given samples into <memory>/strategies/<id>/samples and gives
// each its vision digest; the persisted list.
Task<std::vector<StrategySample>> persist_and_vision_samples(App& app, std::filesystem::path memory,
                                                             std::string strategy_id,
                                                             std::vector<TradeWay> ways,
                                                             std::vector<StrategySample> samples);
// The Markdown mirror <memory>/strategies/<id>.md, and its text.
std::string strategy_markdown(const PracticeStrategy& strategy);
void write_strategy_md(const std::filesystem::path& memory, const PracticeStrategy& strategy);
// The file name of a persisted sample at position `n`.
std::string sample_file_name(std::size_t n, const StrategySample& sample, std::string_view ext);
Task<void> delete_practice_strategy(App& app, std::string project_id, std::string strategy_id);
// The number of rows deleted.
Task<std::int64_t> clear_practice_strategies(App& app, std::string project_id);

// The active strategy as a prompt block of a chat turn: absent when there is
// none or it cannot be read; begins with two line feeds.
Task<std::optional<std::string>> active_strategy_prompt_block(App& app, std::string project_id);
std::string render_strategy_block(const PracticeStrategy& strategy);

}  // namespace quenza::trading

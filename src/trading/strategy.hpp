#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "db/sqlite.hpp"
#include "journal/practice_strategy.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace quenza {

// The module's commands, for the dispatcher.
CommandList strategy_commands();

}  // namespace quenza

namespace quenza::trading {

// The strategy record is the journal's, which files entries against it.
using journal::PracticeStrategy;
using journal::SessionWindow;
using journal::StrategySample;
using journal::StrategySlot;
using journal::TradeWay;
using journal::default_sessions;
using journal::default_trading_slots;
using journal::get_active_practice_strategy;
using journal::list_practice_strategies;
using journal::read_samples;
using journal::read_sessions;
using journal::read_slots;
using journal::read_trade_ways;
using journal::row_to_strategy;
using journal::strategies_from_rows;
using journal::to_json;


// "H:MM"-like text to "HH:MM", or none.
std::optional<std::string> normalize_hhmm(std::string_view text);
std::vector<StrategySlot> normalize_slots(const std::optional<std::vector<StrategySlot>>& slots);
std::vector<SessionWindow> normalize_sessions(const std::optional<std::vector<SessionWindow>>& sessions);
std::string normalize_timezone(const std::optional<std::string>& timezone);
std::vector<TradeWay> normalize_trade_ways(const std::optional<std::vector<TradeWay>>& ways);

// The coach's image test: png, jpg, jpeg, webp, gif, bmp (no heic).
bool is_coach_image_path(std::string_view path);

// The current time (test-fixable), whole seconds, "Z".
std::string now_iso();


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

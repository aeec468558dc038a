#pragma once
// The practice strategy record that journal entries are filed against and the
// trading coach edits: its parts, their JSON forms and its rows.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace quenza {
class App;
}

namespace quenza::journal {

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

// The project's strategies, active first, then most recently updated; the
// project id is used as given. Throws Error with the pool's, the database's
// or the first bad row's text.
Task<std::vector<PracticeStrategy>> list_practice_strategies(App& app, std::string project_id);
// The project's active strategy with the latest `updated_at`, or none.
Task<std::optional<PracticeStrategy>> get_active_practice_strategy(App& app, std::string project_id);

}  // namespace quenza::journal

#include "trading/strategy.hpp"

namespace quenza {

// Not built yet: listed for the contract table, answered as unknown.
CommandList strategy_commands() {
  return {
      {"clear_practice_strategies", {arg::text("projectId")}, nullptr},
      {"delete_practice_strategy", {arg::text("projectId"), arg::text("strategyId")}, nullptr},
      {"get_active_practice_strategy", {arg::text("projectId")}, nullptr},
      {"list_practice_strategies", {arg::text("projectId")}, nullptr},
      {"upsert_practice_strategy", {arg::record("input", "UpsertStrategyInput")}, nullptr},
  };
}

}  // namespace quenza

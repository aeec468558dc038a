#include "trading/playbook.hpp"

namespace quenza {

// Not built yet: listed for the contract table, answered as unknown.
CommandList playbook_commands() {
  return {
      {"update_playbook_assist_outcome", {arg::text("assistId"), arg::text("outcome")}, nullptr},
      {"list_playbook_assists", {arg::text("projectId"), arg::opt_int("limit")}, nullptr},
      {"evaluate_playbook_assist", {arg::record("input", "PlaybookAssistInput")}, nullptr},
  };
}

}  // namespace quenza

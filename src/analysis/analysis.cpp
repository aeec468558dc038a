#include "analysis/analysis.hpp"

namespace quenza {

// Not built yet: listed for the contract table, answered as unknown.
CommandList analysis_commands() {
  return {
      {"analyze_project", {arg::text("projectId")}, nullptr},
      {"cancel_project_analysis", {arg::text("projectId")}, nullptr},
  };
}

}  // namespace quenza

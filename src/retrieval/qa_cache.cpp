#include "retrieval/qa_cache.hpp"

namespace quenza {

// Not built yet: listed for the contract table, answered as unknown.
CommandList qa_cache_commands() {
  return {
      {"get_qa_cache_stats", {arg::text("projectId")}, nullptr},
      {"clear_qa_cache", {arg::text("projectId")}, nullptr},
      {"list_qa_cache", {arg::text("projectId")}, nullptr},
  };
}

}  // namespace quenza

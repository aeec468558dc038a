#include "intel/collab_sync.hpp"

namespace quenza {

// Not built yet: listed for the contract table, answered as unknown.
CommandList collab_sync_commands() {
  return {
      {"get_collab_sync_cursor", {}, nullptr},
      {"project_collab_knowledge", {arg::record("input", "CollabProjectInput")}, nullptr},
  };
}

}  // namespace quenza

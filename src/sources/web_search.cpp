#include "sources/web_search.hpp"

namespace quenza {

// Not built yet: listed for the contract table, answered as unknown.
CommandList web_search_commands() {
  return {
      {"search_web", {arg::text("query")}, nullptr},
  };
}

}  // namespace quenza

#include "trading/market_data.hpp"

namespace quenza {

// Not built yet: listed for the contract table, answered as unknown.
CommandList market_data_commands() {
  return {
      {"fetch_market_quotes", {arg::text_list("symbols")}, nullptr},
      {"fetch_market_quote", {arg::text("symbol")}, nullptr},
  };
}

}  // namespace quenza

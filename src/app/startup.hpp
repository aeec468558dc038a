#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace quenza {

struct StartOptions {
  bool headless = false;
  std::uint16_t port = 0;
  std::optional<std::string> dev_url;
  std::optional<std::string> test_dialogs;
};

// The ordered start-up: search-path repair, logging, the application and its
// managed state, the plug-ins, the dispatcher and setup hook, the compiled-in
// configuration, building, and the event loop. Returns only on a start-up
// failure (status 101).
int start_application(const StartOptions& options);

}  // namespace quenza

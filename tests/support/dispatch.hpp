#pragma once
#include <string_view>
#include <utility>
#include <vector>

#include "commands/registry.hpp"

namespace quenza::testing {

// The app's command table with some handlers replaced (nullptr: unbuilt).
Dispatcher dispatcher_with(const std::vector<std::pair<std::string_view, Handler>>& handlers);

// A bridge dispatch function that runs calls on `d` (which must outlive it).
Dispatch dispatch_on(const Dispatcher& d);

}  // namespace quenza::testing

#pragma once
#include <functional>
#include <string>

#include "util/runtime.hpp"
#include "util/json.hpp"

namespace quenza {

class App;

// The outcome of one command call, as the bridge answers it.
struct CallOutcome {
  bool ok = false;
  Json value;         // the result, when ok
  std::string error;  // the error text, when not ok
};

// Runs one named command with its JSON arguments to completion; never throws.
using Dispatch = std::function<Task<CallOutcome>(App&, std::string name, Json args)>;

}  // namespace quenza

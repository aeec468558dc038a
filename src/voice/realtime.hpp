#pragma once

#include "commands/registry.hpp"
#include <functional>
#include <memory>
#include <mutex>

namespace quenza {

// The command channel of the running realtime talk (none while no talk runs).
struct RealtimeState {
  struct Channel;
  std::mutex mutex;
  std::shared_ptr<Channel> channel;
};

// The module's commands, for the dispatcher.
CommandList realtime_commands();

}  // namespace quenza

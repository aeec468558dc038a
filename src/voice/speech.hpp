#pragma once

#include "commands/registry.hpp"
#include "util/stop_flag.hpp"
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quenza {

class ChildProcess;

// The playing speech process and a stop request.
struct SpeechState {
  std::mutex mutex;
  std::shared_ptr<ChildProcess> playing;
  // Set when a holder failed under the lock; the state is then left alone.
  bool poisoned = false;
  // The latest call's stop: set by `stop_speaking` and by the next call, so
  // that a stopped or overtaken call ends at once and never speaks.
  std::shared_ptr<StopFlag> current_stop;
};

// The module's commands, for the dispatcher.
CommandList speech_commands();

}  // namespace quenza

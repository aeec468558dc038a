#pragma once

#include "commands/registry.hpp"
#include <atomic>
#include <memory>
#include <mutex>

namespace quenza {

class ChildProcess;

// The playing speech process and a stop request.
struct SpeechState {
  std::mutex mutex;
  std::shared_ptr<ChildProcess> playing;
  std::atomic<bool> stop_requested{false};
};

// The module's commands, for the dispatcher.
CommandList speech_commands();

}  // namespace quenza

#pragma once

#include "commands/registry.hpp"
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
  std::atomic<bool> stop_requested{false};
  // Counts `speak_text` calls, so that a call overtaken by a newer one stops
  // trying further voices over it.
  std::atomic<std::uint64_t> generation{0};
};

// The module's commands, for the dispatcher.
CommandList speech_commands();

}  // namespace quenza

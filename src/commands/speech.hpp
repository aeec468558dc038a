#pragma once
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

}  // namespace quenza

#pragma once

#include "commands/registry.hpp"
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quenza {

class ChildProcess;

// Per project: the cancel flag of its running analysis and the child process
// it runs. Each map has its own lock, held for one look-up or update.
struct AnalysisState {
  std::mutex cancel_mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancel_flags;
  std::mutex child_mutex;
  std::map<std::string, std::shared_ptr<ChildProcess>> children;
};

// The module's commands, for the dispatcher.
CommandList analysis_commands();

}  // namespace quenza

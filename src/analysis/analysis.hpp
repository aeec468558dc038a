#pragma once

#include "commands/registry.hpp"
#include "util/runtime.hpp"
#include "util/stop_flag.hpp"
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quenza {

class App;
class ChildProcess;

// Per project: the cancel flag of its running analysis (what waits on a silent
// runner or a model slot waits on it too) and the child process
// it runs. Each map has its own lock, held for one look-up or update.
struct AnalysisState {
  std::mutex cancel_mutex;
  std::map<std::string, std::shared_ptr<StopFlag>> cancel_flags;
  std::mutex child_mutex;
  std::map<std::string, std::shared_ptr<ChildProcess>> children;

  // The project's flag; false when it has none.
  bool is_cancelled(const std::string& project_id);
  // The project's current flag, or nullptr.
  std::shared_ptr<StopFlag> cancel_flag(const std::string& project_id);
};

// The module's commands, for the dispatcher.
CommandList analysis_commands();

namespace analysis {

// Stores a fresh, unset flag for the project (nothing without the state) and
// returns it (nullptr then).
std::shared_ptr<StopFlag> register_analysis_cancel_flag(App& app, const std::string& project_id);
// Whether the project's analysis was asked to stop; false without the state.
bool is_cancelled(App& app, const std::string& project_id);
// The flag that a waiting task should watch, or nullptr without the state.
std::shared_ptr<StopFlag> cancel_flag(App& app, const std::string& project_id);

// The running git process of the analysis, for the cancel command to kill.
// Removal takes out only that same child and does not end it.
void register_child(App& app, const std::string& project_id, std::shared_ptr<ChildProcess> child);
void remove_child(App& app, const std::string& project_id, const std::shared_ptr<ChildProcess>& child);

// The events of an analysis; failures to send are ignored.
// analysis-progress-<id>: {"step","progress","total","message"}.
void emit_progress(App& app, const std::string& project_id, std::string step, std::uint32_t progress,
                   std::uint32_t total, std::string message);
// analysis-log-<id>: one line as a JSON string.
void emit_log(App& app, const std::string& project_id, const std::string& line);
// analysis-done-<id>: null.
void emit_done(App& app, const std::string& project_id);

// The one error text of a cancelled analysis.
inline constexpr const char* kCancelledText = "Analysis cancelled by user.";

}  // namespace analysis

}  // namespace quenza

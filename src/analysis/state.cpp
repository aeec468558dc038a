// The shared state of running analyses (cancel flags with their wake-up, the
// running git child) and the three per-project events.
#include "analysis/analysis.hpp"
#include "retrieval/code_index.hpp"
#include "shell/app.hpp"
#include "shell/process.hpp"
#include "util/expected.hpp"

namespace quenza {

bool AnalysisState::is_cancelled(const std::string& project_id) {
  auto flag = cancel_flag(project_id);
  return flag && flag->is_set();
}

std::shared_ptr<StopFlag> AnalysisState::cancel_flag(const std::string& project_id) {
  std::lock_guard lock(cancel_mutex);
  auto it = cancel_flags.find(project_id);
  return it == cancel_flags.end() ? nullptr : it->second;
}

namespace analysis {

std::shared_ptr<StopFlag> register_analysis_cancel_flag(App& app, const std::string& project_id) {
  auto* state = app.try_state<AnalysisState>();
  if (!state) return nullptr;
  auto flag = std::make_shared<StopFlag>();
  std::lock_guard lock(state->cancel_mutex);
  state->cancel_flags[project_id] = flag;
  return flag;
}

bool is_cancelled(App& app, const std::string& project_id) {
  auto* state = app.try_state<AnalysisState>();
  return state && state->is_cancelled(project_id);
}

std::shared_ptr<StopFlag> cancel_flag(App& app, const std::string& project_id) {
  auto* state = app.try_state<AnalysisState>();
  return state ? state->cancel_flag(project_id) : nullptr;
}

void register_child(App& app, const std::string& project_id, std::shared_ptr<ChildProcess> child) {
  auto* state = app.try_state<AnalysisState>();
  if (!state) return;
  std::lock_guard lock(state->child_mutex);
  state->children[project_id] = std::move(child);
}

void remove_child(App& app, const std::string& project_id, const std::shared_ptr<ChildProcess>& child) {
  auto* state = app.try_state<AnalysisState>();
  if (!state) return;
  std::lock_guard lock(state->child_mutex);
  auto it = state->children.find(project_id);
  // A second analysis of the project may have registered its own git since.
  if (it != state->children.end() && it->second == child) state->children.erase(it);
}

// An event nobody can receive is no failure of the analysis: the senders
// below go on after a failed emit.
void emit_progress(App& app, const std::string& project_id, std::string step, std::uint32_t progress,
                   std::uint32_t total, std::string message) {
  AnalysisProgress record{std::move(step), progress, total, std::move(message)};
  best_effort("Sending the analysis progress", [&] { app.emit("analysis-progress-" + project_id, to_json(record)); });
}

void emit_log(App& app, const std::string& project_id, const std::string& line) {
  best_effort("Sending an analysis log line", [&] { app.emit("analysis-log-" + project_id, Json(line)); });
}

void emit_done(App& app, const std::string& project_id) {
  best_effort("Sending the end of the analysis", [&] { app.emit("analysis-done-" + project_id, Json(nullptr)); });
}

}  // namespace analysis

}  // namespace quenza

#include "analysis/analysis.hpp"

#include "analysis/pipeline.hpp"
#include "shell/app.hpp"
#include "shell/path_env.hpp"
#include "shell/process.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "workspace/project_status.hpp"

namespace quenza {

namespace {

constexpr const char* kLogTarget = "quenza_lib::commands::analysis";

// Never fails once its argument is read: the flag, the kill, the status and
// the event are each tried and their failures ignored.
Task<Json> cancel_project_analysis_command(App& app, const Args& args) {
  auto project_id = args.text("projectId");
  log::get(kLogTarget)->info("Cancelling analysis for project: {}", project_id);
  if (auto* state = app.try_state<AnalysisState>()) {
    std::shared_ptr<StopFlag> flag;
    {
      std::lock_guard lock(state->cancel_mutex);
      auto& entry = state->cancel_flags[project_id];
      if (!entry) entry = std::make_shared<StopFlag>();
      flag = entry;
    }
    // Outside the lock: a woken waiter may look its flag up at once.
    flag->set();
    std::lock_guard lock(state->child_mutex);
    auto it = state->children.find(project_id);
    if (it != state->children.end()) {
      std::shared_ptr<ChildProcess> child = std::move(it->second);
      state->children.erase(it);
      // A child that already ended cannot be killed again.
      best_effort("Stopping the analysis's child", [&] { child->kill(); });
    }
  }
  {
    // The cancel stands even when the status row cannot be written.
    std::string id = project_id;
    std::string status = "ready";
    auto updating = stamp_project_status(app, std::move(id), std::move(status));
    co_await best_effort("Marking the cancelled project ready", std::move(updating));
  }
  analysis::emit_progress(app, project_id, "error", 0, 1, analysis::kCancelledText);
  co_return Json(nullptr);
}

// Returns only when the analysis has ended; its progress reaches the page as
// events on the way.
Task<Json> analyze_project_command(App& app, const Args& args) {
  auto project_id = args.text("projectId");
  co_await repair_search_path();
  co_await analysis::execute_project_analysis(app, std::move(project_id));
  co_return Json(nullptr);
}

}  // namespace

CommandList analysis_commands() {
  return {
      {"analyze_project", {arg::text("projectId")}, analyze_project_command},
      {"cancel_project_analysis", {arg::text("projectId")}, cancel_project_analysis_command},
  };
}

}  // namespace quenza

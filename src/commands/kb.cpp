/*
 * Forwards the request for a project's knowledge folder to the installed function, copied under
 * the mutex so that no lock is held across the await; with none installed, the task fails.
 */
#include "commands/kb.hpp"

#include <mutex>

#include "util/error.hpp"

namespace quenza {

namespace {
std::mutex g_mutex;
EnsureProjectKbFolderFn g_ensure;
}  // namespace

Task<std::string> ensure_project_kb_folder(App& app, std::string project_id) {
  EnsureProjectKbFolderFn fn;
  {
    std::lock_guard lock(g_mutex);
    fn = g_ensure;
  }
  if (!fn) throw Error("Company knowledge repository is not available in this build");
  co_return co_await fn(app, std::move(project_id));
}

void set_ensure_project_kb_folder(EnsureProjectKbFolderFn fn) {
  std::lock_guard lock(g_mutex);
  g_ensure = std::move(fn);
}

}  // namespace quenza

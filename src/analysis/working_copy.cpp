// The analysis working copy of a git project: a shallow clone kept under the
// project folder and refreshed by a pull before every analysis.
#include <system_error>

#include <fmt/format.h>

#include "analysis/analysis.hpp"
#include "analysis/pipeline.hpp"
#include "kb/kb.hpp"
#include "shell/app.hpp"
#include "shell/process.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace quenza::analysis {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWorkingCopyLog = "quenza_lib::commands::analysis";

// Success starts out false and is set only from an exit code, so a child whose events end without
// a termination event counts as failed.
struct GitRun {
  std::string output;
  bool success = false;
};

// Reads one git child to its end: each line goes to the page as it comes;
// the child stays registered for the cancel command meanwhile.
Task<GitRun> read_git_output(App& app, const std::string& project_id, std::shared_ptr<ChildProcess> child) {
  register_child(app, project_id, child);
  // The destructor runs on each way out of the coroutine, including the throw on cancellation. It
  // keeps its own pointer to the child because remove_child compares pointers before erasing. The
  // project id is held by reference, so the caller's string has to outlive the awaited task.
  struct Unregister {
    App& app;
    const std::string& project_id;
    std::shared_ptr<ChildProcess> child;
    ~Unregister() { remove_child(app, project_id, child); }
  } unregister{app, project_id, child};
  GitRun run;
  for (;;) {
    std::optional<ProcessEvent> event = co_await child->next_event();
    if (!event) break;
    // The flag is looked at after each event and before that event is handled, so a cancelled run
    // ends with the cancel error even when the event in hand is git's own termination.
    if (is_cancelled(app, project_id)) throw Error(kCancelledText);
    if (event->kind == ProcessEvent::Kind::Terminated) {
      run.success = event->status.code && *event->status.code == 0;
      break;
    }
    std::string line = text::to_valid_utf8(event->bytes);
    run.output += line;
    // git repeats the address in some of its messages.
    emit_log(app, project_id, redact_git_url(line));
  }
  co_return run;
}

std::shared_ptr<ChildProcess> spawn_git(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = std::move(args);
  return ChildProcess::spawn_events(std::move(spec));
}

// The error code overload does not throw, and a missing folder is no error. If something could not
// be removed, the clone that follows reports it, since git refuses a target folder that is not
// empty.
void remove_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// Only the presence of ".git" is tested, not its health: a damaged checkout passes here, fails its
// pull and is then cloned afresh. A folder that cannot be examined counts as no checkout.
bool has_checkout(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder, ec) && fs::exists(folder / ".git", ec);
}

Task<void> clone(App& app, const std::string& project_id, const std::string& address, const fs::path& folder) {
  std::string shown = redact_git_url(address);
  std::string path_text = text::to_valid_utf8(folder.string());
  emit_progress(app, project_id, "scanning", 0, 5, fmt::format("Cloning Git repository: {}...", shown));
  emit_log(app, project_id, fmt::format("$ git clone --depth 1 {} {}", shown, path_text));
  // "--" keeps an address git would read as an option from ever being one.
  Expected<std::shared_ptr<ChildProcess>> child =
      attempt([&] { return spawn_git({"clone", "--depth", "1", "--", address, path_text}); });
  // There are two ways to fail: spawning threw, or it returned a null pointer. The second has no
  // error text, so the reason in the message stays empty.
  if (!child || !*child)
    throw Error(fmt::format("Failed to spawn git clone: {}. Make sure 'git' is installed in your PATH.",
                            child ? "" : child.error().what()));
  GitRun run = co_await read_git_output(app, project_id, std::move(*child));
  if (!run.success)
    throw Error(fmt::format("git clone failed: {}", redact_git_url(text::trim(run.output))));
}

}  // namespace

// The parameters are taken by value so that the coroutine's frame owns them while it is suspended;
// the references handed to the helpers point into that frame.
Task<void> clone_git_repository(App& app, std::string project_id, std::string address, fs::path working_copy) {
  if (text::is_blank(address))
    throw Error(
        "Git repository URL is missing or empty for this project. Please delete and re-add the project with a "
        "valid URL.");
  // Calling front() is defined here only because the blank test above has already thrown for an
  // empty address.
  if (address.front() == '-') throw Error(fmt::format("Invalid repository address: {}", redact_git_url(address)));
  if (has_checkout(working_copy)) {
    std::string path_text = text::to_valid_utf8(working_copy.string());
    emit_progress(app, project_id, "scanning", 0, 5,
                  fmt::format("Updating repository via git pull: {}...", redact_git_url(address)));
    emit_log(app, project_id, fmt::format("$ git -C {} pull", path_text));
    // The pull takes its remote from the checkout's own configuration. The address serves only the
    // progress message here, and the clone if the pull fails.
    Expected<std::shared_ptr<ChildProcess>> child = attempt([&] { return spawn_git({"-C", path_text, "pull"}); });
    if (!child || !*child)
      throw Error(fmt::format("Failed to spawn git pull: {}", child ? "" : child.error().what()));
    GitRun run = co_await read_git_output(app, project_id, std::move(*child));
    // A failed pull is not final and falls through to a fresh clone. A cancelled one throws out of
    // read_git_output before this point, so the existing copy is kept.
    if (run.success) co_return;
    log::get(kWorkingCopyLog)->warn("git pull failed, performing fresh clone: {}", text::trim(run.output));
    remove_folder(working_copy);
  } else {
    // A folder without ".git" may be left from an interrupted clone and would make git refuse the
    // target.
    remove_folder(working_copy);
  }
  co_await clone(app, project_id, address, working_copy);
}

}  // namespace quenza::analysis

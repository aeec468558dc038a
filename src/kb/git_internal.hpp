// The git runner's pieces that the repository's git steps share.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kb/kb.hpp"
#include "shell/process.hpp"
#include "util/log.hpp"

namespace quenza::kb_git {

std::shared_ptr<spdlog::logger> logger();
// The path as git is given it: text, invalid UTF-8 replaced.
std::string path_arg(const std::filesystem::path& p);
// Runs git with its output collected; the limit applies (a time-out throws
// "Git timed out after 45s ({})"), a cancelled caller kills the child. A lock
// file a killed git left in the clone ("-C" <clone> first) is removed before
// the step, and a step that failed on one is run once more.
Task<ProcessOutput> run_git_output(std::vector<std::string> args,
                                   std::chrono::milliseconds limit = kGitTimeout);
// The same without a limit, for the steps that only read.
Task<ProcessOutput> run_git_captured(std::vector<std::string> args);
// The commit a revision names, or nothing.
Task<std::optional<std::string>> rev_parse(std::string dir, std::string rev);
// The remote-tracking branch of `branch`.
std::string tracking_ref(std::string_view branch);
// The NUL-separated fields of a "-z" output.
std::vector<std::string> nul_fields(std::string_view out);
// How catching up with the remote went: joined, the remote not reached (the
// clone left as it was), or a clone that cannot be joined with it.
enum class KbCatchUp { joined, unreachable, apart };
Task<KbCatchUp> catch_up(App& app, std::string dir, std::string branch, KbKeptWork* kept);
// Removes a lock file older than every git this process runs; whether it did.
bool remove_stale_lock(const std::filesystem::path& lock);
// The clone's own work when it is about to be replaced: whether it holds
// changes or commits on no remote branch (`old_remote` is where the remote
// branch stood before the last fetch), and the paths they touch. Nothing
// when git cannot tell.
Task<std::optional<std::vector<std::string>>> own_work_paths(std::filesystem::path clone,
                                                             std::optional<std::string> old_remote);
// Moves a clone with work of its own aside ("<clone>.backup-<stamp>"); the
// backup's folder.
std::filesystem::path back_up_clone(const std::filesystem::path& clone);
// Whether every path of the backup's own work reads the same in the new clone.
bool backup_already_in(const std::filesystem::path& backup, const std::filesystem::path& clone,
                       const std::vector<std::string>& paths);

}  // namespace quenza::kb_git

#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/runtime.hpp"

namespace quenza {

// Repairs the search path so that tools installed for the user's login shell
// are found by a program started from the desktop: the login shell's PATH
// when it answers, followed by the folders of the process's own PATH it
// lacks; else the inherited PATH completed with the usual folders.
// Never fails. The login shell's answer is kept for a minute while the
// shell program is unchanged on disk.
void fix_path_env();
// The start-up repair, begun on a thread of its own so that serving does
// not wait for the login shell. Until it has ended, current_search_path(),
// find_on_search_path() and fix_path_env() wait for it, so no child starts
// with the unrepaired path. The process environment keeps the PATH it was
// started with; children get the repaired one in theirs.
void begin_path_repair();
// fix_path_env on the blocking pool, for a coroutine about to start a tool
// (the login shell may take a while).
Task<void> repair_search_path();

// The search path as last repaired (the inherited PATH before the first
// repair). Child processes get this value in their environment.
std::string current_search_path();

// The first executable regular file called `name` on the current search
// path; a name with a slash is taken as it is.
std::optional<std::filesystem::path> find_on_search_path(std::string_view name);

// The repair rule without the login shell: `login_output` is the shell's
// output when it exited 0, `inherited` the PATH value when set.
std::string repair_search_path(const std::optional<std::string>& login_output,
                               const std::optional<std::string>& inherited);

// While true (single-threaded start-up), a repair also writes the process
// environment; afterwards only the guarded value changes, because setenv
// while other threads read the environment is unsafe.
void set_environment_writes(bool enabled);

}  // namespace quenza

#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quenza {

// Starts the user's default handler for an address that passed the check.
// Tests put a recorder here instead of xdg-open.
using LinkLauncher = std::function<void(const std::string& url)>;

// The refusal text for an address the page may not open, or nullopt when it
// is an absolute http:, https: (with a host) or mailto: address without
// white space or control characters.
std::optional<std::string> check_link(std::string_view url);

// Runs `xdg-open <url>` with an argument vector (no shell), standard input
// from /dev/null, in a new process group; the child is reaped in the
// background. Throws Error "Could not open the address: <reason>" when the
// program cannot be started.
void launch_with_xdg_open(const std::string& url);

}  // namespace quenza

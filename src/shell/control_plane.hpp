#pragma once

// The control plane the page may reach for accounts and team work: the
// built-in address and the device's override.
#include <string>
#include <string_view>
#include <vector>

namespace quenza {

// The built-in address, from the shell configuration (config/app.json).
std::string_view built_in_control_plane_url();

// A control-plane address the page may use: https anywhere, plain http only
// on this machine or the local network (loopback, private and link-local
// addresses, .local names), since it carries passwords and the bearer token.
bool usable_control_plane_url(std::string_view url);

// The control-plane origins the page may connect to: the built-in address
// and the device's override (`quenza-cp-url`) when that is usable.
std::vector<std::string> control_plane_sources(std::string_view builtin, std::string_view stored);

}  // namespace quenza

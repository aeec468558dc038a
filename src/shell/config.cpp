/*
 * Looks labels up by exact match, scanning the compiled-in lists in order; an unknown label gives
 * null or false.
 */
#include "shell/config.hpp"

namespace quenza {

const WindowConfig* ShellConfig::find_window(std::string_view label) const {
  for (const WindowConfig& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

bool ShellConfig::capability_covers(std::string_view label) const {
  for (std::string_view w : capability.windows)
    if (w == label) return true;
  return false;
}

}  // namespace quenza

#pragma once
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace quenza::log {

// Sets up logging once: records go to standard error, filtered by the
// QUENZA_LOG variable in spdlog's level syntax ("info",
// "warn,quenza_lib::commands=info", ...); only errors when it is unset.
void init_from_env();

// The logger for a target such as "quenza_lib" or "quenza_lib::commands",
// created on first use with the configured level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace quenza::log

/*
 * Gives the best_effort templates one compiled logging step, so their header needs only a forward
 * declaration of spdlog's logger.
 */
#include "util/expected.hpp"

#include <spdlog/logger.h>

#include "util/log.hpp"

namespace quenza::detail {

void log_shrugged(const std::shared_ptr<spdlog::logger>& logger, LogLevel level, std::string_view what,
                  std::string_view failure) {
  const auto& target = logger ? logger : log::get("quenza_lib");
  target->log(level, "{}: {}", what, failure);
}

}  // namespace quenza::detail

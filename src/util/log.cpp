/*
 * Gives each target a named spdlog logger over one shared standard error sink; pattern and levels
 * sit in spdlog's registry, where loggers created later pick them up.
 */
#include "util/log.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace quenza::log {

namespace {
std::mutex g_mutex;
std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink() {
  static auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  return s;
}
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v";
}  // namespace

void init_from_env() {
  std::lock_guard lock(g_mutex);
  spdlog::set_pattern(kPattern, spdlog::pattern_time_type::utc);
  spdlog::set_level(spdlog::level::err);
  auto fallback = std::make_shared<spdlog::logger>("quenza_lib", sink());
  // Registers the name, and spdlog throws when it is already taken, so this has to come before a
  // get("quenza_lib").
  spdlog::initialize_logger(fallback);
  spdlog::set_default_logger(fallback);
  if (const char* filter = std::getenv("QUENZA_LOG"); filter && *filter)
    spdlog::cfg::helpers::load_levels(filter);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  // One lock spans lookup and registration; otherwise two threads could both miss the name and the
  // second registration would throw.
  std::lock_guard lock(g_mutex);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  // Takes the pattern and the level configured for its name.
  auto logger = std::make_shared<spdlog::logger>(name, sink());
  spdlog::initialize_logger(logger);
  return logger;
}

}  // namespace quenza::log

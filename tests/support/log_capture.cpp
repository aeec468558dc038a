/*
 * Hangs one shared in-memory sink on the loggers of the chosen targets, so their records end up in
 * a single list in order of arrival. Each logger's level is noted before it is changed, which lets
 * the destructor put it back after taking the sink off.
 */
#include "support/log_capture.hpp"

#include <algorithm>

#include <spdlog/sinks/base_sink.h>

#include "util/log.hpp"

namespace quenza::testing {

namespace {

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    // The base class holds this same mutex while it calls sink_it_, so the copy cannot meet a push
    // from a logging thread.
    std::lock_guard lock(mutex_);
    return m_lines;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The level name is a view with a length, so it is copied by size.
    std::string level(spdlog::level::to_string_view(msg.level).data(),
                      spdlog::level::to_string_view(msg.level).size());
    m_lines.push_back(level + " " + std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> m_lines;
};

}  // namespace

struct LogCapture::Impl {
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> loggers;
};

LogCapture::LogCapture(std::vector<std::string> targets) : m_impl(std::make_unique<Impl>()) {
  for (const auto& target : targets) {
    auto logger = log::get(target);
    m_impl->loggers.emplace_back(logger, logger->level());
    logger->sinks().push_back(m_impl->sink);
    logger->set_level(spdlog::level::info);
  }
}

LogCapture::~LogCapture() {
  for (auto& [logger, level] : m_impl->loggers) {
    auto& sinks = logger->sinks();
    // Matching by pointer leaves the logger's other sinks attached.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), m_impl->sink), sinks.end());
    logger->set_level(level);
  }
}

std::vector<std::string> LogCapture::lines() const { return m_impl->sink->lines(); }

std::vector<std::string> LogCapture::matching(const std::string& part) const {
  std::vector<std::string> out;
  for (auto& line : lines())
    if (line.find(part) != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace quenza::testing

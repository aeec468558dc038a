#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "unit/voice/talk_env.hpp"

namespace quenza::testing {

// A started talk whose events after the two start phases are compared.
struct StartedTalk : TalkEnv {
  explicit StartedTalk(FakeRealtimeServer& server, Json args = Json::object(),
                       std::function<void(TalkEnv&)> before_start = {})
      : TalkEnv(server) {
    if (before_start) before_start(*this);
    EXPECT_EQ(start(std::move(args)), nullptr) << last_error;
    EXPECT_TRUE(server.wait_frame(0));
  }
  // Waits until `n` events followed the start and returns them.
  std::vector<std::string> events_after_start(std::size_t n) {
    recorder.wait_until([&](const auto& e) { return e.size() >= n + 2; }, 10s);
    return payloads(recorder, 2);
  }
  // Waits until `payload` was sent `times` times (the start's own events count).
  bool wait_events(const std::string& payload, std::size_t times = 1) {
    return recorder.wait_until([&](const auto& events) {
      return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
               return dump_json(e.payload) == payload;
             })) >= times;
    });
  }
};

}  // namespace quenza::testing

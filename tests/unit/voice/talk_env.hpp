#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_realtime.hpp"
#include "net/endpoints.hpp"
#include "support/command_env.hpp"
#include "support/event_recorder.hpp"
#include "util/test_seams.hpp"
#include "voice/realtime/realtime.hpp"
#include "voice/realtime/session.hpp"

namespace quenza::testing {

using namespace std::chrono_literals;


// A command environment whose realtime address is a fake server.
struct TalkEnv : CommandEnv {
  explicit TalkEnv(FakeRealtimeServer& server, std::string base = {}) : recorder(app()) {
    app().manage(std::make_shared<RealtimeState>());
    env.set("QUENZA_REALTIME_URL", base.empty() ? server.base_url() : base);
    net::reload_endpoints_for_tests();
    testing::set_realtime_limits_for_tests(2s, 5s);
    set_setting("openai_api_key", " sk-test ");
  }
  ~TalkEnv() {
    // Every talk must have ended before the app goes away.
    call("realtime_ws_stop", Json::object());
    wait_for_talks_to_end();
    env_reset();
  }
  // The end of a talk emits no event of its own after its last one, so this
  // looks at the count of running talks (and of their lookups), within a bound.
  static bool wait_for_talks_to_end() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto running = [] { return running_realtime_talks() + running_realtime_lookups(); };
    while (running() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return running() == 0;
  }
  static std::size_t idle_count(const std::vector<testing::RecordedEvent>& events) {
    std::size_t n = 0;
    for (const auto& e : events)
      if (e.payload.value("phase", "") == "idle") ++n;
    return n;
  }
  Json start(Json args = Json::object()) {
    auto outcome = call("realtime_ws_start", std::move(args));
    if (outcome.ok) ++started;
    last_error = outcome.error;
    return outcome.ok ? outcome.value : Json("error");
  }
  void env_reset() {
    unsetenv("QUENZA_REALTIME_URL");
    net::reload_endpoints_for_tests();
  }
  std::string sender_state() {
    auto& state = app().state<RealtimeState>();
    std::lock_guard lock(state.mutex);
    return state.sender ? "talk" : "none";
  }
  testing::ScopedEnv env;
  EventRecorder recorder;
  std::size_t started = 0;
  std::string last_error;
};


// The payloads recorded so far, as compact JSON text, from index `from`.
inline std::vector<std::string> payloads(const EventRecorder& recorder, std::size_t from = 0) {
  std::vector<std::string> out;
  auto events = recorder.events();
  for (std::size_t i = from; i < events.size(); ++i) out.push_back(dump_json(events[i].payload));
  return out;
}

// Event payloads as the page receives them, for comparisons.
inline std::string ev(const Json& j) { return dump_json(j); }
inline std::string phase(const std::string& p, const std::string& t) {
  return ev(Json{{"type", "phase"}, {"phase", p}, {"text", t}});
}
inline std::string transcript(const std::string& role, const std::string& text, bool final) {
  return ev(Json{{"type", "transcript"}, {"text", text}, {"role", role}, {"finalTranscript", final}});
}

// Server events, as the fake pushes them.
inline std::string completed(const std::string& transcript) {
  return dump_json(Json{{"type", "conversation.item.input_audio_transcription.completed"}, {"transcript", transcript}});
}
inline std::string server_error(const std::string& message) {
  return dump_json(Json{{"type", "error"}, {"error", {{"message", message}}}});
}

}  // namespace quenza::testing

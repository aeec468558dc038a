// A loopback vision provider for the journal and trading tests: the Google
// endpoint at a fake server with a key in the settings, answering a fixed
// description or a refusal, and counting its requests.
#pragma once
#include <cstddef>
#include <future>
#include <string>

#include "fakes/fake_http.hpp"
#include "net/endpoints.hpp"
#include "support/command_env.hpp"
#include "support/temp_env.hpp"
#include "util/test_seams.hpp"

namespace quenza::testing {

class VisionFake {
 public:
  static constexpr const char* kRoute = "/v1beta/models/gemini-2.0-flash:generateContent";

  explicit VisionFake(CommandEnv& env) : m_runners(m_root.path(), m_root / "no-runners") {
    m_env.set("QUENZA_GOOGLE_BASE_URL", m_server.base_url());
    net::reload_endpoints_for_tests();
    env.set_setting("google_api_key", "g-key");
    describe("Chart digest");
  }

  // Every request answered with this description.
  void describe(const std::string& text) {
    Json body{{"candidates", {{{"content", {{"parts", {{{"text", text}}}}}}}}}};
    m_server.on("POST", kRoute, {.body = body.dump()});
  }
  // Every request refused with 401.
  void refuse() {
    m_server.on("POST", kRoute, {.status = 401, .body = R"({"error":{"message":"bad key"}})"});
  }
  // Every request is recorded and then answered with `text` only once
  // `release()` was called, so a test can act while a save waits for vision.
  void hold(const std::string& text = "Chart digest") {
    Json body{{"candidates", {{{"content", {{"parts", {{{"text", text}}}}}}}}}};
    std::shared_future<void> released = m_gate.get_future().share();
    m_server.on("POST", kRoute, [released, answer = body.dump()](const RecordedRequest&) {
      released.wait();
      return FakeAnswer{.body = answer};
    });
  }
  void release() {
    if (!m_released) m_gate.set_value();
    m_released = true;
  }
  bool wait_requests(std::size_t n) const { return m_server.wait_for_requests(n); }
  std::size_t requests() const { return m_server.requests().size(); }
  ~VisionFake() { release(); }

 private:
  // Destroyed last: the endpoints are read again once the variable is back.
  struct Reload {
    ~Reload() { net::reload_endpoints_for_tests(); }
  } m_reload;
  FakeHttpServer m_server;
  ScopedEnv m_env;
  TempDir m_root;
  RunnerSearchEnv m_runners;
  std::promise<void> m_gate;
  bool m_released = false;
};

}  // namespace quenza::testing

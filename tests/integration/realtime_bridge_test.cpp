// The realtime control commands and the talk's page events through the real
// command bridge: a BridgeServer in this process with the app's own command
// table, a page event socket, and the fake realtime server as the model.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_realtime.hpp"
#include "net/endpoints.hpp"
#include "shell/bridge_server.hpp"
#include "support/app_process.hpp"
#include "support/command_env.hpp"
#include "support/dispatch.hpp"
#include "support/temp_env.hpp"
#include "unit/voice/talk_env.hpp"
#include "util/test_seams.hpp"
#include "voice/realtime/realtime.hpp"
#include "voice/realtime/events.hpp"
#include "voice/realtime/messages.hpp"

namespace quenza {
namespace {

using testing::BridgeClient;
using testing::FakeRealtimeServer;

const Json kNull = Json::parse(R"({"ok":null})");

class RealtimeBridge : public ::testing::Test {
 protected:
  // The state is registered and the address and key are set before the bridge starts, since the
  // commands depend on them. The client comes last because it needs the port that binding settles.
  void SetUp() override {
    Runtime::get().start_workers();
    env.app().manage(std::make_shared<RealtimeState>());
    vars.set("QUENZA_REALTIME_URL", realtime.base_url());
    net::reload_endpoints_for_tests();
    env.set_setting("openai_api_key", "sk-test");
    server.set_dispatch(testing::dispatch_on(commands));
    server.bind();
    server.start();
    client = std::make_unique<BridgeClient>(server.port(), server.secret());
  }
  void TearDown() override {
    client->post_ipc("realtime_ws_stop");
    // The talk's last events and its state reach the app: it must outlive them.
    EXPECT_TRUE(testing::TalkEnv::wait_for_talks_to_end());
    server.stop();
  }

  Json call(const std::string& cmd, const Json& args = Json::object()) { return client->post_ipc(cmd, args); }
  // A success comes back as text starting with "<ok> ", so a comparison with an expected error
  // fails and prints the whole reply.
  std::string error(const std::string& cmd, const Json& args) {
    Json reply = call(cmd, args);
    return reply.contains("error") ? reply["error"].get<std::string>() : "<ok> " + reply.dump();
  }
  Json append(const std::string& audio) { return call("realtime_ws_append_audio", {{"audioBase64", audio}}); }

  FakeRealtimeServer realtime;
  testing::CommandEnv env;
  testing::ScopedEnv vars;
  Dispatcher commands = testing::dispatcher_with({});
  // Declared after `env`, whose app it refers to, so that it is destroyed before it.
  BridgeServer server{env.app()};
  std::unique_ptr<BridgeClient> client;
};

TEST_F(RealtimeBridge, ControlCommandsWithoutATalk) {
  // Blank audio counts as nothing to send and succeeds even with no talk.
  EXPECT_EQ(append("   "), kNull);
  // A character outside the alphabet, a missing padding sign, and a leading space, which is not
  // trimmed. `rfind` with position 0 tests only the start, so the detail after the prefix is left
  // open.
  for (const char* bad : {"QUJ*", "QUI", " QUJD"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error("realtime_ws_append_audio", {{"audioBase64", bad}}).rfind("Invalid audio base64: ", 0), 0u);
  }
  // Audio is decoded before the talk is looked up: only valid base64 gets as far as this error.
  EXPECT_EQ(error("realtime_ws_append_audio", {{"audioBase64", "QUJD"}}), "Realtime session is not active");
  Json blank = Json::array({{{"role", "user"}, {"text", "  "}}, {{"role", "assistant"}, {"text", ""}}});
  EXPECT_EQ(call("realtime_ws_seed_context", {{"turns", blank}}), kNull);
  EXPECT_EQ(call("realtime_ws_interrupt"), kNull);
  EXPECT_EQ(call("realtime_ws_stop"), kNull);
  EXPECT_EQ(call("realtime_ws_stop"), kNull);
}

TEST_F(RealtimeBridge, ASeedReachesTheModelAndAStopEndsTheTalk) {
  ASSERT_EQ(call("realtime_ws_start"), kNull);
  // Frame 0 is the one the talk sends on its own at the start; the seeded turns follow it.
  ASSERT_TRUE(realtime.wait_frame(0));
  EXPECT_EQ(append("   "), kNull);
  Json turns = Json::array();
  for (int i = 1; i <= 12; ++i)
    turns.push_back({{"role", i % 2 ? "user" : "assistant"}, {"text", i == 3 ? " " : "turn " + std::to_string(i)}});
  ASSERT_EQ(call("realtime_ws_seed_context", {{"turns", turns}}), kNull);
  // Of twelve turns the third is blank, and the first eight of the others are sent: 1, 2 and 4 to
  // 9. They are frames 1 to 8, so index 8 is the last; turns 10 to 12 are left out.
  ASSERT_TRUE(realtime.wait_frame(8));
  std::vector<std::string> want;
  for (int i : {1, 2, 4, 5, 6, 7, 8, 9})
    want.push_back(dump_json(*voice::seeded_turn_item(i % 2 ? "user" : "assistant", "turn " + std::to_string(i))));
  auto frames = realtime.frames();
  EXPECT_EQ(std::vector<std::string>(frames.begin() + 1, frames.end()), want);

  EXPECT_EQ(call("realtime_ws_stop"), kNull);
  EXPECT_EQ(call("realtime_ws_stop"), kNull);
  EXPECT_EQ(error("realtime_ws_append_audio", {{"audioBase64", "QUJD"}}), "Realtime session is not active");
  EXPECT_TRUE(realtime.wait_client_closed());
}

TEST_F(RealtimeBridge, ASenderLeftBehindReportsTheClosedTalk) {
  {
    // The sender stays in the state while the receiver dies at the end of this block, which closes
    // the channel. The lock ends there too, before the command below needs the state.
    auto [sender, receiver] = ClientCmdChannel::make();
    auto& state = env.app().state<RealtimeState>();
    std::lock_guard lock(state.mutex);
    state.sender.emplace(std::move(sender));
  }
  EXPECT_EQ(error("realtime_ws_append_audio", {{"audioBase64", "QUJD"}}), "Realtime session closed");
}

TEST_F(RealtimeBridge, ThePageEventSocketGetsTheEventsAsSent) {
  auto events = client->connect_events();
  events->listen("realtime-event");
  App& app = env.app();
  voice::emit_phase(app, "idle");
  voice::emit_ui(app, {.type = "clear_audio"});
  voice::emit_transcript(app, "assistant", "Hello", false);
  voice::emit_usage_from_response(
      app, Json{{"usage", {{"input_tokens", 12}, {"output_tokens", 30},
                           {"input_token_details", {{"audio_tokens", 10}, {"cached_tokens", 4}}}}}});
  // Usage with no tokens at all emits nothing, which is why six calls give five events.
  voice::emit_usage_from_response(app, Json{{"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}});
  voice::emit_voice_control(app, "unmute");
  std::vector<std::string> received;
  for (int i = 0; i < 5; ++i) {
    Json message = events->receive();
    EXPECT_EQ(message.value("event", ""), "realtime-event");
    received.push_back(dump_json(message["payload"]));
  }
  // Compared as text, so the order of the fields counts as well. The usage data is itself a JSON
  // string. Its inputTextTokens stays 0 because the response gave no text count; it is not worked
  // out as 12 - 10 = 2.
  EXPECT_EQ(received,
            (std::vector<std::string>{
                R"({"type":"phase","phase":"idle"})",
                R"({"type":"clear_audio"})",
                R"({"type":"transcript","text":"Hello","role":"assistant","finalTranscript":false})",
                R"({"type":"usage","data":"{\"cachedTokens\":4,\"inputAudioTokens\":10,\"inputTextTokens\":0,\"inputTokens\":12,\"outputAudioTokens\":0,\"outputTextTokens\":0,\"outputTokens\":30}"})",
                R"({"type":"voice_control","phase":"listening","text":"Unmuted — listening","message":"unmute"})",
            }));
}

}  // namespace
}  // namespace quenza

/*
 * Starts Realtime talks against a fake server and checks three sides of each one: the frames and
 * headers the server received, the events the recorder collected and the result or error of the
 * command. Each TalkEnv is built on a server declared before it, and settings go in before the
 * start they should affect. Frame 0 of a connection is the session configuration, so waiting for
 * it shows that the talk is up. Failed starts are told apart by the prefix of their error text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "fakes/fake_realtime.hpp"
#include "unit/voice/talk_env.hpp"
#include "net/endpoints.hpp"
#include "support/command_env.hpp"
#include "support/event_recorder.hpp"
#include "util/test_seams.hpp"
#include "voice/realtime/realtime.hpp"
#include "voice/realtime/messages.hpp"

namespace quenza {
namespace {

using testing::FakeRealtimeServer;
using testing::TalkEnv;
using namespace std::chrono_literals;

constexpr const char* kKeyText = "OpenAI API key required for Realtime Talk. Add it in Settings → Providers.";

// Uses EXPECT because ASSERT needs a void function. With no frame the caller gets an empty
// document, so its own checks fail as well instead of dereferencing nothing.
SortedJson first_frame(FakeRealtimeServer& server) {
  auto frame = server.wait_frame(0);
  EXPECT_TRUE(frame);
  return frame ? SortedJson::parse(*frame) : SortedJson();
}

TEST(RealtimeStart, ConfiguresTheSessionAndReportsThePhases) {
  FakeRealtimeServer server;
  TalkEnv env(server);
  EXPECT_EQ(env.start({{"projectId", "p1"}}), nullptr);
  auto frame = server.wait_frame(0);
  ASSERT_TRUE(frame);
  // The same builder makes the expected text, so this checks the inputs chosen by the start: the
  // project, team member mode off, the default names and web search off.
  std::string instructions = voice::voice_instructions(std::string("p1"), false, "Quenza", "your workspace",
                                                       "I'm your knowledge assistant for your workspace.", false);
  EXPECT_EQ(*frame, dump_json(voice::session_update("gpt-realtime", "alloy", instructions, false)));
  EXPECT_EQ(server.last_header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(server.last_target(), "/v1/realtime?model=gpt-realtime");
  std::vector<std::string> payloads;
  // Read without waiting for events: both phases have to be recorded by now, in this order and
  // with no third event.
  for (const auto& e : env.recorder.events()) payloads.push_back(dump_json(e.payload));
  EXPECT_EQ(payloads, (std::vector<std::string>{
                          R"({"type":"phase","phase":"connecting","text":"Connecting to OpenAI Realtime…"})",
                          R"({"type":"phase","phase":"listening","text":"Listening… speak naturally"})"}));
  EXPECT_EQ(env.sender_state(), "talk");

  env.ok("realtime_ws_stop", Json::object());
  EXPECT_TRUE(server.wait_client_closed());
  // The idle phase is waited for, since the talk may still be ending when the stop command
  // returns.
  EXPECT_TRUE(env.recorder.wait_until([](const auto& ev) { return TalkEnv::idle_count(ev) == 1; }));
  auto outcome = env.call("realtime_ws_append_audio", {{"audioBase64", "QUJD"}});
  EXPECT_EQ(outcome.error, "Realtime session is not active");
}

TEST(RealtimeStart, VoiceBrandingAndWebSearchReachTheConfiguration) {
  FakeRealtimeServer server;
  TalkEnv env(server);
  env.set_setting("org_product_name", "Acme AI");
  env.set_setting("org_company_name", "Acme");
  env.set_setting("team_member_mode", "TRUE");
  env.set_setting("web_search_enabled", "1");
  // The voice goes through untrimmed, spaces included, and an empty projectId reaches the
  // instructions as an empty string, not as an absent project.
  ASSERT_EQ(env.start({{"voice", " echo "}, {"projectId", ""}}), nullptr);
  SortedJson update = first_frame(server);
  EXPECT_EQ(update["session"]["audio"]["output"]["voice"], " echo ");
  EXPECT_EQ(update["session"]["tools"].size(), 2u);
  EXPECT_EQ(update["session"]["instructions"],
            voice::voice_instructions(std::string(""), false, "Acme AI", "Acme",
                                      "I'm your knowledge assistant for Acme.", true));
}

TEST(RealtimeStart, AMissingOrBlankKeyFailsAndStillStopsTheRunningTalk) {
  FakeRealtimeServer server;
  TalkEnv env(server);
  ASSERT_EQ(env.start(), nullptr);
  ASSERT_TRUE(server.wait_frame(0));
  // A key of spaces and a missing key must give the same message. The running talk is checked only
  // after both failed starts.
  for (std::optional<std::string> key : {std::optional<std::string>("   "), std::optional<std::string>()}) {
    env.set_setting("openai_api_key", key);
    EXPECT_EQ(env.start(), "error");
    EXPECT_EQ(env.last_error, kKeyText);
  }
  EXPECT_TRUE(server.wait_client_closed());
  EXPECT_EQ(env.sender_state(), "none");
}

TEST(RealtimeStart, ConnectFailuresCarryThePrefix) {
  FakeRealtimeServer server;
  {
    TalkEnv env(server);
    env.set_setting("openai_api_key", "sk-wrong");
    EXPECT_EQ(env.start(), "error");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the message is left open.
    EXPECT_EQ(env.last_error.rfind("Realtime WebSocket connect failed: ", 0), 0u) << env.last_error;
    EXPECT_EQ(server.sessions(), 0u);
    // A key containing a line break cannot form a header value, so this start fails with its own
    // prefix instead of the connect one.
    env.set_setting("openai_api_key", "sk-test\r\nX-Evil: 1");
    EXPECT_EQ(env.start(), "error");
    EXPECT_EQ(env.last_error.rfind("Invalid auth header: ", 0), 0u) << env.last_error;
  }
  FakeRealtimeServer silent({.never_handshake = true});
  {
    TalkEnv env(silent);
    // This server never completes the handshake; the 300ms limit makes the start give up quickly.
    testing::set_realtime_limits_for_tests(300ms, 5s);
    EXPECT_EQ(env.start(), "error");
    EXPECT_EQ(env.last_error, "Realtime WebSocket connect failed: The socket was closed due to a timeout");
  }
  {
    TalkEnv env(server, "ws://example.com");
    EXPECT_EQ(env.start(), "error");
    EXPECT_EQ(env.last_error.rfind("Realtime WS request build failed: ", 0), 0u) << env.last_error;
  }
}

TEST(RealtimeStart, SecureSocketsTrustOnlyTheSystemStore) {
  FakeRealtimeServer server({.tls = true});
  {
    TalkEnv env(server);
    testing::ScopedEnv trust;
    // Both blocks use the same TLS server and differ only in this variable: with the server's CA
    // file the start succeeds, with a path that does not exist it ends as a connect failure.
    trust.set("SSL_CERT_FILE", server.ca_file());
    EXPECT_EQ(env.start(), nullptr) << env.last_error;
    EXPECT_TRUE(server.wait_frame(0));
  }
  {
    TalkEnv env(server);
    testing::ScopedEnv trust;
    trust.set("SSL_CERT_FILE", "/nonexistent/ca.pem");
    EXPECT_EQ(env.start(), "error");
    EXPECT_EQ(env.last_error.rfind("Realtime WebSocket connect failed: ", 0), 0u) << env.last_error;
  }
}

TEST(RealtimeStart, ASecondStartReplacesTheFirstTalk) {
  FakeRealtimeServer server;
  TalkEnv env(server);
  ASSERT_EQ(env.start(), nullptr);
  ASSERT_TRUE(server.wait_frame(0));
  ASSERT_EQ(env.start({{"voice", "ash"}}), nullptr);
  ASSERT_TRUE(server.wait_sessions(2));
  // The first talk ends (its idle phase) and leaves the second one registered.
  EXPECT_TRUE(env.recorder.wait_until([](const auto& ev) { return TalkEnv::idle_count(ev) == 1; }));
  EXPECT_EQ(env.sender_state(), "talk");
  // Frame 0 now belongs to the second connection, which is why the test first waits for two
  // sessions.
  EXPECT_EQ(first_frame(server)["session"]["audio"]["output"]["voice"], "ash");
  EXPECT_EQ(env.ok("realtime_ws_append_audio", {{"audioBase64", "QUJD"}}), nullptr);
}

TEST(RealtimeStart, TheHandOverClampsTheLimits) {
  struct Case {
    Json args;
    std::string project;
    std::int64_t idle_secs, max_mins;
  };
  FakeRealtimeServer server;
  TalkEnv env(server);
  // Idle seconds are held to 60..600 and minutes to 5..60: 10 becomes 60, 120 becomes 60. Absent
  // values become 180 and 15, and the last row lies on two of the bounds and stays as it is.
  for (const Case& c : std::vector<Case>{
           {{{"idleSecs", 10}, {"maxMins", 0}, {"projectId", "p1"}}, "p1", 60, 5},
           {{{"idleSecs", 5000}, {"maxMins", 120}, {"projectId", ""}}, "", 600, 60},
           {Json::object(), "", 180, 15},
           {{{"idleSecs", 60}, {"maxMins", 60}}, "", 60, 60},
       }) {
    SCOPED_TRACE(dump_json(c.args));
    ASSERT_EQ(env.start(c.args), nullptr) << env.last_error;
    auto hand_over = testing::last_realtime_hand_over();
    EXPECT_EQ(hand_over.project_id, c.project);
    EXPECT_EQ(hand_over.idle_duration.count(), c.idle_secs);
    EXPECT_EQ(hand_over.max_duration.count(), c.max_mins);
    EXPECT_EQ(hand_over.max_mins, static_cast<std::uint64_t>(c.max_mins));
  }
}

TEST(RealtimeStart, TeamMemberModeNeedsTheExactText) {
  // Only "1" and "true" switch the mode on; there is no trimming or case folding.
  for (auto [value, on] : {std::pair{"1", true}, std::pair{"true", true}, std::pair{"TRUE", false},
                           std::pair{" 1", false}, std::pair{"yes", false}}) {
    SCOPED_TRACE(value);
    FakeRealtimeServer server;
    TalkEnv env(server);
    env.set_setting("team_member_mode", value);
    ASSERT_EQ(env.start(), nullptr) << env.last_error;
    EXPECT_EQ(first_frame(server)["session"]["instructions"],
              voice::voice_instructions(std::nullopt, on, "Quenza", "your workspace",
                                        "I'm your knowledge assistant for your workspace.", false));
  }
}

TEST(RealtimeStart, AStopWhileConnectingFindsNoTalk) {
  FakeRealtimeServer server({.hold_handshake = true});
  TalkEnv env(server);
  Json started;
  // The start blocks until the handshake is released, so it needs its own thread. Its result may
  // be read only after the join.
  std::thread starter([&] { started = env.start(); });
  ASSERT_TRUE(server.wait_held(1));
  // Stopping succeeds with nothing registered and does not cancel the pending start, which still
  // becomes the active talk below.
  EXPECT_EQ(env.ok("realtime_ws_stop", Json::object()), nullptr);
  EXPECT_EQ(env.sender_state(), "none");
  server.release_handshakes();
  starter.join();
  EXPECT_EQ(started, nullptr) << env.last_error;
  EXPECT_EQ(env.sender_state(), "talk");
  EXPECT_EQ(env.ok("realtime_ws_append_audio", {{"audioBase64", "QUJD"}}), nullptr);
  EXPECT_EQ(server.wait_frame(1), R"({"audio":"QUJD","type":"input_audio_buffer.append"})");
}

}  // namespace
}  // namespace quenza

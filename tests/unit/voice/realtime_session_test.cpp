#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "unit/voice/started_talk.hpp"
#include "voice/realtime_messages.hpp"

namespace quenza {
namespace {

using testing::FakeRealtimeServer;
using testing::TalkEnv;
using testing::payloads;
using namespace std::chrono_literals;

using Talk = testing::StartedTalk;
using testing::ev;
using testing::phase;
using testing::transcript;

TEST(RealtimeSession, ATypicalTurn) {
  FakeRealtimeServer server;
  Talk talk(server);
  for (const char* frame : {
           R"({"type":"input_audio_buffer.speech_started"})",
           R"({"type":"conversation.item.input_audio_transcription.delta","delta":"What's the"})",
           R"({"type":"conversation.item.input_audio_transcription.delta","delta":" refund window"})",
           R"({"type":"input_audio_buffer.speech_stopped"})",
           R"({"type":"conversation.item.input_audio_transcription.completed","transcript":" What's the refund window? "})",
       })
    server.push_text(frame);
  auto request = server.wait_frame(1);
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, R"({"type":"response.create"})");
  server.push_binary("ignored");
  server.push_text("not json");
  server.push_text(R"({"type":7})");
  server.push_text(R"({"type":"Response.Created"})");
  for (const char* frame : {
           R"({"type":"response.created"})",
           R"({"type":"response.output_audio.delta","delta":"AAAA"})",
           R"({"type":"response.output_audio_transcript.delta","delta":"Refunds take 30 days."})",
           R"({"type":"response.done","response":{"usage":{"input_tokens":12,"output_tokens":30}}})",
       })
    server.push_text(frame);
  auto events = talk.events_after_start(15);
  EXPECT_EQ(events, (std::vector<std::string>{
                        ev({{"type", "clear_audio"}}),
                        phase("listening", "Hearing you…"),
                        transcript("user", "What's the", false),
                        phase("listening", "You: What's the"),
                        transcript("user", "What's the refund window", false),
                        phase("listening", "You: What's the refund window"),
                        phase("thinking", "Thinking…"),
                        transcript("user", "What's the refund window?", true),
                        phase("thinking", "Heard: “What's the refund window?”"),
                        ev({{"type", "response_start"}, {"phase", "thinking"}}),
                        ev({{"type", "audio"}, {"data", "AAAA"}}),
                        transcript("assistant", "Refunds take 30 days.", false),
                        ev({{"type", "usage"},
                            {"data", R"({"cachedTokens":0,"inputAudioTokens":0,"inputTextTokens":0,"inputTokens":12,"outputAudioTokens":0,"outputTextTokens":0,"outputTokens":30})"}}),
                        transcript("assistant", "Refunds take 30 days.", true),
                        phase("listening", "Listening… speak naturally"),
                    }));
  EXPECT_EQ(server.frames().size(), 2u);
}

TEST(RealtimeSession, NoisePatienceAndControlWords) {
  FakeRealtimeServer server;
  Talk talk(server);
  server.push_text(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"  "})");
  server.push_text(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"okay"})");
  server.push_text(R"({"type":"response.created"})");
  server.push_text(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"Please stop."})");
  auto cancel = server.wait_frame(1);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(*cancel, R"({"type":"response.cancel"})");
  auto events = talk.events_after_start(7);
  EXPECT_EQ(events, (std::vector<std::string>{
                        phase("listening", "Didn't catch that — try again"),
                        phase("listening", "Listening… ask your question anytime"),
                        ev({{"type", "response_start"}, {"phase", "thinking"}}),
                        transcript("user", "Please stop.", true),
                        ev({{"type", "clear_audio"}}),
                        ev({{"type", "voice_control"}, {"phase", "listening"},
                            {"text", "Muted — say “unmute” or “start talking”"}, {"message", "mute"}}),
                        phase("listening", "Muted — say “unmute” or “start talking”"),
                    }));
}

TEST(RealtimeSession, AQuestionDuringAnAnswerIsOwedUntilItEnds) {
  FakeRealtimeServer server;
  Talk talk(server);
  server.push_text(R"({"type":"response.created"})");
  server.push_text(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"what is SSO"})");
  ASSERT_EQ(server.wait_frame(1), R"({"type":"response.cancel"})");
  server.push_text(R"({"type":"error","error":{"message":"Cancellation failed: no active response found"}})");
  server.push_text(R"({"type":"response.cancelled"})");
  auto owed = server.wait_frame(2);
  ASSERT_TRUE(owed);
  EXPECT_EQ(*owed, dump_json(voice::post_tool_response_create()));
  server.push_text(R"({"type":"error","error":{"message":"Something broke"}})");
  EXPECT_TRUE(talk.wait_events(ev({{"type", "error"}, {"phase", "error"}, {"message", "Something broke"}})));
}

TEST(RealtimeSession, CommandsBecomeClientMessages) {
  FakeRealtimeServer server;
  Talk talk(server);
  talk.ok("realtime_ws_append_audio", {{"audioBase64", "QUJD"}});
  talk.ok("realtime_ws_seed_context",
          {{"turns", Json::array({{{"role", "assistant"}, {"text", " Earlier answer "}}, {{"role", "user"}, {"text", "q"}}})}});
  talk.ok("realtime_ws_interrupt", Json::object());
  ASSERT_TRUE(server.wait_frame(3));
  EXPECT_EQ(server.frames()[1], R"({"audio":"QUJD","type":"input_audio_buffer.append"})");
  EXPECT_EQ(server.frames()[2], dump_json(*voice::seeded_turn_item("assistant", "Earlier answer")));
  EXPECT_EQ(server.frames()[3], dump_json(*voice::seeded_turn_item("user", "q")));
  // "Listening… speak naturally" is also a start phase, so wait for the
  // seeding's own event before reading the first one after the start.
  EXPECT_TRUE(talk.wait_events(phase("listening", "Context restored — continue anytime")));
  auto events = payloads(talk.recorder, 2);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], phase("listening", "Context restored — continue anytime"));
}

TEST(RealtimeSession, TheEndsOfATalk) {
  struct Case {
    std::string how, want;
  };
  for (const Case& c : std::vector<Case>{
           {"close", ev({{"type", "disconnected"}, {"phase", "connecting"}, {"text", "Connection lost — reconnecting…"}, {"message", "ws_closed"}})},
           {"drop", ev({{"type", "disconnected"}, {"phase", "connecting"}, {"text", "Connection lost — reconnecting…"}, {"message", "ws_error"}})},
           {"stop", ev({{"type", "phase"}, {"phase", "idle"}})},
       }) {
    SCOPED_TRACE(c.how);
    FakeRealtimeServer server;
    Talk talk(server);
    if (c.how == "close") server.push_close();
    if (c.how == "drop") server.drop();
    if (c.how == "stop") talk.ok("realtime_ws_stop", Json::object());
    EXPECT_TRUE(talk.wait_events(c.want));
    EXPECT_TRUE(TalkEnv::wait_for_talks_to_end());
    EXPECT_EQ(talk.call("realtime_ws_append_audio", {{"audioBase64", "QUJD"}}).error, "Realtime session is not active");
    if (c.how == "stop") EXPECT_TRUE(server.wait_client_closed());
  }
}

TEST(RealtimeSession, LimitsEndTheTalk) {
  FakeRealtimeServer server;
  {
    TalkEnv env(server);
    testing::set_realtime_limits_for_tests(2s, 50ms, 300ms, 60s);
    ASSERT_EQ(env.start(), nullptr);
    // Appends alone are no activity.
    for (int i = 0; i < 5; ++i) env.call("realtime_ws_append_audio", {{"audioBase64", "QUJD"}});
    EXPECT_TRUE(env.recorder.wait_until([](const auto& e) {
      return !e.empty() && e.back().payload.value("type", "") == "session_ended" &&
             e.back().payload.value("message", "") == "idle" &&
             e.back().payload.value("text", "") == "Talk ended after a period of silence";
    }));
  }
  {
    TalkEnv env(server);
    testing::set_realtime_limits_for_tests(2s, 50ms, 300ms, 200ms);
    ASSERT_EQ(env.start({{"maxMins", 15}}), nullptr);
    EXPECT_TRUE(env.recorder.wait_until([](const auto& e) {
      return !e.empty() && e.back().payload.value("message", "") == "max_duration" &&
             e.back().payload.value("text", "") == "Talk ended after 15 minutes — tap Talk to continue";
    }));
  }
  testing::set_realtime_limits_for_tests(2s, 5s);
}

TEST(RealtimeSession, AKnowledgeQuestionIsLookedUpFirst) {
  FakeRealtimeServer server;
  Talk talk(server, {{"projectId", "p1"}});
  server.push_text(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"explain the deploy pipeline"})");
  auto item = server.wait_frame(1);
  ASSERT_TRUE(item);
  EXPECT_NE(item->find("Here are COMPANY KNOWLEDGE excerpts"), std::string::npos) << *item;
  EXPECT_NE(item->find("No matching knowledge excerpts found"), std::string::npos);
  EXPECT_EQ(server.wait_frame(2), dump_json(voice::post_kb_inject_response_create()));
  EXPECT_TRUE(talk.wait_events(phase("thinking", "Got knowledge — answering…")));
  auto events = talk.events_after_start(3);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[2], phase("thinking", "Looking up company knowledge…"));

  // A cut-off answer to a requested response is continued once.
  server.push_text(R"({"type":"response.created"})");
  server.push_text(R"({"type":"response.output_audio_transcript.delta","delta":"The pipeline builds the image and then it pushes to the registry and"})");
  server.push_text(R"({"type":"response.done"})");
  EXPECT_EQ(server.wait_frame(3), dump_json(voice::continue_truncated_response_create()));
  server.push_text(R"({"type":"response.output_audio_transcript.delta","delta":"and the deploy job rolls it out to every cluster in the fleet and"})");
  server.push_text(R"({"type":"response.done"})");
  EXPECT_TRUE(talk.wait_events(phase("listening", "Listening… speak naturally"), 2));
  EXPECT_EQ(server.frames().size(), 4u);
}

TEST(RealtimeSession, ToolCallsAnswerFromKnowledge) {
  FakeRealtimeServer server;
  Talk talk(server, {{"projectId", "p1"}});
  server.push_text(R"({"type":"response.created"})");
  server.push_text(R"({"type":"response.function_call_arguments.delta","call_id":"c1","delta":"{\"question\":"})");
  server.push_text(R"({"type":"response.function_call_arguments.delta","call_id":"c1","delta":"\"refunds\"}"})");
  server.push_text(R"({"type":"response.function_call_arguments.done","call_id":"c1","arguments":"ignored"})");
  auto output = server.wait_frame(1);
  ASSERT_TRUE(output);
  SortedJson item = SortedJson::parse(*output);
  EXPECT_EQ(item["item"]["type"], "function_call_output");
  EXPECT_EQ(item["item"]["call_id"], "c1");
  // The model still speaks: the answer waits for the end of its response.
  server.push_text(R"({"type":"response.output_audio_transcript.delta","delta":"Let me check that."})");
  server.push_text(R"({"type":"response.done"})");
  EXPECT_EQ(server.wait_frame(2), dump_json(voice::post_tool_response_create()));
  EXPECT_TRUE(talk.wait_events(phase("thinking", "Looking up knowledge…")));
}

}  // namespace
}  // namespace quenza

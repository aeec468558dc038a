/*
 * Runs whole talks against a fake realtime server and checks both directions: the frames that the
 * talk sends to the service and the events that it shows to the app. A test pushes server frames
 * or calls commands, waits for the frame or event that must follow, and compares the recorded
 * events in order. Frame 0 goes out when the talk starts, so the replies under test begin at frame
 * 1. The later tests end talks in many ways, with time limits and a clock that are set through
 * test hooks, and put the usual limits back when they finish.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/events.hpp"
#include "support/listening_page.hpp"
#include "unit/voice/started_talk.hpp"
#include "util/base64.hpp"
#include "util/test_seams.hpp"
#include "voice/realtime/messages.hpp"

namespace quenza {
namespace {

using testing::FakeRealtimeServer;
using testing::TalkEnv;
using testing::payloads;
using namespace std::chrono_literals;

using Talk = testing::StartedTalk;
using testing::completed;
using testing::ev;
using testing::phase;
using testing::server_error;
using testing::transcript;

constexpr const char* kCreated = R"({"type":"response.created"})";
constexpr const char* kDone = R"({"type":"response.done"})";
constexpr const char* kSpeechStopped = R"({"type":"input_audio_buffer.speech_stopped"})";

std::size_t count_of(const std::vector<std::string>& events, const std::string& payload) {
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), payload));
}
// Recorded payloads are passed through ev first, so they have the same text form as the expected
// strings. This overload serves the wait_until predicates, which see recorded events; the one
// above serves the lists from payloads().
std::size_t count_of(const std::vector<testing::RecordedEvent>& events, const std::string& payload) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const auto& e) { return ev(e.payload) == payload; }));
}

TEST(RealtimeSession, ATypicalTurn) {
  FakeRealtimeServer server;
  Talk talk(server);
  // The two deltas add up: the second event shows “What's the refund window”, not just the new
  // piece. The completed transcript then replaces them, trimmed.
  for (const char* frame : {
           R"({"type":"input_audio_buffer.speech_started"})",
           R"({"type":"conversation.item.input_audio_transcription.delta","delta":"What's the"})",
           R"({"type":"conversation.item.input_audio_transcription.delta","delta":" refund window"})",
           R"({"type":"input_audio_buffer.speech_stopped"})",
           R"({"type":"conversation.item.input_audio_transcription.completed","transcript":" What's the refund window? "})",
       })
    server.push_text(frame);
  // Waiting here makes sure that the request is out before the fake answers it, as a real service
  // would.
  auto request = server.wait_frame(1);
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, R"({"type":"response.create"})");
  // The next four frames must leave no trace: a binary frame, text that is not JSON, a type that
  // is a number, and a type in the wrong case. The exact event list below would show any reaction
  // to them.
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
  // Fifteen is the length of the expected list. The final assistant transcript and the return to
  // listening both come from response.done, and token counts that the service did not report
  // appear as 0.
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
  // Frame 0 and the one response.create: the ignored frames caused no message to the service
  // either.
  EXPECT_EQ(server.frames().size(), 2u);
}

// A 10 MiB audio frame of the service reaches a listening page whole, as
// pieces that each decode on their own, and the page's socket stays open.
TEST(RealtimeSession, ALongAudioFrameReachesThePageInPieces) {
  FakeRealtimeServer server;
  Talk talk(server);
  testing::ListeningPage page(talk.app(), {"realtime-event"});
  const std::string audio(10u * 1024 * 1024, 'A');
  server.push_text(dump_json(Json{{"type", "response.output_audio.delta"}, {"delta", audio}}));
  std::string joined;
  std::size_t pieces = 0;
  // Pieces are gathered by their total length, so the loop does not depend on how many there are.
  // Each receive has its own 60-second limit, which ends the loop if a piece is lost.
  while (joined.size() < audio.size()) {
    Json frame = page.socket().receive(60s);
    if (frame["payload"]["type"] != "audio") continue;
    const std::string data = frame["payload"]["data"].get<std::string>();
    EXPECT_LE(data.size(), EventHub::kPieceBytes);
    // Four base64 characters carry three bytes, so eight carry six, which is three whole 16-bit
    // samples. A piece cut elsewhere could split a sample or fail to decode on its own.
    EXPECT_EQ(data.size() % 8, 0u);
    joined += data;
    ++pieces;
  }
  EXPECT_EQ(joined, audio);
  // No piece is longer than kPieceBytes, so this can hold only if every piece is full and the
  // audio length is a whole multiple of kPieceBytes.
  EXPECT_EQ(pieces, audio.size() / EventHub::kPieceBytes);
  EXPECT_EQ(page.server().events().connection_count(), 1u);
  page.socket().listen("still-open");
}

TEST(RealtimeSession, NoisePatienceAndControlWords) {
  FakeRealtimeServer server;
  Talk talk(server);
  server.push_text(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"  "})");
  server.push_text(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"okay"})");
  server.push_text(R"({"type":"response.created"})");
  server.push_text(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"Please stop."})");
  // The cancel is the first frame after the start, which shows that the blank transcript and
  // “okay” sent nothing to the service.
  auto cancel = server.wait_frame(1);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(*cancel, R"({"type":"response.cancel"})");
  auto events = talk.events_after_start(7);
  // Blank speech and a waiting phrase get different hints and neither shows a transcript. The mute
  // command does show one; after it the queued audio is cleared before the app is told to mute, so
  // no rest of the answer plays on.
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

TEST(RealtimeSession, WordsWhileTheModelAnswers) {
  FakeRealtimeServer server;
  Talk talk(server);
  server.push_text(kCreated);
  server.push_text(completed("..."));
  // An optional without a frame compares unequal to any text, so a timeout fails here without a
  // separate check.
  ASSERT_EQ(server.wait_frame(1), R"({"type":"response.cancel"})");
  server.push_text(kCreated);
  // During an answer a waiting phrase only shows that work goes on. In the quiet talk of the test
  // before, the same word invites a question instead.
  server.push_text(completed("okay"));
  // Only the exact control phrases mute; this is a question about the answer.
  server.push_text(completed("please stop talking about that"));
  ASSERT_EQ(server.wait_frame(2), R"({"type":"response.cancel"})");
  // The clarifying request follows its cancel at once: no response.done is pushed in this test, so
  // it cannot have waited for one.
  EXPECT_EQ(server.wait_frame(3), dump_json(voice::clarify_voice_response_create()));
  auto events = talk.events_after_start(7);
  EXPECT_EQ(events, (std::vector<std::string>{
                        ev({{"type", "response_start"}, {"phase", "thinking"}}),
                        phase("listening", "Didn't catch that — try again"),
                        ev({{"type", "response_start"}, {"phase", "thinking"}}),
                        phase("thinking", "Still working on your earlier question…"),
                        transcript("user", "please stop talking about that", true),
                        phase("thinking", "Heard: “please stop talking about that”"),
                        phase("thinking", "Need a clearer question…"),
                    }));
}

TEST(RealtimeSession, TheBusyErrorCancelsAndOwesTheRequest) {
  FakeRealtimeServer server;
  Talk talk(server);
  server.push_text(completed("What's the refund window?"));
  ASSERT_EQ(server.wait_frame(1), R"({"type":"response.create"})");
  // The model was still answering an earlier turn.
  server.push_text(server_error("Conversation already has an active response in progress: resp_1. Wait until "
                                "the response is finished before creating a new one."));
  // The refused request is not lost. The talk cancels the answer that is in the way, remembers
  // that it owes one, and sends it when response.done arrives.
  ASSERT_EQ(server.wait_frame(2), R"({"type":"response.cancel"})");
  server.push_text(kDone);
  ASSERT_EQ(server.wait_frame(3), dump_json(voice::post_tool_response_create()));
  // The cancel came too late: nothing changes, nothing is shown.
  server.push_text(server_error("Cancellation failed: no active response found"));
  // Serves as a marker: its “Thinking…” must be the third event, so neither of the two errors
  // before it can have shown anything.
  server.push_text(kSpeechStopped);
  EXPECT_EQ(talk.events_after_start(3), (std::vector<std::string>{
                                            transcript("user", "What's the refund window?", true),
                                            phase("thinking", "Heard: “What's the refund window?”"),
                                            phase("thinking", "Thinking…"),
                                        }));
  // Frames 0 to 3, so the failed cancellation did not lead to another request.
  EXPECT_EQ(server.frames().size(), 4u);
}

TEST(RealtimeSession, AQuestionDuringAnAnswerIsOwedUntilItEnds) {
  FakeRealtimeServer server;
  Talk talk(server);
  server.push_text(R"({"type":"response.created"})");
  server.push_text(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"what is SSO"})");
  ASSERT_EQ(server.wait_frame(1), R"({"type":"response.cancel"})");
  // This error only says that there was nothing left to cancel. The owed request must outlive it
  // and go out when the response is reported as cancelled.
  server.push_text(R"({"type":"error","error":{"message":"Cancellation failed: no active response found"}})");
  server.push_text(R"({"type":"response.cancelled"})");
  auto owed = server.wait_frame(2);
  ASSERT_TRUE(owed);
  EXPECT_EQ(*owed, dump_json(voice::post_tool_response_create()));
  // An error with no special meaning to the talk reaches the app with the service's own message.
  server.push_text(R"({"type":"error","error":{"message":"Something broke"}})");
  EXPECT_TRUE(talk.wait_events(ev({{"type", "error"}, {"phase", "error"}, {"message", "Something broke"}})));
}

TEST(RealtimeSession, CommandsBecomeClientMessages) {
  FakeRealtimeServer server;
  Talk talk(server);
  // The three commands run in this order, and the frames below are read by position: the audio is
  // frame 1 and the two seeded turns are frames 2 and 3, in the order of the list.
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
  // Skips the two events of the start itself.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], phase("listening", "Context restored — continue anytime"));
}

TEST(RealtimeSession, TheEndsOfATalk) {
  // The field how both names the case in a failure and selects the steps below, so a changed text
  // has to be changed in the conditions too.
  struct Case {
    std::string how, want;
  };
  for (const Case& c : std::vector<Case>{
           {"close", ev({{"type", "disconnected"}, {"phase", "connecting"}, {"text", "Connection lost — reconnecting…"}, {"message", "ws_closed"}})},
           {"drop", ev({{"type", "disconnected"}, {"phase", "connecting"}, {"text", "Connection lost — reconnecting…"}, {"message", "ws_error"}})},
           {"stop", ev({{"type", "phase"}, {"phase", "idle"}})},
           // The fake drops TCP while the stop is on its way: the close frame
           // cannot be sent, and the lost connection may even reach the talk
           // before the stop does.
           {"stop, then the fake drops TCP", ev({{"type", "phase"}, {"phase", "idle"}})},
           {"stop, the fake drops TCP at the close", ev({{"type", "phase"}, {"phase", "idle"}})},
       }) {
    SCOPED_TRACE(c.how);
    // Only the last case makes the fake cut the connection in reply to the client's close frame.
    FakeRealtimeServer server({.drop_on_client_close = c.how == "stop, the fake drops TCP at the close"});
    Talk talk(server);
    if (c.how == "close") server.push_close();
    if (c.how == "drop") server.drop();
    // Three of the five cases begin with “stop”, and all of them expect plain idle: once the user
    // has asked for the end, a lost connection must not show “reconnecting”.
    if (c.how.starts_with("stop")) talk.ok("realtime_ws_stop", Json::object());
    if (c.how == "stop, then the fake drops TCP") server.drop();
    EXPECT_TRUE(talk.wait_events(c.want));
    // The event list is compared after the talk has fully ended, so an extra event sent late would
    // still be caught.
    EXPECT_TRUE(TalkEnv::wait_for_talks_to_end());
    // The end is the only event after the start.
    EXPECT_EQ(payloads(talk.recorder, 2), std::vector<std::string>{c.want});
    // The ended talk has to be unregistered as well, or audio would go on being accepted for a
    // closed socket.
    EXPECT_EQ(talk.call("realtime_ws_append_audio", {{"audioBase64", "QUJD"}}).error, "Realtime session is not active");
    if (c.how.starts_with("stop")) {
      EXPECT_TRUE(server.wait_client_closed());
    }
  }
}

// However a talk ends, its socket is closed within the close bound: against
// a peer that never answers the close frame, one that drops TCP at it, and
// one that answers; a talk replaced by a new start is gone before the new
// talk connects.
TEST(RealtimeSession, EveryEndClosesTheSocketWithinItsBound) {
  const std::string stopped = ev({{"type", "phase"}, {"phase", "idle"}});
  const std::string connecting = phase("connecting", "Connecting to OpenAI Realtime…");
  // Three kinds of peer times four kinds of end make twelve talks, each with its own server and
  // environment.
  for (const char* peer : {"silent", "drops", "answers"}) {
    for (const char* end : {"stop", "idle limit", "maximum length", "a new start"}) {
      SCOPED_TRACE(std::string(peer) + ", " + end);
      FakeRealtimeServer server({.drop_on_client_close = std::string(peer) == "drops",
                                 .silent_on_client_close = std::string(peer) == "silent"});
      TalkEnv env(server);
      // The limits are reached by moving the talk's clock; the other ends
      // keep the usual limits, out of reach.
      bool limit = std::string(end) == "idle limit" || std::string(end) == "maximum length";
      // The third and fourth values are the idle limit and the maximum length, here 1s and 3s;
      // empty values leave the usual ones. The fifth is the bound on waiting for the peer's close,
      // cut to 200ms so that the silent peer does not slow the test.
      if (limit)
        testing::set_realtime_limits_for_tests(2s, 100ms, 1s, 3s, 200ms);
      else
        testing::set_realtime_limits_for_tests(2s, 5s, {}, {}, 200ms);
      ASSERT_EQ(env.start(), nullptr) << env.last_error;
      // The first frame proves that the talk is connected before any of the ends is tried.
      ASSERT_TRUE(server.wait_frame(0));
      std::string want = stopped;
      if (std::string(end) == "stop") {
        env.ok("realtime_ws_stop", Json::object());
      } else if (std::string(end) == "idle limit") {
        want = ev({{"type", "session_ended"}, {"phase", "idle"}, {"text", "Talk ended after a period of silence"},
                   {"message", "idle"}});
        testing::advance_realtime_clock_for_tests(1s);
      } else if (std::string(end) == "maximum length") {
        want = ev({{"type", "session_ended"}, {"phase", "idle"},
                   {"text", "Talk ended after 15 minutes — tap Talk to continue"}, {"message", "max_duration"}});
        // Moving the clock by 3s passes the idle limit of 1s as well, and the maximum length is
        // the one that must be reported.
        testing::advance_realtime_clock_for_tests(3s);
      } else {
        // Starting again without a stop has to end the running talk by itself, and the second
        // session must still be reached.
        ASSERT_EQ(env.start(), nullptr) << env.last_error;
        ASSERT_TRUE(server.wait_sessions(2));
      }
      EXPECT_TRUE(env.recorder.wait_until([&](const auto& events) { return count_of(events, want) > 0; }));
      // Holds for the silent peer too: the socket goes away after the bound even though no close
      // frame comes back.
      EXPECT_TRUE(server.wait_clients_gone(1));
      if (std::string(end) == "a new start") {
        // The old talk's end came before the new talk's first phase.
        auto events = payloads(env.recorder);
        // The search for “connecting” begins at the old talk's idle event, so the first talk's own
        // connecting phase, which came earlier, cannot satisfy it.
        auto idle = std::find(events.begin(), events.end(), stopped);
        ASSERT_NE(idle, events.end());
        EXPECT_NE(std::find(idle, events.end(), connecting), events.end());
        // The end of the old talk must not take the sender away from the new one that has replaced
        // it.
        EXPECT_EQ(env.sender_state(), "talk");
        env.ok("realtime_ws_stop", Json::object());
        EXPECT_TRUE(server.wait_clients_gone(2));
      }
      EXPECT_TRUE(TalkEnv::wait_for_talks_to_end());
      // A replaced talk and its successor each report idle once, which gives two; with the other
      // ends there is one talk and one report.
      EXPECT_EQ(TalkEnv::idle_count(env.recorder.events()), std::string(end) == "a new start" ? 2u : 1u);
      if (std::string(peer) == "silent") {
        // The silent peer does not answer, but it must have been asked: the talk sends a close
        // frame before it gives the socket up.
        EXPECT_TRUE(server.close_frame_received());
      }
    }
  }
  // Leaves out every shortened bound, so the tests that follow run with the usual ones.
  testing::set_realtime_limits_for_tests(2s, 5s);
}

// The close bound as shipped, against a peer that never answers the close.
TEST(RealtimeSession, AStopAgainstASilentPeerIsIdleWithinThreeSeconds) {
  FakeRealtimeServer server({.silent_on_client_close = true});
  Talk talk(server);
  // Taken before the command, so the time spent inside realtime_ws_stop counts towards the three
  // seconds.
  auto asked = std::chrono::steady_clock::now();
  talk.ok("realtime_ws_stop", Json::object());
  EXPECT_TRUE(talk.recorder.wait_until(
      [](const auto& events) { return TalkEnv::idle_count(events) == 1; }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_TRUE(server.wait_clients_gone(1));
  // The quick end must not come from skipping the close frame.
  EXPECT_TRUE(server.close_frame_received());
  EXPECT_TRUE(TalkEnv::wait_for_talks_to_end());
}

// A peer that stopped reading: a message bigger than the socket's buffers
// can hold keeps its write waiting, yet a stop and both limits still end the
// talk as they always do, and its socket is closed.
TEST(RealtimeSession, APeerThatStoppedReadingCannotHoldTheTalk) {
  const std::string stopped = ev({{"type", "phase"}, {"phase", "idle"}});
  const std::string silence = ev({{"type", "session_ended"}, {"phase", "idle"},
                                  {"text", "Talk ended after a period of silence"}, {"message", "idle"}});
  const std::string longest = ev({{"type", "session_ended"}, {"phase", "idle"},
                                  {"text", "Talk ended after 15 minutes — tap Talk to continue"},
                                  {"message", "max_duration"}});
  // 8 MiB of raw bytes become 11,184,812 base64 characters, far more than a socket takes without a
  // reader, so the write is sure to stall.
  const std::string audio = base64::encode(std::string(8 << 20, '\x07'));
  struct Case {
    std::string end, want;
  };
  for (const Case& c : std::vector<Case>{{"stop", stopped}, {"idle limit", silence}, {"maximum length", longest}}) {
    SCOPED_TRACE(c.end);
    // The fake does not read from the start, so this test cannot wait for frame 0 as others do.
    FakeRealtimeServer server({.paused_reading = true});
    TalkEnv env(server);
    // The limit not under test stays out of reach; the one under test is
    // reached by moving the talk's clock. Only the write's bound is short.
    if (c.end == "stop")
      testing::set_realtime_limits_for_tests(2s, 5s, {}, {}, 200ms, 300ms);
    else if (c.end == "idle limit")
      testing::set_realtime_limits_for_tests(2s, 100ms, 60s, 10h, 200ms, 300ms);
    else
      testing::set_realtime_limits_for_tests(2s, 100ms, 10h, 60s, 200ms, 300ms);
    // The limits are in place before the start, so the talk runs under them from its first moment.
    ASSERT_EQ(env.start(), nullptr) << env.last_error;
    env.ok("realtime_ws_append_audio", {{"audioBase64", audio}});
    if (c.end == "stop")
      env.ok("realtime_ws_stop", Json::object());
    else
      testing::advance_realtime_clock_for_tests(60s);
    // The stalled write must not hide the reason: the event is the same as for a talk with a
    // reading peer.
    EXPECT_TRUE(env.recorder.wait_until([&](const auto& events) { return count_of(events, c.want) > 0; }));
    EXPECT_TRUE(TalkEnv::wait_for_talks_to_end());
    EXPECT_EQ(TalkEnv::idle_count(env.recorder.events()), 1u);
    EXPECT_EQ(env.call("realtime_ws_append_audio", {{"audioBase64", "QUJD"}}).error, "Realtime session is not active");
    // The fake can notice that the connection is gone only once it reads again, so resuming has to
    // come before the wait for the client's end.
    server.resume_reading();
    EXPECT_TRUE(server.wait_clients_gone(1));
  }
  testing::set_realtime_limits_for_tests(2s, 5s);
}

// Each start replaces the talk before it; one stop ends the last.
TEST(RealtimeSession, FiveStartsAndAStopLeaveNoSocket) {
  FakeRealtimeServer server({.silent_on_client_close = true});
  TalkEnv env(server);
  testing::set_realtime_limits_for_tests(2s, 5s, {}, {}, 100ms);
  // At start n the n − 1 talks before it must be gone, so at most one socket is left open. The
  // first round asks for zero and passes at once.
  for (std::size_t n = 1; n <= 5; ++n) {
    ASSERT_EQ(env.start(), nullptr) << env.last_error;
    ASSERT_TRUE(server.wait_sessions(n));
    EXPECT_TRUE(server.wait_clients_gone(n - 1));
  }
  env.ok("realtime_ws_stop", Json::object());
  EXPECT_TRUE(server.wait_clients_gone(5));
  EXPECT_TRUE(TalkEnv::wait_for_talks_to_end());
  // Four talks ended by being replaced and one by the stop, with one idle report each.
  EXPECT_EQ(TalkEnv::idle_count(env.recorder.events()), 5u);
  testing::set_realtime_limits_for_tests(2s, 5s);
}

TEST(RealtimeSession, LimitsEndTheTalk) {
  const std::string silence = ev({{"type", "session_ended"}, {"phase", "idle"},
                                  {"text", "Talk ended after a period of silence"}, {"message", "idle"}});
  const std::string longest = ev({{"type", "session_ended"}, {"phase", "idle"},
                                  {"text", "Talk ended after 15 minutes — tap Talk to continue"},
                                  {"message", "max_duration"}});
  struct Case {
    std::string name, want;
  };
  for (const Case& c : std::vector<Case>{
           {"appends alone", silence},
           {"continuous activity", longest},
           {"both due at one tick", longest},
       }) {
    SCOPED_TRACE(c.name);
    FakeRealtimeServer server;
    TalkEnv env(server);
    // The talk's clock is moved forward instead of waiting for it.
    testing::set_realtime_limits_for_tests(2s, 100ms, 1s, 3s);
    ASSERT_EQ(env.start(), nullptr);
    ASSERT_TRUE(server.wait_frame(0));
    auto ended = [&](const std::vector<testing::RecordedEvent>& events) { return count_of(events, c.want) > 0; };
    if (c.name == "appends alone") {
      for (int i = 0; i < 5; ++i) env.ok("realtime_ws_append_audio", {{"audioBase64", "QUJD"}});
      // Frames 1 to 5 are the five appends. All of them are sent before the clock moves, and the
      // talk still ends for silence, so sent audio does not count as activity.
      ASSERT_TRUE(server.wait_frame(5));
      testing::advance_realtime_clock_for_tests(1s);
    } else {
      // Continuous: activity every quarter second, so the idle limit is never
      // reached. Both: one activity, then the whole maximum at once.
      bool continuous = c.name == "continuous activity";
      int rounds = 0;
      for (; rounds < 20; ++rounds) {
        server.push_text(kSpeechStopped);
        // The clock may move only after the talk has handled this round's activity, which shows as
        // one more “Thinking…”. Without the wait, the jump could be measured from an older
        // activity and trip the idle limit. The predicate also accepts the end of the talk, so the
        // last round does not hang.
        env.recorder.wait_until([&](const auto& events) {
          return count_of(events, phase("thinking", "Thinking…")) > static_cast<std::size_t>(rounds) ||
                 ended(events);
        });
        if (ended(env.recorder.events())) break;
        testing::advance_realtime_clock_for_tests(continuous ? 250ms : 3s);
        // One jump of 3s makes both limits due together, and the expected event shows that the
        // maximum length wins.
        if (!continuous) break;
      }
      if (continuous) {
        // Eight rounds of 250ms are 2s, twice the idle limit, so the activity did hold that limit
        // off. The maximum of 3s falls due after twelve rounds, within the cap of twenty.
        EXPECT_GE(rounds, 8);
      }
    }
    EXPECT_TRUE(env.recorder.wait_until(ended));
    EXPECT_TRUE(server.wait_client_closed());
    EXPECT_TRUE(TalkEnv::wait_for_talks_to_end());
    auto events = payloads(env.recorder);
    // Counting both endings together shows that the second limit does not add a report of its own.
    EXPECT_EQ(count_of(events, silence) + count_of(events, longest), 1u);
    EXPECT_EQ(TalkEnv::idle_count(env.recorder.events()), 1u);
  }
  testing::set_realtime_limits_for_tests(2s, 5s);
}

TEST(RealtimeSession, AKnowledgeQuestionIsLookedUpFirst) {
  FakeRealtimeServer server;
  Talk talk(server, {{"projectId", "p1"}});
  // With a project open, a question of this kind is not sent on as a bare response.create: the
  // lookup result goes in first as a message, and the request for the answer follows it.
  server.push_text(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"explain the deploy pipeline"})");
  auto item = server.wait_frame(1);
  ASSERT_TRUE(item);
  EXPECT_NE(item->find("Here are COMPANY KNOWLEDGE excerpts"), std::string::npos) << *item;
  // Nothing is stored for p1, so the injected text is the no-match reply. The model still gets it
  // and can tell the user.
  EXPECT_NE(item->find("No matching knowledge excerpts found"), std::string::npos);
  EXPECT_EQ(server.wait_frame(2), dump_json(voice::post_kb_inject_response_create()));
  EXPECT_TRUE(talk.wait_events(phase("thinking", "Got knowledge — answering…")));
  auto events = talk.events_after_start(3);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[2], phase("thinking", "Looking up company knowledge…"));

  // A cut-off answer to a requested response is continued once.
  server.push_text(R"({"type":"response.created"})");
  // Thirteen words that stop on “and” read as cut off, which is what triggers the continuation.
  server.push_text(R"({"type":"response.output_audio_transcript.delta","delta":"The pipeline builds the image and then it pushes to the registry and"})");
  server.push_text(R"({"type":"response.done"})");
  EXPECT_EQ(server.wait_frame(3), dump_json(voice::continue_truncated_response_create()));
  // This part also stops on “and”, so only the rule of one continuation per answer keeps the talk
  // from asking again.
  server.push_text(R"({"type":"response.output_audio_transcript.delta","delta":"and the deploy job rolls it out to every cluster in the fleet and"})");
  server.push_text(R"({"type":"response.done"})");
  // The start shows the same phase once already, so the second one is the sign that the answer is
  // over.
  EXPECT_TRUE(talk.wait_events(phase("listening", "Listening… speak naturally"), 2));
  // Frame 0, the excerpts, the request and one continuation.
  EXPECT_EQ(server.frames().size(), 4u);
}

TEST(RealtimeSession, ToolCallsAnswerFromKnowledge) {
  FakeRealtimeServer server;
  Talk talk(server, {{"projectId", "p1"}});
  server.push_text(R"({"type":"response.created"})");
  // The arguments arrive in pieces under one call_id and join to {"question":"refunds"}; the call
  // is carried out when the done frame for c1 comes.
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
  // A marker again: once its “Thinking…” has been shown, the frames before it have been handled,
  // so the count of two proves that the request is being held back and is not merely slow.
  server.push_text(kSpeechStopped);
  ASSERT_TRUE(talk.wait_events(phase("thinking", "Thinking…")));
  EXPECT_EQ(server.frames().size(), 2u);
  server.push_text(R"({"type":"response.done"})");
  // The tool output was sent at once as frame 1, but a new response may be asked for only after
  // the running one has ended, or the service would refuse it as busy.
  EXPECT_EQ(server.wait_frame(2), dump_json(voice::post_tool_response_create()));
  EXPECT_TRUE(talk.wait_events(phase("thinking", "Looking up knowledge…")));
}

}  // namespace
}  // namespace quenza

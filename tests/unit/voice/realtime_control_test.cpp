/*
 * Checks the commands that steer a running talk, the events sent to the user interface, and the
 * channel that links commands to a talk. A command finds the talk through the sender kept in
 * RealtimeState and queues a message there; the test holds the receiver and plays the talk's part.
 * That makes three situations distinct: no sender stored, a sender whose receiver is gone, and a
 * live pair. The event test records what is emitted and compares the payloads as text, in order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/event_recorder.hpp"
#include "voice/realtime/realtime.hpp"
#include "voice/realtime/events.hpp"

namespace quenza {
namespace {

using testing::CommandEnv;
using testing::EventRecorder;

struct RealtimeEnv : CommandEnv {
  // The commands look this state up in the app, so it has to be registered before the first call.
  RealtimeEnv() { app().manage(std::make_shared<RealtimeState>()); }
  RealtimeState& state() { return app().state<RealtimeState>(); }
  // Registers a talk whose commands the test reads.
  ClientCmdChannel::Receiver start_talk() {
    auto [sender, receiver] = ClientCmdChannel::make();
    // The sender belongs to the shared state, which is to be changed only under its mutex.
    std::lock_guard lock(state().mutex);
    state().sender.emplace(std::move(sender));
    // receiver is a structured binding, which return does not move by itself.
    return std::move(receiver);
  }
  // For calls that must fail. EXPECT_FALSE does not stop the test, so the text is returned and
  // compared even after an unexpected success.
  std::string error(const std::string& cmd, Json args) {
    auto outcome = call(cmd, std::move(args));
    EXPECT_FALSE(outcome.ok) << cmd;
    return outcome.error;
  }
};

// No talk is registered here, so the error shows how far a call got: blank audio is accepted as
// nothing to do, bad base64 is reported first, and only valid audio gets as far as the missing
// talk.
TEST(RealtimeControl, AppendValidatesBeforeLookingForATalk) {
  RealtimeEnv env;
  EXPECT_EQ(env.ok("realtime_ws_append_audio", {{"audioBase64", "   "}}), nullptr);
  // A symbol outside the alphabet, a missing padding character, and a leading space, which is not
  // trimmed although wholly blank input is let through.
  for (const char* bad : {"QUJ*", "QUI", " QUJD"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(env.error("realtime_ws_append_audio", {{"audioBase64", bad}}).rfind("Invalid audio base64: ", 0), 0u);
  }
  // 32 is the byte value of the space, found at offset 0.
  EXPECT_EQ(env.error("realtime_ws_append_audio", {{"audioBase64", " QUJD"}}),
            "Invalid audio base64: Invalid symbol 32, offset 0.");
  EXPECT_EQ(env.error("realtime_ws_append_audio", {{"audioBase64", "QUJD"}}), "Realtime session is not active");
}

TEST(RealtimeControl, CommandsReachTheTalkInOrder) {
  RealtimeEnv env;
  auto receiver = env.start_talk();
  EXPECT_EQ(env.ok("realtime_ws_append_audio", {{"audioBase64", "   "}}), nullptr);
  env.ok("realtime_ws_append_audio", {{"audioBase64", "QUJD"}});
  env.ok("realtime_ws_interrupt", Json::object());
  Json turns = Json::array();
  // Twelve turns, the third blank, the others with a leading space that must survive.
  for (int i = 1; i <= 12; ++i)
    turns.push_back({{"role", i % 2 ? "user" : " assistant"}, {"text", i == 3 ? "  " : " t" + std::to_string(i)}});
  env.ok("realtime_ws_seed_context", {{"turns", turns}});
  env.ok("realtime_ws_stop", Json::object());

  // The commands were queued before the calls returned, so try_receive needs no wait. That this
  // first item is "QUJD" also shows that the blank audio sent nothing.
  auto first = receiver.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<client_cmd::AppendAudio>(*first).audio_base64, "QUJD");
  auto second = receiver.try_receive();
  ASSERT_TRUE(second && std::holds_alternative<client_cmd::Interrupt>(*second));
  auto third = receiver.try_receive();
  ASSERT_TRUE(third);
  const auto& seed = std::get<client_cmd::SeedTurns>(*third).turns;
  std::vector<std::string> texts;
  for (const auto& [role, text] : seed) texts.push_back(text);
  // Blank turns are dropped before the limit of eight is applied: t3 falls out, t1 to t9 fill the
  // eight places, and t10 to t12 are left out.
  EXPECT_EQ(texts, (std::vector<std::string>{" t1", " t2", " t4", " t5", " t6", " t7", " t8", " t9"}));
  EXPECT_EQ(seed[1].first, " assistant");
  auto fourth = receiver.try_receive();
  ASSERT_TRUE(fourth && std::holds_alternative<client_cmd::Stop>(*fourth));
  // Stop also removes the stored sender, so the receiver can tell that nothing more will come.
  EXPECT_TRUE(receiver.senders_gone());

  // With the talk gone, stop and interrupt still succeed because there is nothing left to end,
  // while audio would be lost and is therefore an error.
  EXPECT_EQ(env.ok("realtime_ws_stop", Json::object()), nullptr);
  EXPECT_EQ(env.error("realtime_ws_append_audio", {{"audioBase64", "QUJD"}}), "Realtime session is not active");
  EXPECT_EQ(env.ok("realtime_ws_interrupt", Json::object()), nullptr);
}

TEST(RealtimeControl, SeedWithoutTextIsNothingAndOtherwiseNeedsATalk) {
  RealtimeEnv env;
  // Turns without visible text leave nothing to send, so the missing talk does not matter.
  Json blank = Json::array({{{"role", "user"}, {"text", " "}}, {{"role", "user"}, {"text", ""}}});
  EXPECT_EQ(env.ok("realtime_ws_seed_context", {{"turns", blank}}), nullptr);
  EXPECT_EQ(env.ok("realtime_ws_seed_context", {{"turns", Json::array()}}), nullptr);
  Json one = Json::array({{{"role", "user"}, {"text", "hi"}}});
  EXPECT_EQ(env.error("realtime_ws_seed_context", {{"turns", one}}), "Realtime session is not active");
  // A turn without a "text" field is an error, unlike one whose text is empty; the wording is left
  // open.
  EXPECT_EQ(env.error("realtime_ws_seed_context", {{"turns", Json::array({{{"role", "user"}}})}}).empty(), false);
}

TEST(RealtimeControl, ASenderLeftBehindReportsTheClosedTalk) {
  RealtimeEnv env;
  { auto receiver = env.start_talk(); }
  // The receiver died at the end of the block above, but its sender is still stored. Sending
  // fails, and the message differs from the one for a talk that never was.
  EXPECT_EQ(env.error("realtime_ws_append_audio", {{"audioBase64", "QUJD"}}), "Realtime session closed");
  Json one = Json::array({{{"role", "user"}, {"text", "hi"}}});
  EXPECT_EQ(env.error("realtime_ws_seed_context", {{"turns", one}}), "Realtime session closed");
  EXPECT_EQ(env.ok("realtime_ws_interrupt", Json::object()), nullptr);
  EXPECT_EQ(env.ok("realtime_ws_stop", Json::object()), nullptr);
}

TEST(RealtimeControl, APoisonedLockRefusesEveryCommand) {
  RealtimeEnv env;
  // Stands in for a task that failed while holding the lock. Even stop and interrupt, which
  // succeed without a talk, must now report an error.
  env.state().poisoned = true;
  for (const char* cmd : {"realtime_ws_stop", "realtime_ws_interrupt"})
    EXPECT_EQ(env.error(cmd, Json::object()), "poisoned lock: another task failed inside");
  EXPECT_EQ(env.error("realtime_ws_append_audio", {{"audioBase64", "QUJD"}}),
            "poisoned lock: another task failed inside");
}

TEST(RealtimeEvents, PayloadsCarryOnlyTheirFields) {
  CommandEnv env;
  // The recorder has to exist before the first event is emitted.
  EventRecorder recorder(env.app());
  voice::emit_phase(env.app(), "idle");
  voice::emit_phase(env.app(), "listening", "Listening… speak naturally");
  voice::emit_ui(env.app(), {.type = "clear_audio"});
  voice::emit_transcript(env.app(), "user", "hi", false);
  voice::emit_voice_control(env.app(), "unmute");
  voice::emit_voice_control(env.app(), "mute");
  Json usage = {{"usage", {{"input_tokens", 12}, {"output_tokens", 30},
                           {"input_token_details", {{"audio_tokens", 10}, {"cached_tokens", 4}}}}}};
  voice::emit_usage_from_response(env.app(), usage);
  // Counts that are all zero give no event, and neither does an object without counts.
  voice::emit_usage_from_response(env.app(), Json{{"usage", {{"input_tokens", 0}}}});
  voice::emit_usage_from_response(env.app(), Json::object());
  voice::emit_usage_from_response(env.app(),
                                  Json{{"total_input_tokens", 3}, {"total_output_tokens", 5}});
  // "input_tokens" is present but is a string, and the total of 3 is not used in its place; the
  // negative output counts for nothing. So no event follows.
  voice::emit_usage_from_response(env.app(),
                                  Json{{"input_tokens", "7"}, {"total_input_tokens", 3}, {"output_tokens", -2}});

  std::vector<std::string> payloads;
  for (const auto& e : recorder.events()) {
    EXPECT_EQ(e.name, "realtime-event");
    payloads.push_back(dump_json(e.payload));
  }
  // Eleven calls give eight events, as three of the usage calls stay silent. Unset fields are left
  // out, not written as null. The text share of the input stays 0 although 12 - 10 leaves 2: it is
  // not worked out from the others. The usage data is itself JSON inside a string.
  EXPECT_EQ(payloads,
            (std::vector<std::string>{
                R"({"type":"phase","phase":"idle"})",
                R"({"type":"phase","phase":"listening","text":"Listening… speak naturally"})",
                R"({"type":"clear_audio"})",
                R"({"type":"transcript","text":"hi","role":"user","finalTranscript":false})",
                R"({"type":"voice_control","phase":"listening","text":"Unmuted — listening","message":"unmute"})",
                R"({"type":"voice_control","phase":"listening","text":"Muted — say “unmute” or “start talking”","message":"mute"})",
                R"({"type":"usage","data":"{\"cachedTokens\":4,\"inputAudioTokens\":10,\"inputTextTokens\":0,\"inputTokens\":12,\"outputAudioTokens\":0,\"outputTextTokens\":0,\"outputTokens\":30}"})",
                R"({"type":"usage","data":"{\"cachedTokens\":0,\"inputAudioTokens\":0,\"inputTextTokens\":0,\"inputTokens\":3,\"outputAudioTokens\":0,\"outputTextTokens\":0,\"outputTokens\":5}"})",
            }));
}

TEST(Channel, SendNeverWaitsAndTheReceiverSeesTheEnd) {
  auto channel = Channel<int>::make();
  auto& sender = channel.first;
  auto& receiver = channel.second;
  auto copy = sender;
  // Nobody reads yet, so a send that waited for room would hang here.
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(sender.send(i));
  {
    // Destroys one of the two senders at the end of the block; copy keeps the channel open.
    auto moved = std::move(sender);
  }
  // The coroutine reads its captures through this temporary closure, which lives until the end of
  // the statement, so run_sync has to finish the task within it. A gap or a wrong order gives -1.
  auto drained = testing::run_sync([&]() -> Task<int> {
    int n = 0;
    while (n < 100000) {
      auto item = co_await receiver.receive();
      if (!item || *item != n) co_return -1;
      ++n;
    }
    co_return n;
  }());
  EXPECT_EQ(drained, 100000);
  // A receiver waiting while the last sender goes away wakes with nothing.
  std::thread([c = std::move(copy)]() mutable {
    auto last = std::move(c);
    last.send(7);
  }).join();
  // What was sent before the last sender went is still delivered; only the next receive reports
  // the end.
  EXPECT_EQ(testing::run_sync(receiver.receive()), std::optional<int>(7));
  EXPECT_EQ(testing::run_sync(receiver.receive()), std::nullopt);

  auto closed = Channel<int>::make();
  // Closing the receiving end makes send return false, which is how a command learns of a closed
  // talk.
  closed.second.close();
  EXPECT_FALSE(closed.first.send(1));
}

TEST(Channel, AWaitingReceiverWakesOnSendFromAnotherThread) {
  auto channel = Channel<std::string>::make();
  // The thread gets its own copy of the sender. channel.first stays alive, so the thread's end
  // does not close the channel. The result is the same whether the send or the receive comes
  // first.
  std::thread later([s = channel.first]() { s.send("late"); });
  EXPECT_EQ(testing::run_sync(channel.second.receive()), std::optional<std::string>("late"));
  // A std::thread destroyed while still joinable would terminate the program.
  later.join();
}

}  // namespace
}  // namespace quenza

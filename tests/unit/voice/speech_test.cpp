/*
 * Drives the speak_text and stop_speaking commands with shell scripts in place of the voice and
 * audio programs and a local server in place of the OpenAI speech route. A text goes either
 * straight to espeak-ng, or to the server and from there to mpg123, with espeak-ng as the
 * fallback. The scripts leave their arguments in log files, and the tests read these to learn
 * which path was taken and how often. SpeechEnv builds this setup for most tests; the voice
 * ranking is called directly, and the last test works without the scripts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_http.hpp"
#include "net/endpoints.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/log_capture.hpp"
#include "support/process_run.hpp"
#include "util/test_seams.hpp"
#include "voice/speech.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::CommandEnv;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using namespace std::chrono_literals;

// Recording stand-ins for espeak-ng and mpg123: each call appends its argv
// (one line) to <log>/<name>.log; FAKE_<NAME>_SLEEP and FAKE_<NAME>_EXIT
// steer it.
void install_fake(const fs::path& bin, const fs::path& log, const std::string& name, const std::string& var) {
  // The --voices=en branch exits before the log is written, so asking for the voices does not
  // count as a call. The log line is written before the sleep, which lets a test notice a voice
  // that is still running.
  testing::write_file(bin / name,
                      "#!/bin/sh\n"
                      "if [ \"$1\" = --voices=en ]; then\n"
                      "  echo 'Pty Language Age/Gender VoiceName File Other Languages'\n"
                      "  echo ' 2  en-gb  --/M  English_(Great_Britain) gmw/en  (en 2)'\n"
                      "  echo ' 2  en-us  --/M  English_(America)  gmw/en-US  (en 3)'\n"
                      "  exit 0\n"
                      "fi\n"
                      "echo \"$@\" >> '" + (log / (name + ".log")).string() + "'\n"
                      "echo $$ > '" + (log / (name + ".pid")).string() + "'\n"
                      "if [ -n \"$FAKE_" + var + "_SLEEP\" ]; then sleep \"$FAKE_" + var + "_SLEEP\"; fi\n"
                      "exit ${FAKE_" + var + "_EXIT:-0}\n");
  // The file is written as plain data, so it needs the execute bit before it can be started as a
  // program.
  fs::permissions(bin / name, fs::perms::owner_all);
}

// A file that does not exist gives an empty list, because getline fails at once on a stream that
// did not open. That is how a program that was not started reads as zero calls.
std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Ties the scripts, the temporary folder and the fake server to one command environment. The
// constructor sets the server address before it reloads the endpoints, since a reload done earlier
// could not see it.
struct SpeechEnv : CommandEnv {
  SpeechEnv() : search(dir.path() / "search", dir.path() / "bin") {
    app().manage(std::make_shared<SpeechState>());
    install_fake(bin(), dir.path(), "espeak-ng", "ESPEAK");
    install_fake(bin(), dir.path(), "mpg123", "MPG123");
    // TMPDIR points to a folder of its own, so whatever temp_files finds there was left by the
    // test. The folder must exist beforehand, or the directory iterator would throw.
    fs::create_directories(dir.path() / "tmp");
    env.set("TMPDIR", (dir.path() / "tmp").string());
    env.set("QUENZA_OPENAI_BASE_URL", server.base_url());
    net::reload_endpoints_for_tests();
    server.on("POST", "/v1/audio/speech", FakeAnswer{.headers = {{"Content-Type", "audio/mpeg"}}, .body = "ID3mp3"});
  }
  ~SpeechEnv() {
    // This body runs before the members are destroyed, so env has not yet undone its changes. The
    // variable is removed by hand so that the reload no longer sees the address of a server about
    // to go away.
    unsetenv("QUENZA_OPENAI_BASE_URL");
    net::reload_endpoints_for_tests();
  }
  fs::path bin() const { return dir.path() / "bin"; }
  // Gives one entry per run, in the order of the runs, as each run appends one line.
  std::vector<std::string> calls(const std::string& name) const { return lines(dir.path() / (name + ".log")); }
  CallOutcome speak(Json args) { return call("speak_text", std::move(args)); }
  std::vector<fs::path> temp_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path() / "tmp")) out.push_back(e.path());
    return out;
  }
  // Must stay declared before search: members are built in declaration order, and the initializer
  // of search reads dir.path(). It is also destroyed after the members below it.
  testing::TempDir dir;
  testing::ScopedEnv env;
  testing::RunnerSearchEnv search;
  FakeHttpServer server;
};

TEST(Speech, PreferredVoicesRankTheListing) {
  struct Case {
    std::string listing, gender;
    std::vector<std::string> want;
  };
  // Voices taken from the listing come first and fixed names fill up the rest without repeats, so
  // Samantha appears once. The French voice is left out, and a line without a hash or a name adds
  // nothing. Tom is listed after Fred yet ranks before him. The gender is matched by exact case:
  // "Male" gets the same fixed names as "female".
  for (const Case& c : std::vector<Case>{
           {"Ava (Premium)    en_US    # Hi\nSamantha    en_US    # Hi\nThomas  fr_FR  # Bonjour\n", "female",
            {"Ava (Premium)", "Samantha", "Karen", "Victoria"}},
           {"Daniel (Enhanced)    en_GB    # Hi\r\n", "male", {"Daniel (Enhanced)", "Daniel", "Alex", "Fred"}},
           {"Alex  en_US  # a\nDaniel en_GB # b\nTom en_US # c\n", "Male", {"Samantha", "Karen", "Victoria"}},
           {"Fred en_US # a\nTom en_GB # b\n", "male", {"Tom", "Fred", "Daniel", "Alex"}},
           {"no hash here en_US\n  en_US # unnamed\n", "female", {"Samantha", "Karen", "Victoria"}},
       }) {
    SCOPED_TRACE(c.listing);
    EXPECT_EQ(voice::testing::preferred_voices_from_listing(c.listing, c.gender), c.want);
  }
}

TEST(Speech, BlankTextOrOsEngineSkipsOpenAI) {
  SpeechEnv env;
  // With a key stored, the absence of requests below is due to the blank text or the chosen
  // engine, not to a missing key.
  env.set_setting("openai_api_key", "sk-speech");
  EXPECT_EQ(env.speak({{"text", "  \n"}, {"gender", "female"}}).value, nullptr);
  EXPECT_TRUE(env.calls("espeak-ng").empty());
  // Both forms select the system voice: the engine name counts despite its spaces and capitals,
  // and fast does so without an engine.
  for (Json extra : {Json{{"engine", " OS "}}, Json{{"fast", true}}}) {
    Json args = {{"text", "Hello there"}, {"gender", "female"}};
    args.update(extra);
    EXPECT_EQ(env.speak(args).value, nullptr);
  }
  EXPECT_EQ(env.server.request_count(), 0u);
  auto spoken = env.calls("espeak-ng");
  // One line for each pass of the loop; the blank text added none. The assertion also guards the
  // index below.
  ASSERT_EQ(spoken.size(), 2u);
  // The adapter's best US-English female voice at 180 words per minute.
  EXPECT_EQ(spoken[0].rfind("-v en-us+f3 -s 180 -f ", 0), 0u) << spoken[0];
  // The text reaches the voice through the file named after -f, which must be gone once the call
  // has returned.
  EXPECT_TRUE(env.temp_files().empty());
}

TEST(Speech, OpenAIThenPlayerAndTheFallbacks) {
  SpeechEnv env;
  testing::LogCapture log({"quenza_lib::commands::speech"});
  // No key: the system voice speaks and nothing is logged.
  EXPECT_EQ(env.speak({{"text", "Hi"}, {"gender", "male"}}).value, nullptr);
  EXPECT_EQ(env.server.request_count(), 0u);
  EXPECT_EQ(env.calls("espeak-ng").size(), 1u);
  EXPECT_TRUE(log.lines().empty());

  // The spaces around the key must not reach the Authorization header checked below.
  env.set_setting("openai_api_key", " sk-speech ");
  // Longer than what is sent: of the 5000 characters the request carries the first 4000.
  std::string long_text(5000, 'a');
  EXPECT_EQ(env.speak({{"text", long_text}, {"gender", "Male"}}).value, nullptr);
  // The call without a key sent nothing, so index 0 is the request for the long text.
  auto request = env.server.requests().at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-speech");
  // The body is compared as text, so the key order and the form of the speed count too. The voice
  // is nova for "Male" with a capital M, a spelling the voice ranking does not take for male
  // either.
  EXPECT_EQ(request.body, R"({"input":")" + std::string(4000, 'a') +
                              R"(","model":"tts-1","response_format":"mp3","speed":1.05,"voice":"nova"})");
  auto played = env.calls("mpg123");
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].rfind("-q ", 0), 0u);
  EXPECT_EQ(env.calls("espeak-ng").size(), 1u);  // no fallback

  // Replaces the earlier answer of this route. The refusal is logged once with its status and
  // body, and the command still answers null because the system voice takes over.
  env.server.on("POST", "/v1/audio/speech", FakeAnswer{.status = 401, .body = "nope"});
  EXPECT_EQ(env.speak({{"text", "Hi"}, {"gender", "male"}}).value, nullptr);
  EXPECT_EQ(log.matching("OpenAI TTS unavailable, falling back to OS voice: OpenAI TTS HTTP 401 Unauthorized: nope").size(), 1u);
  EXPECT_EQ(env.calls("espeak-ng").size(), 2u);
  // The lower-case "male" picks m1, where the female calls get f3.
  EXPECT_EQ(env.calls("espeak-ng").back().rfind("-v en-us+m1 -s 180 -f ", 0), 0u);

  // A player that fails on its own lets the system voice speak.
  env.server.on("POST", "/v1/audio/speech", FakeAnswer{.body = "ID3"});
  // The audio now arrives but the player exits with 3. The espeak-ng log grows from two lines to
  // three: one without a key, one after the 401 and this one.
  env.env.set("FAKE_MPG123_EXIT", "3");
  EXPECT_EQ(env.speak({{"text", "Hi"}, {"gender", "female"}}).value, nullptr);
  EXPECT_EQ(env.calls("espeak-ng").size(), 3u);
  // Covers the files of the whole test, from the played audio to both fallbacks.
  EXPECT_TRUE(env.temp_files().empty());
}

TEST(Speech, AFailingVoiceIsFollowedByTheNextAndTheDefault) {
  SpeechEnv env;
  // With each run failing, the command has to walk through its entire list of voices. It still
  // answers null at the end.
  env.env.set("FAKE_ESPEAK_EXIT", "1");
  EXPECT_EQ(env.speak({{"text", "Hi"}, {"gender", "male"}, {"engine", "os"}}).value, nullptr);
  auto spoken = env.calls("espeak-ng");
  // Stops the test here if nothing ran, since back() on an empty vector is undefined.
  ASSERT_FALSE(spoken.empty());
  // Every male voice of the listing, then the plain call.
  EXPECT_EQ(spoken.back().rfind("-f ", 0), 0u) << spoken.back();
  // At least four lines, which means three or more named voices before the plain call.
  EXPECT_GT(spoken.size(), 3u);
  EXPECT_TRUE(env.temp_files().empty());
}

TEST(Speech, StopEndsTheVoiceAndRemovesTheFile) {
  SpeechEnv env;
  // Far longer than the limits of 10 and 5 seconds below, so an end within them can only come from
  // the stop.
  env.env.set("FAKE_ESPEAK_SLEEP", "30");
  // The call lasts as long as the voice, so it needs a thread of its own while this one sends the
  // stop. The future is declared after env and is therefore destroyed first; its destructor waits
  // for the thread, so env outlives the call even when an assertion leaves early.
  auto running = std::async(std::launch::async, [&] {
    return env.speak({{"text", "A long story"}, {"gender", "female"}, {"engine", "os"}});
  });
  // Wait until the voice runs, then stop it.
  for (int i = 0; i < 2000 && env.calls("espeak-ng").empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(env.calls("espeak-ng").size(), 1u);
  auto stop_at = std::chrono::steady_clock::now();
  EXPECT_EQ(env.call("stop_speaking", Json::object()).value, nullptr);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 5s);
  EXPECT_EQ(running.get().value, nullptr);
  // Still one run: a stopped voice is not treated like a failing one, which would have been
  // followed by the next voice.
  EXPECT_EQ(env.calls("espeak-ng").size(), 1u);
  EXPECT_TRUE(env.temp_files().empty());
}

// A stop while the speech service is slow: the stopped call answers at
// once, and its audio, arriving after the next call started, never plays.
TEST(Speech, AStoppedSpeechEndsAtOnceAndNeverPlays) {
  SpeechEnv env;
  testing::TempDir sink;
  // With this set, the audio that would be played lands as files in the folder, so the test can
  // see exactly what was heard.
  env.env.set("QUENZA_SPEECH_SINK", sink.path().string());
  env.set_setting("openai_api_key", "sk-speech");
  // The first text's audio comes only once the second text was asked for.
  env.server.on("POST", "/v1/audio/speech", [](const testing::RecordedRequest& request) {
    // The answer to "first" is held until the server has seen two requests, while the one to
    // "second" goes out at once.
    bool first = request.body.find("first") != std::string::npos;
    return FakeAnswer{.headers = {{"Content-Type", "audio/mpeg"}},
                      .body = first ? "ID3 first" : "ID3 second",
                      .hold_until_requests = first ? 2u : 0u};
  });
  auto first = std::async(std::launch::async, [&] { return env.speak({{"text", "first"}, {"gender", "female"}}); });
  // The stop must come while the request is under way; sent earlier, it would find no speech to
  // end.
  ASSERT_TRUE(env.server.wait_for_requests(1, 20s));
  EXPECT_EQ(env.call("stop_speaking", Json::object()).value, nullptr);
  // No second request exists yet, so the first answer is still held back. Being ready here shows
  // that the stopped call did not wait for its audio.
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.get().value, nullptr);
  EXPECT_EQ(env.speak({{"text", "second"}, {"gender", "female"}}).value, nullptr);
  EXPECT_EQ(env.server.request_count(), 2u);
  std::vector<std::string> played;
  for (const auto& e : fs::directory_iterator(sink.path())) played.push_back(testing::read_file(e.path()));
  // Exactly one file is expected, so audio from the first text would fail the comparison whatever
  // its place in the folder.
  EXPECT_EQ(played, std::vector<std::string>{"ID3 second"});
}

// Uses CommandEnv rather than SpeechEnv, so no script stands in for the voice and the machine
// needs a working one, as well as soxi.
TEST(Speech, TheSinkHoldsARealSpokenWave) {
  testing::TempDir sink;
  testing::TempDir tmp;
  CommandEnv env;
  // SpeechEnv does this for the other tests; here the state has to be registered by hand before
  // the command is called.
  env.app().manage(std::make_shared<SpeechState>());
  testing::ScopedEnv scoped;
  scoped.set("QUENZA_SPEECH_SINK", sink.path().string());
  scoped.set("TMPDIR", tmp.path().string());
  EXPECT_EQ(env.call("speak_text", {{"text", "Hello"}, {"gender", "female"}, {"engine", "os"}}).value, nullptr);
  std::vector<fs::path> waves;
  for (const auto& e : fs::directory_iterator(sink.path())) waves.push_back(e.path());
  ASSERT_EQ(waves.size(), 1u);
  // soxi -D prints the length in seconds. The status is asserted first because stod throws on text
  // that is not a number.
  auto seconds = testing::run_process("/usr/bin/soxi", {"-D", waves[0].string()});
  ASSERT_EQ(seconds.status, 0) << seconds.err;
  EXPECT_GT(std::stod(seconds.out), 0.0) << seconds.out;
}

}  // namespace
}  // namespace quenza

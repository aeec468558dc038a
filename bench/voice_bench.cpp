// Voice: the transcript rules over a corpus of 1,000 utterances, the
// proactive-lookup test, audio through the real command bridge to the
// realtime service and back to the page, the stop of a playing speech, and
// the dictation's decoding and upload.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "fakes/fake_http.hpp"
#include "shell/bridge_server.hpp"
#include "support/app_process.hpp"
#include "support/async.hpp"
#include "unit/voice/talk_env.hpp"
#include "util/base64.hpp"
#include "util/runtime.hpp"
#include "util/test_seams.hpp"
#include "voice/realtime/rules.hpp"
#include "voice/realtime/session.hpp"
#include "voice/speech.hpp"

using namespace quenza;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Spoken turns of every kind the rules tell apart: questions, controls,
// fillers, patience phrases, cut-off asks, junk and other languages.
std::vector<std::string> utterances() {
  const std::vector<std::string> shapes = {
      "What's the refund window for {} orders?",
      "Explain the deploy pipeline for the {} service",
      "stop",
      "Please, stop.",
      "go ahead",
      "um, uh, hmm",
      "I'm waiting for you...",
      "take your time please",
      "so what about the",
      "okay",
      "yes",
      "Thank you for watching!",
      "¿Dónde está la estación de {}?",
      "How does {} handle retry timeouts in checkout when the gateway is slow and the queue is full",
      "what is it",
      "tell me more about {}",
      "k8s",
      "Who owns the {} runbook and where is it kept?",
      "and then",
      "Search the web for the latest {} release notes",
  };
  const std::vector<std::string> words = {"payments", "billing", "Kafka", "OrderService", "ledger", "staging",
                                          "London", "auth", "search", "mobile"};
  std::vector<std::string> out;
  out.reserve(1000);
  for (std::size_t i = 0; out.size() < 1000; ++i)
    out.push_back(fmt::format(fmt::runtime(shapes[i % shapes.size()]), words[(i / shapes.size()) % words.size()]));
  return out;
}

// Every rule the talk runs over a final transcript, once per utterance.
void BM_VoiceRules1000(benchmark::State& state) {
  namespace r = voice_rules;
  const std::vector<std::string> corpus = utterances();
  std::size_t calls = 0;
  for (auto _ : state) {
    for (const std::string& u : corpus) {
      benchmark::DoNotOptimize(r::parse_voice_control(u));
      benchmark::DoNotOptimize(r::is_patience_phrase(u));
      benchmark::DoNotOptimize(r::is_vague_voice_ask(u));
      benchmark::DoNotOptimize(r::is_lookup_filler_only(u));
      benchmark::DoNotOptimize(r::is_short_dialog_reply(u));
      benchmark::DoNotOptimize(r::looks_truncated_spoken(u));
      benchmark::DoNotOptimize(r::is_incomplete_voice_ask(u));
      benchmark::DoNotOptimize(r::is_junk_voice_transcript(u));
      benchmark::DoNotOptimize(r::is_non_english_voice_junk(u));
      benchmark::DoNotOptimize(r::looks_like_valid_short_ask(u));
      benchmark::DoNotOptimize(r::looks_like_spoken_knowledge_question(u));
      benchmark::DoNotOptimize(r::looks_like_technical_token(u));
      benchmark::DoNotOptimize(r::is_voice_stopword(u));
      calls += 13;
    }
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VoiceRules1000)->Unit(benchmark::kMillisecond);

// The test that starts a knowledge lookup on its own, over the same corpus.
void BM_ProactiveKnowledge1000(benchmark::State& state) {
  const std::vector<std::string> corpus = utterances();
  std::size_t calls = 0;
  for (auto _ : state) {
    for (const std::string& u : corpus) benchmark::DoNotOptimize(voice::should_proactive_knowledge("p1", u));
    calls += corpus.size();
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProactiveKnowledge1000)->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// A talk with the fake realtime service, started through the bridge.
struct BridgedTalk {
  testing::FakeRealtimeServer server;
  testing::TalkEnv env{server};
  BridgeServer bridge{env.app()};
  std::unique_ptr<testing::BridgeClient> client;

  BridgedTalk() {
    Runtime::get().start_workers();
    bridge.set_dispatch(call_command);  // the app's own command table
    bridge.bind();
    bridge.start();
    client = std::make_unique<testing::BridgeClient>(bridge.port(), bridge.secret());
    client->post_ipc("realtime_ws_start", Json::object());
    server.wait_frame(0);  // the session update
  }
};

// 5.5 KB of Base64, about 170 ms of 24 kHz PCM16.
std::string audio_chunk() { return base64::encode(std::string(4125, '\x01')); }

// From the page's append call to the frame at the service; Arg is chunks per
// second (the recorder's pace), 0 for as fast as the bridge takes them.
void BM_AppendToFrame(benchmark::State& state) {
  BridgedTalk talk;
  const std::string chunk = audio_chunk();
  const Json args{{"audioBase64", chunk}};
  const auto pace = state.range(0) > 0 ? std::chrono::microseconds(1'000'000 / state.range(0)) : 0us;
  std::vector<double> latencies;
  std::size_t next_frame = talk.server.frames().size();
  auto next_send = Clock::now();
  for (auto _ : state) {
    if (pace.count() > 0) std::this_thread::sleep_until(next_send);
    auto sent = Clock::now();
    talk.client->post_ipc("realtime_ws_append_audio", args);
    if (!talk.server.wait_frame(next_frame++)) {
      state.SkipWithError("no frame reached the service");
      break;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
    state.SetIterationTime(seconds);
    latencies.push_back(seconds * 1e6);
    next_send = sent + pace;
  }
  state.counters["p50_us"] = percentile(latencies, 0.50);
  state.counters["p99_us"] = percentile(latencies, 0.99);
}
BENCHMARK(BM_AppendToFrame)->Arg(12)->Iterations(60)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendToFrame)->Arg(0)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// From the service's audio delta to the page's realtime event.
void BM_AudioDeltaToPageEvent(benchmark::State& state) {
  BridgedTalk talk;
  auto events = talk.client->connect_events();
  events->listen("realtime-event");
  const std::string delta = audio_chunk();
  talk.server.push_text(R"({"type":"response.created"})");
  std::vector<double> latencies;
  for (auto _ : state) {
    auto pushed = Clock::now();
    talk.server.push_text(R"({"type":"response.output_audio.delta","delta":")" + delta + "\"}");
    for (;;) {
      Json frame = events->receive();
      if (frame["payload"].value("type", "") == "audio") break;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - pushed).count();
    state.SetIterationTime(seconds);
    latencies.push_back(seconds * 1e6);
  }
  state.counters["p50_us"] = percentile(latencies, 0.50);
  state.counters["p99_us"] = percentile(latencies, 0.99);
}
BENCHMARK(BM_AudioDeltaToPageEvent)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A player that plays for a long time and says where it runs.
void write_long_player(const fs::path& bin, const fs::path& marker) {
  testing::write_file(bin / "mpg123", "#!/bin/sh\necho $$ > '" + marker.string() + "'\nexec sleep 60\n");
  fs::permissions(bin / "mpg123", fs::perms::owner_all);
}

// From stop_speaking to the resolution of the speech it stopped, with the
// text-to-speech fake answering at once and the player running on.
void BM_SpeechStopLatency(benchmark::State& state) {
  testing::CommandEnv env;
  testing::TempDir dir;
  testing::RunnerSearchEnv search(dir.path() / "search", dir.path() / "bin");
  testing::ScopedEnv scoped;
  testing::FakeHttpServer openai;
  env.app().manage(std::make_shared<SpeechState>());
  const fs::path marker = dir.path() / "player.pid";
  write_long_player(dir.path() / "bin", marker);
  fs::create_directories(dir.path() / "tmp");
  scoped.set("TMPDIR", (dir.path() / "tmp").string());
  scoped.set("QUENZA_OPENAI_BASE_URL", openai.base_url());
  net::reload_endpoints_for_tests();
  openai.on("POST", "/v1/audio/speech", testing::FakeAnswer{.headers = {{"Content-Type", "audio/mpeg"}}, .body = "ID3"});
  env.set_setting("openai_api_key", "sk-test");
  std::vector<double> latencies;
  for (auto _ : state) {
    fs::remove(marker);
    auto running = std::async(std::launch::async, [&] {
      return env.call("speak_text", {{"text", "A long story"}, {"gender", "female"}});
    });
    while (!fs::exists(marker) || fs::file_size(marker) == 0) std::this_thread::yield();
    auto stop = Clock::now();
    env.call("stop_speaking", Json::object());
    running.wait();
    double seconds = std::chrono::duration<double>(Clock::now() - stop).count();
    state.SetIterationTime(seconds);
    latencies.push_back(seconds * 1e3);
  }
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["max_ms"] = percentile(latencies, 1.0);
  unsetenv("QUENZA_OPENAI_BASE_URL");
  net::reload_endpoints_for_tests();
}
BENCHMARK(BM_SpeechStopLatency)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// The lenient decoder on a recorded clip as the page sends it: a data URL
// of about 1 MB of audio with line breaks.
void BM_DecodeLenientClip(benchmark::State& state) {
  std::string encoded = base64::encode(std::string(1 << 20, '\x7f'));
  std::string text = "data:audio/webm;codecs=opus;base64,";
  for (std::size_t i = 0; i < encoded.size(); i += 76) text += encoded.substr(i, 76) + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(base64::decode_lenient(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeLenientClip)->Unit(benchmark::kMillisecond);

// One dictation of a 1 MB clip against a transcription fake answering at
// once: decoding, the multipart upload and the answer's parse.
void BM_TranscribeClip(benchmark::State& state) {
  testing::CommandEnv env;
  testing::ScopedEnv scoped;
  testing::FakeHttpServer openai;
  scoped.set("QUENZA_OPENAI_BASE_URL", openai.base_url());
  net::reload_endpoints_for_tests();
  openai.on("POST", "/v1/audio/transcriptions", testing::FakeAnswer{.body = R"({"text":"hello there"})"});
  env.set_setting("openai_api_key", "sk-test");
  const Json args{{"audioBase64", base64::encode(std::string(1 << 20, '\x7f'))}, {"mimeType", "audio/webm"}};
  for (auto _ : state) {
    auto outcome = env.call("transcribe_audio", args);
    if (!outcome.ok) state.SkipWithError(outcome.error.c_str());
  }
  unsetenv("QUENZA_OPENAI_BASE_URL");
  net::reload_endpoints_for_tests();
}
BENCHMARK(BM_TranscribeClip)->Unit(benchmark::kMillisecond);

}  // namespace

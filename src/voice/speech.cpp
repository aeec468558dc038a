/*
 * Speaks text aloud and stops it again: an online request yields an MP3 for a player, and the
 * system's own voices step in when that fails. Each speak call puts a fresh StopFlag into
 * SpeechState and sets the flag of the call before it, so the newest call wins. The flag ends
 * waiting and killing the stored child ends sound. The flag must be set before the child is
 * killed, since `store_child` checks it under the same mutex. Text and audio reach the players
 * through temporary files that the engine functions delete afterwards.
 */
#include "voice/speech.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "providers/models.hpp"
#include "shell/app.hpp"
#include "shell/path_env.hpp"
#include "shell/process.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "util/test_seams.hpp"
#include "util/text.hpp"
#include "voice/speech_dictation.hpp"
#include "voice/speech_tools.hpp"
#include "workspace/settings.hpp"

namespace quenza {

namespace voice {

namespace {

// Bounds playback of the fetched MP3. Passing it does not count as a failure, so no system voice
// starts the text over.
constexpr std::chrono::seconds kPlayerLimit{180};
// Applies afresh to each system voice tried, so one call may take longer than this in total.
constexpr std::chrono::seconds kVoiceLimit{120};
constexpr std::chrono::seconds kTtsTimeout{60};
// Cuts only the text sent online; the system voices read a file that holds the whole text.
constexpr std::size_t kTtsChars = 4000;
constexpr int kRate = 180;

auto logger() { return log::get("quenza_lib::commands::speech"); }

// ---- the playing child -------------------------------------------------------

// Stores the call's player, unless the call was stopped or overtaken: its
// player then must not take the place of a newer one. False when not stored.
bool store_child(SpeechState& st, const StopFlag& stop, std::shared_ptr<ChildProcess> child) {
  // The stop check and the store share one lock. A stopper sets the flag first and takes the
  // player under this mutex second, so either the flag is seen here or the player is found there.
  std::lock_guard lock(st.mutex);
  // Reported as stored although it is not: on false `run_and_wait` kills the child, and a poisoned
  // state should not silence the call.
  if (st.poisoned) return true;
  if (stop.is_set()) return false;
  st.playing = std::move(child);
  return true;
}

// Forgets the child when it is still the stored one (a newer player stays).
void clear_child(SpeechState& st, const std::shared_ptr<ChildProcess>& child) {
  std::lock_guard lock(st.mutex);
  if (st.poisoned) return;
  if (st.playing == child) st.playing.reset();
}

// Swaps the player out under the lock and kills it once the lock is released, so the mutex is not
// held during the kill and two stoppers cannot both take the same child.
void kill_current(SpeechState& st) {
  std::shared_ptr<ChildProcess> taken;
  {
    std::lock_guard lock(st.mutex);
    if (st.poisoned) return;
    taken.swap(st.playing);
  }
  if (taken) taken->kill();
}

// ---- voice cache ---------------------------------------------------------------

struct SystemVoice {
  // Kept as listed, with a suffix such as "(Premium)", because this string is later handed to the
  // speaker as the voice to use.
  std::string name;
  bool us_english = false;
  // 2 for premium, 1 for enhanced, 0 otherwise; each step is worth 100 points in `rank`.
  int quality = 0;
};

struct VoiceCache {
  std::mutex mutex;
  // nullopt means not listed yet. An empty vector means the listing failed or held no usable
  // voice; it is kept as well, so the listing is not run again.
  std::optional<std::vector<SystemVoice>> voices;
};

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe.
VoiceCache& voice_cache() {
  static VoiceCache cache;
  return cache;
}

// ---- speech files --------------------------------------------------------------

// A new file in the shared temporary folder, created exclusively (never
// through an existing name or link) and readable only by the user.
std::filesystem::path write_temp_speech_file(std::string_view bytes, std::string_view ext) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 would give a negative count and put a minus sign in the name.
  std::string stamp = std::to_string(ms < 0 ? 0 : ms);
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  for (int attempt = 0;; ++attempt) {
    // The first try has no suffix: "quenza-tts-1700000000000.mp3", then
    // "quenza-tts-1700000000000-1.mp3", and so on.
    std::string name = "quenza-tts-" + stamp + (attempt ? "-" + std::to_string(attempt) : "") + std::string(ext);
    std::filesystem::path path = dir / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Calls within the same millisecond want the same name, so a taken one moves on to the next
      // suffix. After suffix 1000 the error is reported instead of looping on.
      if (errno == EEXIST && attempt < 1000) continue;
      throw Error(std::error_code(errno, std::generic_category()).message());
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
      // One write may accept only part of the bytes, so the loop resumes at `written`; an
      // interruption by a signal is simply tried again.
      ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Read before the close, which may overwrite errno.
        std::string reason = std::error_code(errno, std::generic_category()).message();
        ::close(fd);
        std::filesystem::remove(path);
        throw Error(reason);
      }
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The caller now owns the file and has to remove it when its player is done.
    return path;
  }
}

// Used in catch blocks just before a rethrow: a failed removal must not throw and replace the
// error already on its way.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// ---- one player -------------------------------------------------------------------

struct RunResult {
  // Both fields stay false when the events run out without a Terminated one, which callers then
  // treat as a failed run.
  bool exited_zero = false;
  bool timed_out = false;
};

// Runs one player under SpeechState until it ends, is stopped (a stop kills
// the stored child) or passes `limit`. Throws "Failed to run {}: {}".
Task<RunResult> run_and_wait(SpeechState& st, const StopFlag& stop, ProcessSpec spec,
                             std::chrono::milliseconds limit) {
  // Copied first because `spec` is moved into the spawn, while the error text still needs the
  // name.
  std::string program = spec.program;
  spec.timeout = limit;
  Expected<std::shared_ptr<ChildProcess>> started =
      attempt([&] { return ChildProcess::spawn_events(std::move(spec)); });
  if (!started) throw Error("Failed to run " + program + ": " + started.error().what());
  std::shared_ptr<ChildProcess> child = std::move(*started);
  // A stop that came before the store still ends it; one after it finds it
  // stored.
  if (!store_child(st, stop, child)) child->kill();
  RunResult result;
  for (;;) {
    // Other kinds of event are read and skipped; an empty event means that no more will come.
    auto event = co_await child->next_event();
    if (!event) break;
    if (event->kind != ProcessEvent::Kind::Terminated) continue;
    result.exited_zero = event->status.success();
    result.timed_out = event->status.timed_out;
    break;
  }
  // Forgotten before it is released, so a later stop cannot find a released child in SpeechState.
  clear_child(st, child);
  child->release();
  co_return result;
}

// ---- voices -------------------------------------------------------------------------

std::vector<SystemVoice> parse_listing(std::string_view listing) {
  // Expects lines of name, locale, '#' and sample text. "Ava (Premium)  en_US  # Hello" becomes
  // the name "Ava (Premium)" with us_english true and quality 2. Lines without a '#', without
  // "en_" before it or without a name are skipped.
  std::vector<SystemVoice> voices;
  std::string valid = text::to_valid_utf8(listing);
  // The views below point into `valid`, so it has to outlive the loop; names are copied out into
  // their own strings.
  std::string_view rest = valid;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t hash = line.find('#');
    if (hash == std::string_view::npos) continue;
    std::string_view head = line.substr(0, hash);
    std::size_t en = head.find("en_");
    if (en == std::string_view::npos) continue;
    // Everything before the first "en_" is the name, which lets names contain spaces.
    std::string_view name = text::trim(head.substr(0, en));
    if (name.empty()) continue;
    std::string_view locale = text::trim(head.substr(en));
    SystemVoice voice{std::string(name), locale.size() > 4 && locale.starts_with("en_US"), 0};
    std::string lower = text::to_lower(name);
    voice.quality = lower.find("premium") != std::string::npos ? 2 : lower.find("enhanced") != std::string::npos ? 1 : 0;
    voices.push_back(std::move(voice));
  }
  return voices;
}

// Keeps only voices on the chosen gender's list, best score first, then adds the fallback names.
// The result therefore holds at least three names even for an empty listing. A gender other than
// exactly "male" uses the female list.
std::vector<std::string> rank(const std::vector<SystemVoice>& voices, std::string_view gender) {
  static const std::vector<std::string_view> male{"Evan", "Nathan", "Aaron",  "Tom",  "Alex",
                                                  "Daniel", "Oliver", "Fred", "Reed", "Rocko"};
  static const std::vector<std::string_view> female{"Ava",    "Allison",  "Zoe",  "Susan", "Samantha",
                                                    "Serena", "Nicky",    "Karen", "Victoria", "Kate",
                                                    "Fiona",  "Moira",    "Tessa"};
  const bool is_male = gender == "male";
  const auto& names = is_male ? male : female;
  struct Scored {
    int score;
    std::string name;
  };
  std::vector<Scored> scored;
  for (const SystemVoice& v : voices) {
    // "Ava (Premium)" is compared as "ava"; without a bracket `find` gives npos and the whole name
    // is used.
    std::string base = text::to_lower(text::trim(std::string_view(v.name).substr(0, v.name.find('('))));
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (base != text::to_lower(names[k])) continue;
      // Quality outweighs the rest: list place and US English together give at most 39 + 5 = 44. A
      // premium US Ava, first of 13, scores 39 + 200 + 5 = 244; a plain US Samantha, fifth, scores
      // 27 + 0 + 5 = 32.
      int score = 3 * static_cast<int>(names.size() - k) + 100 * v.quality + (v.us_english ? 5 : 0);
      scored.push_back({score, v.name});
      break;
    }
  }
  // Stable, so voices with equal scores keep the order of the listing.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<std::string> out;
  for (auto& s : scored) out.push_back(std::move(s.name));
  for (std::string_view fallback : is_male ? std::vector<std::string_view>{"Daniel", "Alex", "Fred"}
                                           : std::vector<std::string_view>{"Samantha", "Karen", "Victoria"}) {
    // Compares whole names: "Samantha (Enhanced)" does not count as "Samantha", so the plain voice
    // is still added behind it.
    bool present = std::any_of(out.begin(), out.end(), [&](const std::string& n) { return text::iequals(n, fallback); });
    if (!present) out.emplace_back(fallback);
  }
  return out;
}

Task<std::vector<std::string>> preferred_voices(std::string gender) {
  VoiceCache& cache = voice_cache();
  std::optional<std::vector<SystemVoice>> voices;
  {
    // The cache is copied under a short lock that ends before the await below. A mutex held across
    // a suspension could block other calls or be unlocked on a different thread.
    std::lock_guard lock(cache.mutex);
    voices = cache.voices;
  }
  if (!voices) {
    // Without a listing the system voice speaks under its default name.
    auto listing = speech_tools::voice_listing();
    std::optional<std::string> listed_text = co_await best_effort("Listing the system voices", std::move(listing));
    std::vector<SystemVoice> listed = listed_text ? parse_listing(*listed_text) : std::vector<SystemVoice>{};
    std::lock_guard lock(cache.mutex);
    // Two calls may have run the listing at the same time; the first result stays and the later
    // call adopts it.
    if (!cache.voices) cache.voices = std::move(listed);
    voices = cache.voices;
  }
  co_return rank(*voices, gender);
}

// ---- the two engines --------------------------------------------------------------

// The service's audio; throws the engine's failure texts.
Task<std::string> fetch_tts_audio(net::HttpRequest request) {
  net::HttpResponse response;
  try {
    response = co_await net::send(std::move(request), net::BodyFailure::Throw);
  } catch (const net::HttpError& e) {
    if (e.kind() == net::HttpError::Kind::Body) throw Error(std::string("OpenAI TTS read failed: ") + e.what());
    throw Error(std::string("OpenAI TTS request failed: ") + e.what());
  }
  if (!response.is_success())
    throw Error("OpenAI TTS HTTP " + net::status_text(response.status) + ": " + response.body);
  co_return std::move(response.body);
}

using AudioChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Expected<std::string>)>;

Task<void> fetch_into(net::HttpRequest request, std::shared_ptr<AudioChannel> out) {
  auto fetching = fetch_tts_audio(std::move(request));
  // `attempt` turns a throw into a value, so a failure reaches the receiver through the channel
  // instead of escaping from the detached task.
  Expected<std::string> audio = co_await attempt(std::move(fetching));
  // Nobody receives it when the call was stopped meanwhile: it is dropped.
  out->try_send(boost::system::error_code{}, std::move(audio));
}

// The audio, or nothing as soon as `stop` is set: the stopped call ends at
// once, and the request, which cannot be called back, ends by itself.
Task<std::optional<std::string>> fetch_unless_stopped(net::HttpRequest request, std::shared_ptr<StopFlag> stop) {
  using namespace asio::experimental::awaitable_operators;
  // The single buffer slot lets the result be sent before anyone is receiving. Shared ownership
  // keeps the channel alive for the request even after a stopped call has left.
  auto answer = std::make_shared<AudioChannel>(Runtime::get().io().get_executor(), 1);
  spawn_detached(fetch_into(std::move(request), answer), "speech request");
  // `as_tuple` delivers a channel error as a value beside the audio instead of throwing it.
  auto receive = answer->async_receive(asio::as_tuple(asio::use_awaitable));
  auto stopped = stop->wait();
  auto either = co_await (std::move(receive) || std::move(stopped));
  // The index follows the operand order: 0 is the received answer, 1 is the stop.
  if (either.index() == 1) co_return std::nullopt;
  auto& [ec, audio] = std::get<0>(either);
  if (ec) co_return std::nullopt;
  co_return std::move(audio).value();
}

// A normal return means that no fallback is wanted: the text was spoken, the player hit its limit
// or the call was stopped. A throw sends `speak_text_command` on to the system voices.
Task<void> try_openai_tts(SpeechState& st, App& app, std::shared_ptr<StopFlag> stop, std::string text,
                          std::string gender) {
  auto reading = read_provider_key(app, setting_key::openai_api_key);
  std::optional<std::string> key = co_await std::move(reading);
  // `speak_text_command` searches for this exact text to fall back without a warning, so both
  // places must change together.
  if (!key) throw Error("no_openai_key");
  SortedJson body = {{"input", std::string(text::take_chars(text, kTtsChars))},
                     {"model", "tts-1"},
                     {"response_format", "mp3"},
                     {"speed", 1.05},
                     {"voice", gender == "male" ? "onyx" : "nova"}};
  // The key becomes part of a header line, which a line break would end early. `unsigned char`
  // matters: as a negative char, a byte above 0x7F would pass for a control character.
  for (unsigned char c : *key)
    if (c < 0x20 || c == 0x7F) throw Error("invalid header value");
  net::HttpRequest request;
  request.method = "POST";
  request.url = net::endpoints().openai + "/v1/audio/speech";
  request.headers.push_back({"Authorization", "Bearer " + *key, true});
  request.headers.push_back({"Content-Type", "application/json", false});
  request.body = dump_json(body);
  request.timeout = kTtsTimeout;
  std::optional<std::string> audio = co_await fetch_unless_stopped(std::move(request), stop);
  // Stopped, or overtaken by a newer call, while the audio was on its way.
  if (!audio || stop->is_set()) co_return;
  std::filesystem::path file = write_temp_speech_file(*audio, ".mp3");
  RunResult played;
  try {
    ProcessSpec player = speech_tools::mp3_player(file);
    played = co_await run_and_wait(st, *stop, std::move(player), kPlayerLimit);
  } catch (...) {
    remove_quietly(file);
    throw;
  }
  remove_quietly(file);
  // A player that failed on its own (not stopped, not past its limit) has
  // not spoken: let the system voice speak instead.
  if (!played.exited_zero && !played.timed_out && !stop->is_set()) throw Error("the MP3 player failed");
}

// Null when spoken or stopped; throws the system voice's last failure.
Task<void> speak_offline(SpeechState& st, std::shared_ptr<StopFlag> stop, std::string text, std::string gender) {
  // One file serves each voice tried, so it may be removed only when the function is left, on
  // success, stop or error.
  std::filesystem::path file = write_temp_speech_file(text, ".txt");
  auto superseded = [&] { return stop->is_set(); };
  try {
    std::string voice_gender = gender;
    std::vector<std::string> names = co_await preferred_voices(std::move(voice_gender));
    for (const std::string& name : names) {
      // A stop may have come during the voice listing or a failed start, when there was no player
      // to kill.
      if (superseded()) break;
      auto spec = speech_tools::speaker(name, kRate, file);
      if (!spec) continue;  // no such voice here
      RunResult result;
      try {
        result = co_await run_and_wait(st, *stop, std::move(*spec), kVoiceLimit);
      } catch (const Error& e) {
        // The next voice may speak where this one could not.
        logger()->debug("The voice {} failed: {}", name, e.what());
        continue;
      }
      if (result.exited_zero || superseded()) {
        remove_quietly(file);
        co_return;
      }
    }
    // Last resort when no named voice has spoken. Its result is not examined, as there is nothing
    // left to try.
    if (!superseded()) {
      ProcessSpec plain = speech_tools::default_speaker(file);
      co_await run_and_wait(st, *stop, std::move(plain), kVoiceLimit);
    }
  } catch (...) {
    remove_quietly(file);
    throw;
  }
  remove_quietly(file);
}

// The new call's stop becomes the current one; the call before it is
// overtaken and stops.
void take_over(SpeechState& st, const std::shared_ptr<StopFlag>& stop) {
  std::shared_ptr<StopFlag> previous;
  {
    std::lock_guard lock(st.mutex);
    if (st.poisoned) return;
    // Only the exchange needs the lock. The older flag is set after it is released, so a call
    // woken by it can take the mutex.
    previous = std::exchange(st.current_stop, stop);
  }
  if (previous) previous->set();
}

Task<Json> speak_text_command(App& app, const Args& args) {
  SpeechState& st = app.state<SpeechState>();
  co_await repair_search_path();
  auto stop = std::make_shared<StopFlag>();
  take_over(st, stop);
  kill_current(st);
  std::string text(text::trim(args.text("text")));
  // Checked after the takeover, so a call with blank text still silences the one before it.
  if (text.empty()) co_return nullptr;
  std::string gender = args.text("gender");
  std::string engine = text::to_lower(text::trim(args.opt_text("engine").value_or("")));
  // Either `fast` or the engine "os" goes straight to the system voices, with no key lookup or
  // request.
  if (!args.opt_bool("fast").value_or(false) && engine != "os") {
    // Text and gender are passed as copies because the fallback below may need them again.
    auto speaking = try_openai_tts(st, app, stop, text, gender);
    Expected<void> spoken = co_await attempt(std::move(speaking));
    if (spoken) co_return nullptr;
    std::string failure = spoken.error().what();
    // A failure that surfaces after a stop must not start the system voice.
    if (stop->is_set()) co_return nullptr;
    if (failure.find("no_openai_key") == std::string::npos)
      logger()->warn("OpenAI TTS unavailable, falling back to OS voice: {}", failure);
  }
  co_await speak_offline(st, std::move(stop), std::move(text), std::move(gender));
  co_return nullptr;
}

Task<Json> stop_speaking_command(App& app, const Args&) {
  SpeechState& st = app.state<SpeechState>();
  // Copied out under the lock and set outside it. The set flag stays in `current_stop` until the
  // next speak call swaps in a fresh one.
  std::shared_ptr<StopFlag> current;
  {
    std::lock_guard lock(st.mutex);
    if (!st.poisoned) current = st.current_stop;
  }
  // The stopped call answers at once, whatever it was waiting for.
  if (current) current->set();
  kill_current(st);
  co_return nullptr;
}

}  // namespace

#ifdef QUENZA_TEST_HOOKS
namespace testing {
// Joins parsing and ranking for a given listing, bypassing both the voice cache and the listing
// process.
std::vector<std::string> preferred_voices_from_listing(std::string_view listing, std::string_view gender) {
  return rank(parse_listing(listing), gender);
}
}  // namespace testing
#endif

}  // namespace voice

// The argument names here are the keys that the handlers look up in Args, so a rename has to be
// made on both sides.
CommandList speech_commands() {
  return {
      {"transcribe_audio", {arg::text("audioBase64"), arg::opt_text("mimeType")}, voice::transcribe_audio_command},
      {"stop_speaking", {}, voice::stop_speaking_command},
      {"speak_text",
       {arg::text("text"), arg::text("gender"), arg::opt_bool("fast"), arg::opt_text("engine")},
       voice::speak_text_command},
  };
}

}  // namespace quenza

/*
 * Builds the processes that speak a text file or play an MP3, and produces the list of voices on
 * offer. One fixed table ties each name to an espeak-ng language and variant; the listing filters
 * it by what is installed, and the lookup by name reads the same rows. The listing runs espeak-ng
 * itself, while the other functions only return a process description for the caller to start. The
 * sink folder is read from the environment at each call and, when set, turns sound into files.
 */
#include "voice/speech_tools.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "shell/path_env.hpp"
#include "util/error.hpp"

namespace quenza::voice::speech_tools {

namespace {

struct VoiceEntry {
  std::string_view name;
  // Used twice: looked for in espeak-ng's own voice table, and passed as the part before "+" in
  // the -v argument.
  std::string_view language;  // espeak-ng language
  std::string_view variant;
  std::string_view locale;    // as the listing shows it
};

// Female and male names mapped to espeak-ng voices and variants; US English
// first, as the listing keeps this order.
constexpr VoiceEntry kVoices[] = {
    {"Ava", "en-us", "f3", "en_US"},        {"Allison", "en-us", "f1", "en_US"},
    {"Zoe", "en-us", "f4", "en_US"},        {"Susan", "en-us", "f2", "en_US"},
    {"Samantha", "en-us", "f5", "en_US"},   {"Nicky", "en-us", "f4", "en_US"},
    {"Victoria", "en-us", "f1", "en_US"},   {"Evan", "en-us", "m1", "en_US"},
    {"Nathan", "en-us", "m2", "en_US"},     {"Aaron", "en-us", "m3", "en_US"},
    {"Tom", "en-us", "m4", "en_US"},        {"Alex", "en-us", "m5", "en_US"},
    {"Fred", "en-us", "m6", "en_US"},       {"Reed", "en-us", "m7", "en_US"},
    {"Rocko", "en-us", "m3", "en_US"},      {"Serena", "en-gb", "f2", "en_GB"},
    {"Karen", "en-gb", "f3", "en_GB"},      {"Kate", "en-gb", "f4", "en_GB"},
    {"Fiona", "en-gb-scotland", "f5", "en_GB"}, {"Moira", "en-gb", "f1", "en_GB"},
    {"Tessa", "en-gb", "f2", "en_GB"},      {"Daniel", "en-gb", "m1", "en_GB"},
    {"Oliver", "en-gb", "m2", "en_GB"},
};

// An unset variable and an empty one both mean real sound output.
std::optional<std::filesystem::path> sink_dir() {
  const char* sink = std::getenv("QUENZA_SPEECH_SINK");
  if (!sink || !*sink) return std::nullopt;
  return std::filesystem::path(sink);
}

// The process id keeps running programs apart and the atomic counter keeps calls within one apart:
// process 812 writes speech-812-1.wav, then speech-812-2.mp3, since both kinds share the counter.
std::filesystem::path sink_file(const std::filesystem::path& dir, std::string_view ext) {
  static std::atomic<std::uint64_t> counter{0};
  return dir / ("speech-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + std::string(ext));
}

ProcessSpec espeak(std::vector<std::string> args) {
  if (auto sink = sink_dir()) {
    // With -w espeak-ng writes a WAV file and plays nothing; the caller's arguments follow
    // unchanged.
    args.insert(args.begin(), {"-w", sink_file(*sink, ".wav").string()});
  }
  return ProcessSpec{.program = "espeak-ng", .args = std::move(args)};
}

}  // namespace

Task<std::string> voice_listing() {
  ProcessSpec spec{.program = "espeak-ng", .args = {"--voices=en"}};
  ProcessOutput output = co_await run_process(std::move(spec));
  if (!output.status.success()) throw Error("espeak-ng --voices=en failed");
  std::string listing;
  for (const VoiceEntry& v : kVoices) {
    // The languages column of espeak-ng's table holds "en-us", "en-gb", ...
    std::string column = " " + std::string(v.language) + " ";
    // The spaces on both sides keep "en-gb" from matching inside "en-gb-scotland". A language
    // missing from the output drops all the names that use it.
    if (output.out.find(column) == std::string::npos) continue;
    listing += std::string(v.name) + "    " + std::string(v.locale) + "    # Hello, my name is " +
               std::string(v.name) + ".\n";
  }
  co_return listing;
}

std::optional<ProcessSpec> speaker(const std::string& voice_name, int rate, const std::filesystem::path& file) {
  for (const VoiceEntry& v : kVoices) {
    // The match is exact, case included. "Ava" at rate 180 gives -v en-us+f3 -s 180 -f FILE.
    if (v.name != voice_name) continue;
    return espeak({"-v", std::string(v.language) + "+" + std::string(v.variant), "-s", std::to_string(rate), "-f",
                   file.string()});
  }
  return std::nullopt;
}

ProcessSpec default_speaker(const std::filesystem::path& file) { return espeak({"-f", file.string()}); }

ProcessSpec mp3_player(const std::filesystem::path& file) {
  // A sink needs no player, so the search path is not consulted; "--" keeps a file name with a
  // leading dash from being read as an option.
  if (auto sink = sink_dir())
    return ProcessSpec{.program = "cp", .args = {"--", file.string(), sink_file(*sink, ".mp3").string()}};
  for (const char* player : {"mpg123", "paplay"}) {
    if (!find_on_search_path(player)) continue;
    if (std::string_view(player) == "mpg123") return ProcessSpec{.program = player, .args = {"-q", file.string()}};
    return ProcessSpec{.program = player, .args = {file.string()}};
  }
  return ProcessSpec{.program = "mpg123", .args = {"-q", file.string()}};
}

}  // namespace quenza::voice::speech_tools

#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/process.hpp"
#include "util/runtime.hpp"

// The one platform adapter of speech output: espeak-ng speaks, an MP3 player
// found on the search path plays. The callers keep the macOS tools' contract
// (a `say -v ?` listing, `say -v NAME -r RATE -f FILE`, `afplay FILE`); a
// `say` or `afplay` on a Linux search path is never used. With
// QUENZA_SPEECH_SINK=<folder> whatever would be heard is written there as
// files instead of reaching a sound device.
namespace quenza::voice::speech_tools {

// The English system voices as `say -v ?` lists them, one per line
// ("Name   en_US    # sample"), US English first; only voices whose
// espeak-ng language is installed. Throws Error when espeak-ng cannot run.
Task<std::string> voice_listing();

// The process speaking `file` with the named voice at `rate` words per
// minute, or nullopt when no such voice exists (like a voice `say` lacks).
std::optional<ProcessSpec> speaker(const std::string& voice_name, int rate, const std::filesystem::path& file);
// The default voice and rate.
ProcessSpec default_speaker(const std::filesystem::path& file);

// The process playing an MP3 file: the first of mpg123 and paplay on the
// search path (mpg123 by name when neither is found, so starting it fails).
ProcessSpec mp3_player(const std::filesystem::path& file);

}  // namespace quenza::voice::speech_tools

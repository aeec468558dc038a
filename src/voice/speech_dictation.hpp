#pragma once
#include <string>

#include "commands/registry.hpp"
#include "util/runtime.hpp"

namespace quenza::voice {

// The `transcribe_audio` command: the recognised text of a recording, tried
// with "gpt-4o-mini-transcribe" and once more with "whisper-1".
Task<Json> transcribe_audio_command(App& app, const Args& args);

// One upload of recorded audio to the OpenAI transcription endpoint: the
// recognised text, trimmed. Throws Error with the failure text
// ("OpenAI STT request failed: …", "OpenAI STT HTTP …: …", "OpenAI STT parse
// failed: …", or the refusal of an unusable media type).
Task<std::string> openai_transcribe(std::string key, std::string bytes, std::string media_type,
                                    std::string model);

}  // namespace quenza::voice

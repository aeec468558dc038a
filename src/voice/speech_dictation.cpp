/*
 * Turns base64 audio into text through OpenAI's transcription endpoint. The command loads the key,
 * decodes and checks the audio and reduces the media type to its bare form, then sends it all with
 * one model and, if that throws, once more with a second. Failures leave as Error, either with a
 * short fixed code such as "audio_too_short" or with a text naming the step that failed.
 */
#include "voice/speech_dictation.hpp"

#include <spdlog/logger.h>

#include "commands/registry.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "providers/models.hpp"
#include "shell/app.hpp"
#include "util/base64.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "workspace/settings.hpp"

namespace quenza {

namespace voice {

namespace {

// Compared with the decoded size, not the base64 length: 399 bytes are refused, 400 are sent.
constexpr std::size_t kMinAudioBytes = 400;
// Set on each request, so a command that needs both models can wait about twice as long.
constexpr std::chrono::seconds kTimeout{45};

// Matches exact strings, so parameters must be cut off first: "audio/ogg;codecs=opus" would end up
// as webm. Unlisted types also become webm.
std::string extension_for(std::string_view media_type) {
  if (media_type == "audio/mp4" || media_type == "audio/m4a") return "m4a";
  if (media_type == "audio/ogg") return "ogg";
  if (media_type == "audio/wav" || media_type == "audio/wave") return "wav";
  if (media_type == "audio/mp3" || media_type == "audio/mpeg") return "mp3";
  return "webm";
}

// Checks one half of a media type: 1 to 127 characters, starting with a letter or digit. The
// explicit ASCII ranges keep the locale out of it and refuse bytes above 0x7F.
bool restricted_name(std::string_view s) {
  if (s.empty() || s.size() > 127) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s.front())) return false;
  for (char c : s)
    if (!alnum(c) && std::string_view("!#$&-^_.+").find(c) == std::string_view::npos) return false;
  return true;
}

// The media type becomes a part header: only a plain type/subtype may go
// there, never text that could start another header.
bool usable_media_type(std::string_view media_type) {
  // Splits at the first slash. In "audio/x/y" the second slash lands in the subtype "x/y" and is
  // refused there, as a space, semicolon or line break would be.
  std::size_t slash = media_type.find('/');
  return slash != std::string_view::npos && restricted_name(media_type.substr(0, slash)) &&
         restricted_name(media_type.substr(slash + 1));
}

}  // namespace

// Parameters are taken by value so that the coroutine owns them while it is suspended.
Task<std::string> openai_transcribe(std::string key, std::string bytes, std::string media_type,
                                    std::string model) {
  if (!usable_media_type(media_type)) throw Error("invalid media type");
  net::HttpRequest request;
  request.method = "POST";
  request.url = net::endpoints().openai + "/v1/audio/transcriptions";
  request.headers.push_back({"Authorization", "Bearer " + key, true});
  request.timeout = kTimeout;
  request.parts.push_back({"model", std::move(model), std::nullopt, std::nullopt});
  request.parts.push_back({"language", "en", std::nullopt, std::nullopt});
  request.parts.push_back({"response_format", "json", std::nullopt, std::nullopt});
  request.parts.push_back({"file", std::move(bytes), "speech." + extension_for(media_type), media_type});
  auto sending = net::send(std::move(request), net::BodyFailure::Empty);
  Expected<net::HttpResponse> response = co_await attempt(std::move(sending));
  if (!response) throw Error(std::string("OpenAI STT request failed: ") + response.error().what());
  if (!response->is_success())
    throw Error("OpenAI STT HTTP " + net::status_text(response->status) + ": " + response->body);
  // The parser's exception is caught here so that its message can be given the step's prefix.
  Expected<Json> parsed = attempt([&] { return Json::parse(response->body); });
  if (!parsed) throw Error(std::string("OpenAI STT parse failed: ") + parsed.error().what());
  const Json& body = *parsed;
  auto it = body.is_object() ? body.find("text") : body.end();
  // JSON without a string under "text" counts as an empty transcript, not as a failure, so it does
  // not trigger the second model.
  if (!body.is_object() || it == body.end() || !it->is_string()) co_return std::string();
  co_return std::string(text::trim(it->get<std::string>()));
}

Task<Json> transcribe_audio_command(App& app, const Args& args) {
  auto reading = read_provider_key(app, setting_key::openai_api_key);
  std::optional<std::string> key = co_await std::move(reading);
  if (!key) throw Error("no_openai_key");
  auto audio = base64::decode_lenient(args.text("audioBase64"));
  if (!audio) throw Error("invalid_base64");
  if (audio->size() < kMinAudioBytes) throw Error("audio_too_short");
  std::string media_type = args.opt_text("mimeType").value_or("audio/webm");
  // "audio/webm; codecs=opus" becomes "audio/webm"; without a semicolon `find` gives npos and the
  // whole value stays.
  media_type = std::string(text::trim(std::string_view(media_type).substr(0, media_type.find(';'))));

  // The first try gets copies, because key, audio and type are needed again if it fails; the
  // second may then move the originals.
  std::string first_key = *key;
  std::string first_audio = *audio;
  std::string first_type = media_type;
  std::string first_model = "gpt-4o-mini-transcribe";
  auto first = openai_transcribe(std::move(first_key), std::move(first_audio), std::move(first_type),
                                 std::move(first_model));
  Expected<std::string> transcribed = co_await attempt(std::move(first));
  if (transcribed) co_return Json(std::move(*transcribed));
  log::get("quenza_lib::commands::speech")
      ->warn("gpt-4o-mini-transcribe failed ({}); retrying whisper-1", transcribed.error().what());
  std::string second_model = "whisper-1";
  // Not wrapped in `attempt`: if this try fails too, its error is the one the caller sees, and the
  // first remains only in the log.
  std::string text = co_await openai_transcribe(std::move(*key), std::move(*audio), std::move(media_type),
                                                       std::move(second_model));
  co_return Json(std::move(text));
}

}  // namespace voice
}  // namespace quenza

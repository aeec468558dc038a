// Image description: the three vision requests and the cascade over them.
#include <fmt/format.h>

#include "providers/provider_call.hpp"
#include "providers/providers.hpp"
#include "util/base64.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

constexpr std::chrono::seconds kVisionTimeout{180};
// Counts raw bytes, before Base64, and is inclusive: 8388608 bytes pass, one more is refused.
constexpr std::size_t kMaxImageBytes = 8 * 1024 * 1024;

// Replaces only types outside "image/": "application/octet-stream" becomes image/jpeg, while
// "image/bmp" passes unchanged. The prefix test is case-sensitive.
std::string anthropic_media_type(std::string_view media_type) {
  return media_type.starts_with("image/") ? std::string(media_type) : std::string("image/jpeg");
}

// The cascade shares one Base64 text; these take it by reference so that it
// is copied only into each request body. Callers await them directly.
Task<std::string> vision_request(const provider_call::ProviderApi& api, const std::string& key, std::string model,
                                 std::string body, const char* provider_name) {
  std::string provider = provider_name;
  // The key is copied because request_text() consumes its argument, while the caller's key is
  // needed again when a second model is tried.
  std::string signed_with = key;
  co_return co_await provider_call::request_text(api, std::move(signed_with), std::move(model), std::move(body),
                                                 kVisionTimeout, std::move(provider));
}

// The body is built while `model` is still intact, then `model` is moved on. The reference
// parameters must outlive the whole await, so the caller keeps their owners in its own frame.
Task<std::string> openai_request(const std::string& key, std::string model, const std::string& media_type,
                                 const std::string& b64, const std::string& prompt) {
  std::string body = provider_bodies::openai_vision(model, media_type, b64, prompt);
  co_return co_await vision_request(provider_call::kOpenAiChat, key, std::move(model), std::move(body),
                                    "OpenAI vision");
}

// Uses the row that looks for the first block of type "text", where the chat client reads
// content[0].
Task<std::string> anthropic_request(const std::string& key, std::string model, const std::string& media_type,
                                    const std::string& b64, const std::string& prompt) {
  std::string body = provider_bodies::anthropic_vision(model, media_type, b64, prompt);
  co_return co_await vision_request(provider_call::kAnthropicFirstText, key, std::move(model), std::move(body),
                                    "Anthropic vision");
}

// The model is absent from the body and reaches Google only through the address.
Task<std::string> google_request(const std::string& key, std::string model, const std::string& media_type,
                                 const std::string& b64, const std::string& prompt) {
  std::string body = provider_bodies::google_vision(media_type, b64, prompt);
  co_return co_await vision_request(provider_call::kGoogleGenerate, key, std::move(model), std::move(body),
                                    "Google vision");
}

}  // namespace

namespace provider_bodies {

// The image travels inside the JSON as a data URL: media type image/png gives
// "data:image/png;base64," followed by the encoded bytes. The media type is inserted as given,
// without the fallback that Anthropic's body has.
std::string openai_vision(std::string_view model, std::string_view media_type, std::string_view base64,
                          std::string_view prompt) {
  std::string url = fmt::format("data:{};base64,{}", media_type, base64);
  SortedJson text_part{{"text", prompt}, {"type", "text"}};
  SortedJson image_part{{"image_url", SortedJson{{"detail", "high"}, {"url", std::move(url)}}},
                        {"type", "image_url"}};
  SortedJson message{{"content", SortedJson::array({std::move(text_part), std::move(image_part)})},
                     {"role", "user"}};
  SortedJson body{{"messages", SortedJson::array({std::move(message)})}, {"model", model}, {"temperature", 0.2}};
  return dump_json(body);
}

// Data and media type are separate members here, so `base64` must be the bare encoding without a
// "data:" prefix. The image block stands before the prompt, the reverse of the other two bodies.
std::string anthropic_vision(std::string_view model, std::string_view media_type, std::string_view base64,
                             std::string_view prompt) {
  SortedJson source{{"data", base64}, {"media_type", anthropic_media_type(media_type)}, {"type", "base64"}};
  SortedJson image_block{{"source", std::move(source)}, {"type", "image"}};
  SortedJson text_block{{"text", prompt}, {"type", "text"}};
  SortedJson message{{"content", SortedJson::array({std::move(image_block), std::move(text_block)})},
                     {"role", "user"}};
  SortedJson body{{"max_tokens", 4096}, {"messages", SortedJson::array({std::move(message)})}, {"model", model}};
  return dump_json(body);
}

std::string google_vision(std::string_view media_type, std::string_view base64, std::string_view prompt) {
  SortedJson text_part{{"text", prompt}};
  SortedJson image_part{{"inline_data", SortedJson{{"data", base64}, {"mime_type", media_type}}}};
  SortedJson content{{"parts", SortedJson::array({std::move(text_part), std::move(image_part)})}};
  return dump_json(SortedJson{{"contents", SortedJson::array({std::move(content)})}});
}

}  // namespace provider_bodies

// Looks at the file name alone, so dots in folder names do not count: "a.b/scan.PNG" gives
// image/png. A file named just ".png" has no extension for std::filesystem and falls to
// image/jpeg.
std::string image_mime_from_path(const std::filesystem::path& path) {
  std::string ext = text::ascii_lower(path.filename().extension().string());
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return "image/jpeg";
}

// Owns its strings by value, so that they stay in this coroutine's frame while openai_request()
// works on references to them.
Task<std::string> vision_openai(std::string key, std::string model, std::string media_type, std::string base64,
                                std::string prompt) {
  co_return co_await openai_request(key, std::move(model), media_type, base64, prompt);
}

Task<std::string> vision_anthropic(std::string key, std::string model, std::string media_type,
                                   std::string base64, std::string prompt) {
  co_return co_await anthropic_request(key, std::move(model), media_type, base64, prompt);
}

Task<std::string> vision_google(std::string key, std::string model, std::string media_type, std::string base64,
                                std::string prompt) {
  co_return co_await google_request(key, std::move(model), media_type, base64, prompt);
}

// Tries the models one after another and stops at the first that replies. The size checks come
// before any encoding or request. Up to four attempts can run, each with its own 180 s limit, so a
// call may take about twelve minutes.
Task<VisionResult> vision_describe(VisionKeys keys, std::string image, std::string media_type,
                                   std::string prompt) {
  if (image.empty()) throw Error("Image file is empty");
  // The text shows mebibytes with one decimal: 8912896 bytes read as "8.5 MB".
  if (image.size() > kMaxImageBytes)
    throw Error(fmt::format("Image is too large ({:.1f} MB). Please use a file under 8 MB.",
                            static_cast<double>(image.size()) / 1048576.0));
  // Encoded once for all attempts. It must stay alive and unchanged to the end of the cascade,
  // since each attempt refers to it; 8 MiB of image make about 11.2 million characters.
  const std::string b64 = base64::encode(image);
  // Swapping with an empty string releases the memory, which clear() need not do. Otherwise the
  // raw image would be held beside its encoding through every request.
  std::string().swap(image);
  auto logger = log::get("quenza_lib::commands::providers");

  if (keys.openai) {
    auto asking_mini = openai_request(*keys.openai, "gpt-4o-mini", media_type, b64, prompt);
    // attempt() turns a thrown error into a value, so a failed model leads to the next step
    // instead of ending the cascade.
    Expected<std::string> text = co_await attempt(std::move(asking_mini));
    // Tests whether the request succeeded, not whether the text has content: an empty reply is
    // returned too, and no further model is asked.
    if (text) co_return VisionResult{"gpt-4o-mini", std::move(*text)};
    logger->warn("Vision gpt-4o-mini failed: {}", text.error().what());
    // A second failure is dropped without a line: the first one's line
    // already names the provider.
    auto asking_full = openai_request(*keys.openai, "gpt-4o", media_type, b64, prompt);
    // Reuses `text`, replacing the first model's error. If this attempt fails as well, control
    // leaves the block and goes on to the next provider with a key.
    text = co_await attempt(std::move(asking_full));
    if (text) co_return VisionResult{"gpt-4o", std::move(*text)};
  }
  if (keys.anthropic) {
    auto asking = anthropic_request(*keys.anthropic, "claude-sonnet-4-20250514", media_type, b64, prompt);
    Expected<std::string> text = co_await attempt(std::move(asking));
    // The label is a shortened name, not the dated model id that was sent.
    if (text) co_return VisionResult{"claude-sonnet-4", std::move(*text)};
    logger->warn("Vision Anthropic failed: {}", text.error().what());
  }
  // The last step: a failure here is logged and then runs into the final throw.
  if (keys.google) {
    auto asking = google_request(*keys.google, "gemini-2.0-flash", media_type, b64, prompt);
    Expected<std::string> text = co_await attempt(std::move(asking));
    if (text) co_return VisionResult{"gemini-2.0-flash", std::move(*text)};
    logger->warn("Vision Gemini failed: {}", text.error().what());
  }
  // Reached both when no key is present and when every attempt failed; the individual causes are
  // not part of this error.
  throw Error("No vision-capable API key worked. Add an OpenAI, Anthropic, or Google key in Settings → Providers.");
}

}  // namespace quenza

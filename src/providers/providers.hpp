#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/runtime.hpp"

namespace quenza {

// One-shot completion clients: one prompt as a single user message to one
// model; the reply text exactly as returned (possibly empty). Failures throw
// quenza::Error:
//   "<Provider> request failed: <client text>"  no response head (connection,
//                                                TLS, time-out)
//   "<client text>"                              body unreadable or not JSON,
//                                                whatever the status
//   "<Provider> HTTP <status>: <detail>"         status outside 200..299;
//                                                detail = error.message or the
//                                                whole body as compact JSON
//   "<Provider> returned empty content"          no text at the reply path
// with <Provider> OpenAI, Anthropic or Google. 120 s per call, no retry.
Task<std::string> chat_openai(std::string key, std::string model, std::string prompt,
                              std::uint32_t max_output_tokens);
Task<std::string> chat_anthropic(std::string key, std::string model, std::string prompt,
                                 std::uint32_t max_output_tokens);
// The key travels in the x-goog-api-key header, never in the address.
Task<std::string> chat_google(std::string key, std::string model, std::string prompt,
                              std::uint32_t max_output_tokens);

// The keys image description may use; a present key is used unchanged.
struct VisionKeys {
  std::optional<std::string> openai;
  std::optional<std::string> anthropic;
  std::optional<std::string> google;

  // Copies the three keys, each present or absent as it was. The
  // specialisation for ProviderKeys lives beside that type
  // (commands/models.hpp); the primary form reads `openai`, `anthropic`,
  // `google` members.
  template <class Keys>
  static VisionKeys from_provider_keys(const Keys& keys) {
    return VisionKeys{keys.openai, keys.anthropic, keys.google};
  }
  bool any() const { return openai || anthropic || google; }
};

// By the extension after the last dot (ASCII case-insensitive): image/jpeg,
// image/png, image/gif, image/webp; anything else image/jpeg.
std::string image_mime_from_path(const std::filesystem::path& path);

struct VisionResult {
  std::string label;  // the model that answered, e.g. "claude-sonnet-4"
  std::string text;   // its reply, untrimmed, possibly empty
};

// Describes one image through gpt-4o-mini, gpt-4o, claude-sonnet-4-20250514,
// gemini-2.0-flash in turn (a step is skipped only when its key is absent);
// step failures are warn log lines only. Errors: "Image file is empty",
// "Image is too large (X.X MB). Please use a file under 8 MB.",
// "No vision-capable API key worked. Add an OpenAI, Anthropic, or Google key
// in Settings → Providers.".
Task<VisionResult> vision_describe(VisionKeys keys, std::string image, std::string media_type,
                                   std::string prompt);

// One vision request each (180 s); texts as the chat clients with
// "<Provider> vision" in place of "<Provider>".
Task<std::string> vision_openai(std::string key, std::string model, std::string media_type,
                                std::string base64, std::string prompt);
Task<std::string> vision_anthropic(std::string key, std::string model, std::string media_type,
                                   std::string base64, std::string prompt);
Task<std::string> vision_google(std::string key, std::string model, std::string media_type,
                                std::string base64, std::string prompt);

// Request bodies: compact JSON, keys sorted.
namespace provider_bodies {
std::string openai_chat(std::string_view model, std::string_view prompt, std::uint32_t max_output_tokens);
std::string anthropic_chat(std::string_view model, std::string_view prompt, std::uint32_t max_output_tokens);
std::string google_chat(std::string_view prompt, std::uint32_t max_output_tokens);
std::string openai_vision(std::string_view model, std::string_view media_type, std::string_view base64,
                          std::string_view prompt);
std::string anthropic_vision(std::string_view model, std::string_view media_type, std::string_view base64,
                             std::string_view prompt);
std::string google_vision(std::string_view media_type, std::string_view base64, std::string_view prompt);
}  // namespace provider_bodies

}  // namespace quenza

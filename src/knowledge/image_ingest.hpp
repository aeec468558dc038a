#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "util/runtime.hpp"

namespace quenza {

class App;

// The instruction sent with every photo or screenshot (14 lines).
extern const std::string_view PHOTO_INGEST_PROMPT;

// Markdown of a photo or screenshot: the vision model's description (given
// "# <file stem>" when it does not start with a heading) and a source line
// naming the file and the model. Errors: "Failed to read image <path>:
// <error>", the provider context's text, "Photo/screenshot ingest needs an
// OpenAI, Anthropic, or Google API key in Settings → Providers.", the vision
// cascade's text, "Vision model returned empty text for <path>".
Task<std::string> image_to_markdown(App& app, std::filesystem::path path);

}  // namespace quenza

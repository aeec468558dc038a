/*
 * Turns one picture into Markdown text by sending its bytes, with a fixed prompt, to a vision
 * model. The file is read on a blocking thread, the provider keys are loaded and checked, and the
 * model's answer is then trimmed, titled if needed and closed with a source line. A failed read,
 * missing keys or an empty answer is thrown as an Error. Nothing is stored here; the import writes
 * the returned text into the memory folder.
 */
#include "knowledge/image_ingest.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <optional>

#include <fmt/format.h>

#include "providers/models.hpp"
#include "providers/providers.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace quenza {

// The H1 requested here is what image_to_markdown looks for in the answer; a model that leaves it
// out gets a title made from the file name.
const std::string_view PHOTO_INGEST_PROMPT =
    "You are extracting durable knowledge from a photo or screenshot for a personal/business knowledge base.\n"
    "\n"
    "Tasks:\n"
    "1. Transcribe ALL readable text exactly (UI labels, amounts, dates, names, emails, IDs, table cells, code).\n"
    "2. Briefly describe what the image is (receipt, invoice, app UI, whiteboard, code editor, document photo, "
    "chart, etc.).\n"
    "3. Note any important layout or relationships (totals, sections, buttons, errors, levels, patterns).\n"
    "\n"
    "Respond in clean Markdown only:\n"
    "- Start with a short title as an H1\n"
    "- Use sections such as ## Visible text, ## Summary, ## Amounts / key values, ## Notes\n"
    "- For code, JSON, YAML, SQL, package.json, or config screenshots: put the FULL visible content in a fenced "
    "code block under ## Visible text \u2014 character-for-character. Do not rewrite, normalize, or replace with a "
    "\u201ctypical\u201d example.\n"
    "- For charts (trading, fitness, dashboards): note timeframe, assets/labels, and key levels or events you can "
    "see \u2014 do not invent prices not visible.\n"
    "- Do not invent text, file names, dependency names, versions, or keys that are not visible\n"
    "- If text is blurry or cut off, say so and only include what you can read";

namespace {

// A path part as text, or the fallback when it is empty or not UTF-8.
std::string part_or(const std::filesystem::path& part, std::string_view fallback) {
  std::string s = part.string();
  // A name that is not valid UTF-8 is replaced whole, not repaired, so the title and source line
  // never carry replacement characters.
  if (s.empty() || !text::is_valid_utf8(s)) return std::string(fallback);
  return s;
}

// The whole file; fails with "Failed to read image <path>: <os text>".
std::string read_image(const std::filesystem::path& path, const std::string& shown) {
  auto bytes = read_file(path);
  if (!bytes) throw Error(fmt::format("Failed to read image {}: {}", shown, bytes.error().what()));
  return std::move(*bytes);
}

}  // namespace

Task<std::string> image_to_markdown(App& app, std::filesystem::path path) {
  // Only messages use this cleaned text; the file is opened through the untouched path, which may
  // hold bytes that are not UTF-8.
  const std::string shown = text::to_valid_utf8(path.string());
  // g++ 12 frees a closure temporary inside co_await twice: name it first.
  auto read = [path, shown] { return read_image(path, shown); };
  // Reading comes before the key check, so an unreadable file reports its own error even when no
  // key is set.
  std::string bytes = co_await run_blocking(std::move(read));
  std::string media_type = image_mime_from_path(path);

  ProviderContext context = co_await load_provider_context(app);
  VisionKeys keys = VisionKeys::from_provider_keys(context.keys);
  if (!keys.any())
    throw Error("Photo/screenshot ingest needs an OpenAI, Anthropic, or Google API key in Settings → Providers.");

  std::string prompt(PHOTO_INGEST_PROMPT);
  VisionResult result =
      co_await vision_describe(std::move(keys), std::move(bytes), media_type, std::move(prompt));
  // This is a view into result.text, so result must stay alive and unchanged until the body is
  // built.
  std::string_view description = text::trim(result.text);
  if (description.empty()) throw Error(fmt::format("Vision model returned empty text for {}", shown));

  std::string title = part_or(path.stem(), "Photo");
  std::string name = part_or(path.filename(), "image");
  // Any leading '#' counts as a heading, so "## Summary" stays as it is, while "Total 12" from
  // receipt.png becomes "# receipt", a blank line and "Total 12".
  std::string body = description.starts_with('#') ? std::string(description)
                                                  : fmt::format("# {}\n\n{}", title, description);
  co_return fmt::format("{}\n\n> Source: photo/screenshot `{}` \u00b7 vision model `{}`\n", text::trim_end(body),
                        name, result.label);
}

}  // namespace quenza

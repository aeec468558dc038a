#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal.hpp"
#include "util/runtime.hpp"

namespace quenza {
class App;
}

namespace quenza::journal {

// One "## Capture · " block of an entry's Markdown file.
struct CaptureSection {
  std::string heading;
  std::string body;
  bool operator==(const CaptureSection&) const = default;
};

// The entry file's slug: first 8 pieces, 48 characters, else "entry".
std::string entry_slug(std::string_view title);

// The journal's image test: png, jpg, jpeg, gif, webp, bmp, heic.
bool is_image_path(std::string_view path);

// A date text made safe for a path: every character other than an ASCII
// digit or "-" becomes "-".
std::string safe_date_text(std::string_view text);
// <memory>/journal/<Y>/<N> for an entry date (Y its first four characters,
// N the sixth and seventh), and its media folder.
std::filesystem::path journal_folder(const std::filesystem::path& memory, std::string_view entry_date);
std::filesystem::path media_folder(const std::filesystem::path& memory, std::string_view entry_date);
// "{date}-{slug}-{id8}.md"
std::string journal_file_name(std::string_view entry_date, std::string_view title, std::string_view id);

// The wall time a screen-capture tool wrote into a file name
// ("Screenshot 2025-03-07 at 9.41.05 PM.png" gives "2025-03-07T21:41:05").
std::optional<std::string> parse_screenshot_captured_at(std::string_view text);
// The smallest first-10-character date of the slots' capture times.
std::optional<std::string> earliest_capture_date(const std::vector<JournalMediaSlot>& slots);

// The slot list of a save: the given slots when not empty, else one
// "other"/"shot" slot per path; blank paths dropped; role and label cleaned.
std::vector<JournalMediaSlot> normalize_media_slots_input(
    const std::optional<std::vector<JournalMediaSlot>>& slots,
    const std::optional<std::vector<std::string>>& paths);

// Copies every slot's image into the media folder as
// "{id8}-{NN}-{role16}-{label12}.{ext}" and points the slot at its copy,
// filling `originalName` and `capturedAt`. A name that is taken is never
// replaced: the copy gets a name of its own ("….{8 hex}.{ext}"); a slot
// already at one of its names is not copied again. The paths of the new
// copies. Throws Error: "Image not found: {source}", "Not an image:
// {name}", "Failed to create media folder: {}", "Failed to save
// screenshot: {}". Copies made before a failure stay.
std::vector<std::string> enrich_and_persist_slots(std::vector<JournalMediaSlot>& slots,
                                                  const std::filesystem::path& media, std::string_view entry_id);

// The capture sections of a new entry (digest plus capture-time lines) and
// of an update (the digest alone); one vision call per image, in slot
// order. Never fail.
Task<std::vector<CaptureSection>> creation_capture_sections(App& app, std::vector<JournalMediaSlot> slots);
Task<std::vector<CaptureSection>> vision_sections_for_slots(App& app, std::vector<JournalMediaSlot> slots);

// The entry's Markdown mirror.
std::string build_journal_markdown(const JournalEntry& entry, const std::optional<std::string>& strategy_name,
                                   const std::vector<CaptureSection>& sections);

// The capture sections of an existing entry file; empty for an empty path or
// a missing or unreadable file. Only sections the writer marked count, each
// up to the next one or the footer, so digests keep their own "## " and
// "---" lines. A file written before the markers is read after the block of
// `slots`, the slots it was written with.
std::vector<CaptureSection> extract_capture_sections(const std::filesystem::path& path,
                                                     const std::vector<JournalMediaSlot>& slots = {});

}  // namespace quenza::journal

#include "journal/files.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "knowledge/file_safety.hpp"
#include "knowledge/image_ingest.hpp"
#include "knowledge/knowledge.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/atomic_file.hpp"
#include "util/file.hpp"
#include "util/names.hpp"
#include "util/text.hpp"
#include "util/root_guard.hpp"

namespace fs = std::filesystem;

namespace quenza::journal {

namespace {

constexpr std::string_view kFooter =
    "_Personal Journal entry — screenshots are saved permanently; vision text trains the playbook._";
constexpr std::string_view kCaptureHeading = "## Capture · ";
// Written on the line before each capture heading. The writer alone puts it
// there: the same text inside any value is altered on writing, so a notes
// or title line that reads like a capture heading is never taken for one.
constexpr std::string_view kCaptureMarker = "<!-- journal capture -->";
constexpr std::string_view kMarkerStart = "<!-- journal capture";
constexpr std::string_view kMarkerDefused = "<!-- journal: capture";

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The characters from `from` (counted from 0), at most `n` of them.
std::string_view chars_at(std::string_view s, std::size_t from, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < from && pos < s.size(); ++i) text::next_char(s, pos);
  return text::take_chars(s.substr(pos), n);
}

// Every character other than an ASCII letter or digit becomes "-", then the
// first `n` characters.
std::string file_piece(std::string_view s, std::size_t n) {
  std::string out;
  std::size_t pos = 0, count = 0;
  while (pos < s.size() && count < n) {
    char32_t c = text::next_char(s, pos);
    out += ascii_alnum(c) ? static_cast<char>(c) : '-';
    ++count;
  }
  return out;
}

// Unsigned decimal with an optional leading "+"; none on anything else or on
// overflow.
std::optional<std::uint32_t> read_number(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// The text with every start of a marker altered, so it holds no marker line.
std::string defuse_markers(std::string text) {
  text::replace_all(text, kMarkerStart, kMarkerDefused);
  return text;
}

std::string display_name(const std::string& role) {
  if (role == "entry") return "Entry";
  if (role == "analysis") return "Analysis";
  if (role == "direction") return "Direction";
  return "Capture";
}

bool has_text(const std::optional<std::string>& v) { return v && !v->empty(); }

std::string section_name(const JournalMediaSlot& slot) {
  if (slot.title && !text::is_blank(*slot.title)) return std::string(text::trim(*slot.title));
  return display_name(slot.role);
}

// Whether a slot's file goes to vision, and its section when it does not.
std::optional<std::string> attached_body(const JournalMediaSlot& slot) {
  if (is_image_path(slot.path)) return std::nullopt;
  return fmt::format("Attached file `{}` (path: `{}`).", file_name_of(fs::path(slot.path)).value_or("file"),
                     slot.path);
}

// The digest of one image, or the failure text in its place.
struct Digest {
  bool ok = false;
  std::string text;
};

Task<Digest> digest_of(App& app, std::string path) {
  Digest d;
  auto extracting = image_to_markdown(app, fs::path(path));
  Expected<std::string> digest = co_await attempt(std::move(extracting));
  d.ok = digest.has_value();
  d.text = digest ? std::move(*digest) : fmt::format("_(Vision extract failed: {})_", digest.error().what());
  co_return d;
}

}  // namespace

std::string entry_slug(std::string_view title) { return text::slugify(title, 8, 48, "entry"); }

bool is_image_path(std::string_view path) {
  std::optional<std::string> ext = ext_of(fs::path(path));
  if (!ext) return false;
  static const std::string_view kImages[] = {"png", "jpg", "jpeg", "gif", "webp", "bmp", "heic"};
  return std::find(std::begin(kImages), std::end(kImages), *ext) != std::end(kImages);
}

std::string safe_date_text(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = text::next_char(text, pos);
    out += (c == '-' || (c >= '0' && c <= '9')) ? static_cast<char>(c) : '-';
  }
  return out;
}

fs::path journal_folder(const fs::path& memory, std::string_view date) {
  fs::path folder = memory / "journal";
  std::string year = safe_date_text(chars_at(date, 0, 4));
  std::string month = safe_date_text(chars_at(date, 5, 2));
  // A short date gives fewer levels, never an empty or "." component.
  if (!year.empty()) folder /= year;
  if (!month.empty()) folder /= month;
  return folder;
}

fs::path media_folder(const fs::path& memory, std::string_view date) { return journal_folder(memory, date) / "media"; }

std::string journal_file_name(std::string_view date, std::string_view title, std::string_view id) {
  return fmt::format("{}-{}-{}.md", safe_date_text(date), entry_slug(title), text::take_chars(id, 8));
}

std::optional<std::string> parse_screenshot_captured_at(std::string_view input) {
  // The stem when the last extension is a real one; a time such as
  // "9.41.05" keeps its seconds.
  std::string t(input);
  if (std::optional<std::string> ext = ext_of_name(file_name_of(fs::path(input)).value_or("")))
    if (std::any_of(ext->begin(), ext->end(), [](char c) { return !ascii_digit(c); }))
      if (std::optional<std::string> stem = file_stem_of(fs::path(input))) t = *stem;
  text::replace_all(t, "\u202F", " ");
  text::replace_all(t, "\u00A0", " ");
  text::replace_all(t, "_at_", " at ");
  text::replace_all(t, "_", " ");
  text::replace_all(t, "  ", " ");
  t = text::to_lower(t);
  std::size_t at = t.find(" at ");
  if (at == std::string::npos || at == 0) return std::nullopt;
  std::string_view before = std::string_view(t).substr(0, at);
  std::optional<std::string> date;
  for (std::size_t i = before.size() >= 10 ? before.size() - 10 + 1 : 0; i-- > 0;) {
    std::string_view w = before.substr(i, 10);
    bool fits = true;
    for (std::size_t k = 0; k < 10 && fits; ++k)
      fits = (k == 4 || k == 7) ? w[k] == '-' : ascii_digit(w[k]);
    if (fits) {
      date = std::string(w);
      break;
    }
  }
  if (!date) return std::nullopt;
  std::vector<std::string_view> pieces = text::split_whitespace(std::string_view(t).substr(at + 4));
  if (pieces.empty()) return std::nullopt;
  std::string time(pieces[0]);
  std::replace(time.begin(), time.end(), '.', ':');
  std::string half = pieces.size() > 1 ? text::to_lower(pieces[1]) : "";
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    std::size_t colon = time.find(':', pos);
    parts.push_back(std::string_view(time).substr(pos, colon == std::string::npos ? std::string::npos : colon - pos));
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  std::optional<std::uint32_t> hour = read_number(parts[0]);
  std::optional<std::uint32_t> minute = read_number(parts[1]);
  if (!hour || !minute) return std::nullopt;
  std::uint32_t second = parts.size() > 2 ? read_number(parts[2]).value_or(0) : 0;
  if (*minute > 59 || second > 59) return std::nullopt;
  if (!half.empty()) {
    if (half.front() == 'p' && *hour < 12)
      *hour += 12;
    else if (half.front() == 'a' && *hour == 12)
      *hour = 0;
  }
  if (*hour > 23) return std::nullopt;
  return fmt::format("{}T{:02}:{:02}:{:02}", *date, *hour, *minute, second);
}

std::optional<std::string> earliest_capture_date(const std::vector<JournalMediaSlot>& slots) {
  std::optional<std::string> best;
  for (const JournalMediaSlot& s : slots) {
    if (!s.captured_at || s.captured_at->size() < 10) continue;
    std::string day(text::take_chars(*s.captured_at, 10));
    if (!best || day < *best) best = std::move(day);
  }
  return best;
}

std::vector<JournalMediaSlot> normalize_media_slots_input(const std::optional<std::vector<JournalMediaSlot>>& slots,
                                                          const std::optional<std::vector<std::string>>& paths) {
  std::vector<JournalMediaSlot> list;
  if (slots && !slots->empty()) {
    list = *slots;
  } else if (paths) {
    for (const std::string& p : *paths) list.push_back(JournalMediaSlot{p, "other", "shot", {}, {}, {}});
  }
  std::erase_if(list, [](const JournalMediaSlot& s) { return text::is_blank(s.path); });
  for (JournalMediaSlot& s : list) {
    s.role = std::string(text::take_chars(text::to_lower(text::trim(s.role)), 24));
    if (s.role.empty()) s.role = "other";
    s.label = std::string(text::take_chars(text::trim(s.label), 16));
    if (s.label.empty()) s.label = s.role;
  }
  return list;
}

std::vector<std::string> enrich_and_persist_slots(std::vector<JournalMediaSlot>& slots, const fs::path& media,
                                                  std::string_view entry_id) {
  struct Staged {
    std::size_t slot;
    fs::path temp;
    std::string stem;
    std::string ext;
  };
  std::vector<Staged> staged;
  std::vector<std::string> destinations(slots.size());
  std::vector<std::string> made;
  // Copies are staged under temporary names and take their final names
  // only after every source was read, so a slot moving to a lower number
  // can never overwrite a file a later slot still has to read. A final name
  // never replaces a file: a copy whose name is taken (the saved copy of an
  // entry being edited) gets a name of its own, so that the saved entry's
  // files stay as they are until its row names the new ones. The copies
  // made before a failure still land.
  auto land = [&]() -> std::error_code {
    std::error_code failure;
    for (Staged& s : staged) {
      if (failure) {
        ::unlink(s.temp.c_str());
        continue;
      }
      fs::path landed = land_copy(s.temp, media, s.stem, s.ext, failure);
      if (failure) continue;
      destinations[s.slot] = text::to_valid_utf8(landed.native());
      made.push_back(destinations[s.slot]);
    }
    staged.clear();
    return failure;
  };
  auto fail = [&](std::string text) {
    (void)land();
    throw Error(std::move(text));
  };
  bool media_ready = false;
  for (std::size_t n = 0; n < slots.size(); ++n) {
    JournalMediaSlot& slot = slots[n];
    std::string source_text(text::trim(slot.path));
    fs::path source(source_text);
    if (!slot.original_name || text::is_blank(*slot.original_name))
      slot.original_name = file_name_of(source).value_or("screenshot.png");
    if (!has_text(slot.captured_at)) {
      slot.captured_at = parse_screenshot_captured_at(*slot.original_name);
      if (!slot.captured_at) slot.captured_at = parse_screenshot_captured_at(text::to_valid_utf8(source.native()));
    }
    if (!is_regular_file_at(source)) fail("Image not found: " + source_text);
    // Only images are kept as screenshots: they are served back as images
    // and go to vision and the vault export as such.
    if (Expected<void> image = attempt([&] { check_image_file(source); }); !image) fail(image.error().what());
    if (!media_ready) {
      std::error_code ec;
      fs::create_directories(media, ec);
      if (ec) fail(fmt::format("Failed to create media folder: {}", os_error_text(ec)));
      media_ready = true;
    }
    std::string ext = ext_of(source).value_or("");
    if (ext.empty()) ext = "png";
    std::string stem = fmt::format("{}-{:02}-{}-{}", text::take_chars(entry_id, 8), n, file_piece(slot.role, 16),
                                   file_piece(slot.label, 12));
    // Already this slot's copy (under its name or a name of its own): kept.
    if (source.parent_path().lexically_normal() == media.lexically_normal() &&
        is_landed_name(file_name_of(source).value_or(""), stem, ext)) {
      destinations[n] = text::to_valid_utf8((media / source.filename()).native());
      continue;
    }
    std::error_code ec;
    fs::path temp = stage_copy(source, media, ec);
    if (ec) fail(fmt::format("Failed to save screenshot: {}", os_error_text(ec)));
    staged.push_back({n, std::move(temp), std::move(stem), std::move(ext)});
  }
  if (std::error_code ec = land())
    throw Error(fmt::format("Failed to save screenshot: {}", os_error_text(ec)));
  for (std::size_t n = 0; n < slots.size(); ++n) slots[n].path = destinations[n];
  return made;
}

namespace {

// The sections of both builders: at creation the heading carries the
// capture time and a digest the capture-time lines.
Task<std::vector<CaptureSection>> capture_sections(App& app, std::vector<JournalMediaSlot> slots, bool creation) {
  std::vector<CaptureSection> out;
  for (const JournalMediaSlot& slot : slots) {
    if (!is_regular_file_at(fs::path(slot.path))) continue;
    CaptureSection section;
    std::string name = section_name(slot);
    section.heading = creation && slot.captured_at ? fmt::format("{} · {} · {}", name, slot.label, *slot.captured_at)
                                                   : fmt::format("{} · {}", name, slot.label);
    if (std::optional<std::string> attached = attached_body(slot)) {
      section.body = std::move(*attached);
    } else {
      std::string path = slot.path;
      Digest digest = co_await digest_of(app, std::move(path));
      section.body = std::move(digest.text);
      if (creation && digest.ok) {
        if (slot.captured_at)
          section.body += fmt::format("\n\n**Screenshot taken:** `{}` (from filename).\n", *slot.captured_at);
        // Its own paragraph: the digest ends in a quote, which would take
        // in a line that follows it directly.
        if (slot.original_name)
          section.body = fmt::format("{}\n\n**Original filename:** `{}`\n", text::trim_end(section.body),
                                     *slot.original_name);
      }
    }
    out.push_back(std::move(section));
  }
  co_return out;
}

}  // namespace

Task<std::vector<CaptureSection>> creation_capture_sections(App& app, std::vector<JournalMediaSlot> slots) {
  co_return co_await capture_sections(app, std::move(slots), true);
}

Task<std::vector<CaptureSection>> vision_sections_for_slots(App& app, std::vector<JournalMediaSlot> slots) {
  co_return co_await capture_sections(app, std::move(slots), false);
}

namespace {

// The "Saved screenshots" block of the slots (empty without slots).
std::string saved_screenshots_block(const std::vector<JournalMediaSlot>& slots) {
  if (slots.empty()) return {};
  std::string out =
      "## Saved screenshots\n\nOriginal chart images are stored with this entry. When the user asks to “show”, "
      "“open”, or “look at” a day/time, cite these files and summarize the analysis below.\n\n";
  for (const JournalMediaSlot& s : slots) {
    std::string file = file_name_of(fs::path(s.path)).value_or(s.path);
    out += fmt::format("- **{}** (`{}`) — file `{}`", has_text(s.title) ? *s.title : display_name(s.role), s.label,
                       file);
    if (has_text(s.original_name)) out += fmt::format(" · original `{}`", *s.original_name);
    if (s.captured_at) out += fmt::format(" · captured `{}`", *s.captured_at);
    out += fmt::format("\n  Path: `{}`\n", s.path);
  }
  out += "\n";
  return out;
}

}  // namespace

std::string build_journal_markdown(const JournalEntry& e, const std::optional<std::string>& strategy_name,
                                   const std::vector<CaptureSection>& sections) {
  std::string out = fmt::format("# Journal · {}\n\n## Meta\n\n", e.title);
  out += fmt::format("- Date: `{}`\n", e.entry_date);
  out += fmt::format("- Domain: `{}`\n", e.domain);
  if (strategy_name) out += fmt::format("- Strategy: `{}`\n", *strategy_name);
  if (has_text(e.trade_way_id)) out += fmt::format("- Trading type: `{}`\n", *e.trade_way_id);
  if (has_text(e.expiration)) out += fmt::format("- Expiration: `{}`\n", *e.expiration);
  out += e.outcome ? fmt::format("- Outcome: `{}`\n", *e.outcome) : std::string("- Outcome: _(not rated)_\n");
  if (e.tags.empty()) {
    out += "- Tags: _(none)_\n";
  } else {
    std::vector<std::string> quoted;
    for (const std::string& t : e.tags) quoted.push_back("`" + t + "`");
    out += fmt::format("- Tags: {}\n", fmt::join(quoted, ", "));
  }
  std::vector<std::string> times;
  for (const JournalMediaSlot& s : e.media_slots)
    if (s.captured_at) times.push_back(fmt::format("`{} ({})`", *s.captured_at, has_text(s.title) ? *s.title : s.label));
  if (!times.empty()) out += fmt::format("- Screenshot times: {}\n", fmt::join(times, ", "));
  out += "\n";
  if (!text::is_blank(e.notes)) out += fmt::format("## Notes\n\n{}\n\n", text::trim(e.notes));
  out += saved_screenshots_block(e.media_slots);
  out = defuse_markers(std::move(out));
  for (const CaptureSection& c : sections) {
    out += kCaptureMarker;
    out += "\n";
    out += defuse_markers(fmt::format("{}{}\n\n{}\n\n", kCaptureHeading, c.heading, text::trim(c.body)));
  }
  out += "---\n\n";
  out += kFooter;
  out += "\n";
  return out;
}

std::vector<CaptureSection> extract_capture_sections(const fs::path& path,
                                                     const std::vector<JournalMediaSlot>& slots) {
  std::vector<CaptureSection> out;
  if (path.empty()) return out;
  // The mirror lies in a memory folder, which may hold links planted by
  // whoever made it: one leading out of the mirror's folder is not read.
  std::optional<TextPrefix> file = read_utf8_prefix_in(path, real_root_of(path.parent_path()));
  if (!file) return out;
  std::vector<std::string_view> lines = text::split_lines(file->text);
  // The footer: the last "---" line with the footer sentence after it.
  std::size_t footer = lines.size();
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (!lines[i].starts_with("---")) continue;
    if (std::find(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end(), kFooter) != lines.end()) footer = i;
    break;
  }
  auto is_heading = [](std::string_view line) {
    return line.size() >= kCaptureHeading.size() && line.starts_with(kCaptureHeading);
  };
  auto heading_of = [](std::string_view line) { return std::string(text::trim(line.substr(kCaptureHeading.size()))); };
  CaptureSection* open = nullptr;
  if (std::find(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(footer), kCaptureMarker) !=
      lines.begin() + static_cast<std::ptrdiff_t>(footer)) {
    // A section is a marker line, its heading, and the lines up to the next
    // marker or the footer.
    for (std::size_t i = 0; i < footer; ++i) {
      if (lines[i] == kCaptureMarker) {
        open = nullptr;
        if (i + 1 < footer && is_heading(lines[i + 1])) {
          out.push_back({heading_of(lines[i + 1]), {}});
          open = &out.back();
          ++i;
        }
        continue;
      }
      if (!open) continue;
      open->body += lines[i];
      open->body += '\n';
    }
    return out;
  }
  // A file written before the markers: its sections follow the block of
  // the slots it was written with, after everything the user typed.
  std::string block = saved_screenshots_block(slots);
  std::size_t found = block.empty() ? std::string::npos : file->text.find(block);
  if (found == std::string::npos) return out;
  const char* after = file->text.data() + found + block.size();
  for (std::size_t i = 0; i < footer; ++i) {
    std::string_view line = lines[i];
    if (line.data() < after) continue;
    if (is_heading(line)) {
      out.push_back({heading_of(line), {}});
      open = &out.back();
      continue;
    }
    if (!open) continue;
    open->body += line;
    open->body += '\n';
  }
  return out;
}

}  // namespace quenza::journal

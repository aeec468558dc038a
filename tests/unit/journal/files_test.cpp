// The file side of a journal entry: names, capture times, screenshot copies
// on real temporary files, the Markdown mirror and its capture sections.
#include <gtest/gtest.h>

#include <filesystem>

#include "journal/files.hpp"
#include "support/async.hpp"
#include "support/temp_env.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "vision_fake.hpp"

using namespace quenza;
using namespace quenza::journal;
namespace fs = std::filesystem;

namespace {

// The remaining three fields start empty, so a test sets just the optional values it is about.
JournalMediaSlot slot(std::string path, std::string role = "other", std::string label = "shot") {
  return JournalMediaSlot{std::move(path), std::move(role), std::move(label), {}, {}, {}};
}

TEST(JournalNames, Slugify) {
  struct Case {
    std::string in, want;
  };
  // Runs of spaces and punctuation become one hyphen, with none at the ends, and a letter outside
  // ASCII is dropped, as in clair. If nothing is left the slug is entry. There are two limits:
  // eight words, and 48 characters. The ten-word title stops at 39 characters, where a ninth word
  // would still have fitted into 48, so there the word limit decides.
  for (const Case& c : {Case{"  Breakout — London Open!  ", "breakout-london-open"}, Case{"Éclair", "clair"},
                        Case{"!!!", "entry"}, Case{"", "entry"},
                        Case{"one two three four five six seven eight nine ten",
                             "one-two-three-four-five-six-seven-eight"},
                        Case{std::string(60, 'a'), std::string(48, 'a')}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(entry_slug(c.in), c.want);
  }
  // The extension is compared without regard to case, and a name without one is not an image.
  EXPECT_TRUE(is_image_path("Shot.HEIC"));
  EXPECT_TRUE(is_image_path("a.jpeg"));
  EXPECT_FALSE(is_image_path("notes.pdf"));
  EXPECT_FALSE(is_image_path("README"));
}

TEST(JournalNames, CaptureTimesFromFileNames) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const std::optional<std::string> none;
  // A full date, the word at and at least hours and minutes are required; missing seconds become
  // 00. PM adds 12 to 9 and gives 21, 12 AM becomes 00, and an hour of 13 with PM stays 13. The
  // narrow no-break space U+202F before PM is accepted like a plain space, and underscores may
  // replace spaces. Minute 75 and hour 25 are refused, and an hour too large for an integer yields
  // no time instead of an exception.
  for (const Case& c : {
           Case{"Screenshot 2025-03-07 at 9.41.05 PM.png", "2025-03-07T21:41:05"},
           Case{"Screenshot 2025-03-07 at 9.41.05\u202FPM.png", "2025-03-07T21:41:05"},
           Case{"Screen Shot 2025-03-07 at 12.05.00 AM.png", "2025-03-07T00:05:00"},
           Case{"chart_2025-03-07_at_21.41.png", "2025-03-07T21:41:00"},
           Case{"x 2025-03-07 at 13.00.00 PM", "2025-03-07T13:00:00"},
           Case{"Écran 2025-03-07 at 9.41.05", "2025-03-07T09:41:05"},
           Case{"Screenshot 2025-03-07 at 10", none},
           Case{"Screenshot 2025-03-07 at 9.75.00", none},
           Case{"Screenshot 2025-03-07 at 25.00.00", none},
           Case{"IMG_0001.png", none},
           Case{"2025-03-07.png", none},
           Case{"Écran de capture at 9.41.05", none},
           Case{"Screenshot 2025-03-07 at 99999999999999999999.41.05", none},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_screenshot_captured_at(c.in), c.want);
  }
  std::vector<JournalMediaSlot> slots = {slot("a"), slot("b"), slot("c"), slot("d")};
  slots[0].captured_at = "2025-03-07T21:41:05";
  slots[1].captured_at = "2025-02-28T08:00:00";
  // Nine characters are too few for a date. As plain text this value would sort first, so the
  // expected February date shows that it is skipped, as is the slot without a time.
  slots[2].captured_at = "2025-01-0";
  EXPECT_EQ(earliest_capture_date(slots), "2025-02-28");
  EXPECT_EQ(earliest_capture_date({slot("a")}), std::nullopt);
}

TEST(JournalNames, FolderLayoutStaysInsideTheJournal) {
  const fs::path m = "/m";
  // The year is taken from the first four characters of the date and the month from the two after
  // the hyphen.
  EXPECT_EQ(journal_folder(m, "2025-03-07"), fs::path("/m/journal/2025/03"));
  EXPECT_EQ(media_folder(m, "2025-03-07"), fs::path("/m/journal/2025/03/media"));
  // Every character that is not a digit becomes a hyphen, so dots and slashes cannot lead out of
  // the journal folder. From ../../x the year part ../. turns into four hyphens and the month part
  // /x into two.
  EXPECT_EQ(journal_folder(m, "../../x"), fs::path("/m/journal/----/--"));
  // A date too short to have a month ends at the year folder.
  EXPECT_EQ(journal_folder(m, "20"), fs::path("/m/journal/20"));
  // Four hyphens come from the cleaned date and the fifth is the separator; then follow the slug
  // and the first eight characters of the id.
  EXPECT_EQ(journal_file_name("../x", "Open range", "3f2a9c1e-5d4b"), "-----open-range-3f2a9c1e.md");
}

// The first bytes of a PNG file, followed by `rest`.
std::string png(const std::string& rest) { return std::string("\x89PNG\r\n\x1a\n", 8) + rest; }

// Source images lie in src and copies go to a journal folder beside it, both under one temporary
// directory, so a copy is never confused with its source.
class JournalCopies : public ::testing::Test {
 protected:
  // An image file: PNG bytes ending in `bytes`.
  fs::path file(const std::string& name, const std::string& bytes = "img") {
    fs::path p = dir / "src" / name;
    quenza::testing::write_file(p, png(bytes));
    return p;
  }
  quenza::testing::TempDir dir;
  fs::path media() { return dir / "journal" / "2025" / "03" / "media"; }
};

TEST_F(JournalCopies, NamesCopiesAndFailures) {
  // The blanks around the path must be trimmed before the file is opened. The two slots share role
  // and label, so just the index, 00 or 01, keeps their copies apart.
  std::vector<JournalMediaSlot> slots = {slot(" " + file("Shot.PNG").string() + " ", "entry", "Entry 1m"),
                                         slot(file("noext").string(), "entry", "Entry 1m")};
  slots[0].original_name = "Screenshot 2025-03-07 at 9.41.05 PM.png";
  enrich_and_persist_slots(slots, media(), "3f2a9c1e-5d4b-4c8e");
  // The name is made of the id's first eight characters, the index, the role and the label with
  // hyphens for spaces. The extension is put in lower case, and png is used when the source has
  // none.
  EXPECT_EQ(slots[0].path, (media() / "3f2a9c1e-00-entry-Entry-1m.png").string());
  EXPECT_EQ(slots[1].path, (media() / "3f2a9c1e-01-entry-Entry-1m.png").string());
  // The capture time comes from the original name set above, not from Shot.PNG, which holds no
  // time. Where no original name was given, the source's file name is filled in.
  EXPECT_EQ(slots[0].captured_at, "2025-03-07T21:41:05");
  EXPECT_EQ(slots[1].original_name, "noext");
  EXPECT_EQ(quenza::testing::read_file(slots[0].path), png("img"));
  // Already in place: not copied again (the source is its destination).
  auto mtime = fs::last_write_time(slots[0].path);
  enrich_and_persist_slots(slots, media(), "3f2a9c1e-5d4b-4c8e");
  EXPECT_EQ(fs::last_write_time(slots[0].path), mtime);

  // The missing file stands in the middle to show what a failure leaves behind: the first copy
  // exists and the third was not made. A caller that needs all or nothing has to clean up itself.
  std::vector<JournalMediaSlot> three = {slot(file("a.png").string()), slot((dir / "gone.png").string()),
                                         slot(file("c.png").string())};
  try {
    enrich_and_persist_slots(three, media(), "bbbbbbbb-x");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Image not found: " + (dir / "gone.png").string());
  }
  EXPECT_TRUE(fs::exists(media() / "bbbbbbbb-00-other-shot.png"));
  EXPECT_FALSE(fs::exists(media() / "bbbbbbbb-02-other-shot.png"));

  std::vector<JournalMediaSlot> empty;
  // With no slots the function returns without creating the media folder.
  enrich_and_persist_slots(empty, dir / "never", "x");
  EXPECT_FALSE(fs::exists(dir / "never"));
}

// A screenshot is an image by its first bytes, whatever its name says.
TEST_F(JournalCopies, OnlyImagesAreCopied) {
  struct Case {
    std::string name, bytes;
    bool image;
  };
  // An ISO media file starts with a four-byte size, here 24, followed by ftyp and a brand. The
  // length is passed explicitly because the zero bytes would otherwise end the string at once.
  const std::string ftyp = std::string("\0\0\0\x18", 4) + "ftyp";
  // For the ftyp container the brand decides: heic and mif1 are images, while isom is refused even
  // in a file named movie.heic. The file called photo passes without any extension, and an empty
  // file is refused despite its name.
  for (const Case& c : std::vector<Case>{
           {"a.png", png("x"), true},
           {"a.jpg", "\xff\xd8\xff\xe0 jfif", true},
           {"a.webp", "RIFF\x10\x01\x02\x03WEBPVP8 ", true},
           {"a.gif", "GIF89a....", true},
           {"a.bmp", "BM\x36\x01\x02\x03", true},
           {"a.heic", ftyp + "heic....", true},
           {"photo", ftyp + "mif1....", true},
           {"notes.png", "just some text", false},
           {"passwd", "root:x:0:0:root:/root:/bin/bash\n", false},
           {"movie.heic", ftyp + "isom....", false},
           {"empty.png", "", false},
       }) {
    SCOPED_TRACE(c.name);
    fs::path source = dir / "kinds" / c.name;
    quenza::testing::write_file(source, c.bytes);
    // Each case has a folder of its own, so the check that no folder was made cannot be upset by
    // an earlier copy.
    fs::path folder = dir / "kinds-media" / c.name;
    std::vector<JournalMediaSlot> slots = {slot(source.string())};
    if (c.image) {
      enrich_and_persist_slots(slots, folder, "eeeeeeee");
      EXPECT_EQ(quenza::testing::read_file(slots[0].path), c.bytes);
      continue;
    }
    try {
      enrich_and_persist_slots(slots, folder, "eeeeeeee");
      ADD_FAILURE() << "copied";
    } catch (const Error& e) {
      // The message carries the bare file name, not the full path.
      EXPECT_EQ(std::string(e.what()), "Not an image: " + c.name);
    }
    EXPECT_FALSE(fs::exists(folder)) << "nothing is copied";
    // After a refusal the slot still points at the user's file.
    EXPECT_EQ(slots[0].path, source.string());
  }
}

TEST_F(JournalCopies, SwappedSlotsKeepTheirOwnImages) {
  std::vector<JournalMediaSlot> slots = {slot(file("one.png", "one").string()), slot(file("two.png", "two").string())};
  enrich_and_persist_slots(slots, media(), "cccccccc");
  // Each slot's destination is now the other one's source. Copying one after the other would put
  // two into position 00 and then read that same file for position 01, losing one. The sources
  // must therefore be secured before a destination is replaced.
  std::vector<JournalMediaSlot> swapped = {slots[1], slots[0]};
  enrich_and_persist_slots(swapped, media(), "cccccccc");
  EXPECT_EQ(quenza::testing::read_file(swapped[0].path), png("two"));
  EXPECT_EQ(quenza::testing::read_file(swapped[1].path), png("one"));
  // A planted link at the destination is replaced, not written through.
  fs::path outside = dir / "outside.txt";
  quenza::testing::write_file(outside, "keep");
  // Removing a file that does not exist is no error; this just clears the place for the link.
  fs::remove(media() / "dddddddd-00-other-shot.png");
  fs::create_symlink(outside, media() / "dddddddd-00-other-shot.png");
  std::vector<JournalMediaSlot> planted = {slot(file("p.png", "new").string())};
  enrich_and_persist_slots(planted, media(), "dddddddd");
  // Opening the destination for writing would follow the link and change this file, so its text
  // must still be keep.
  EXPECT_EQ(quenza::testing::read_file(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(planted[0].path));
}

// Outcome, tags, notes and slots stay unset, so the entry gives the shortest possible Markdown.
JournalEntry entry() {
  JournalEntry e;
  e.title = "Test";
  e.entry_date = "2025-03-07";
  e.domain = "general";
  e.expiration = "1m";
  return e;
}

TEST(JournalMarkdown, ExactText) {
  const std::string plain =
      "# Journal · Test\n\n## Meta\n\n- Date: `2025-03-07`\n- Domain: `general`\n- Expiration: `1m`\n"
      "- Outcome: _(not rated)_\n- Tags: _(none)_\n\n---\n\n"
      "_Personal Journal entry — screenshots are saved permanently; vision text trains the playbook._\n";
  // The size is in bytes, with the middle dot counting two and the dash three, so a change of
  // encoding or punctuation shows up here.
  EXPECT_EQ(plain.size(), 233u);
  // Without a strategy the Strategy line is left out. The empty string passed further down is a
  // different case and prints the line with empty backticks.
  EXPECT_EQ(build_journal_markdown(entry(), std::nullopt, {}), plain);

  JournalEntry e = entry();
  // The slot has both a label and a title. The title is used in the list of times and as the bold
  // name, with the label beside it in backticks.
  JournalMediaSlot s = slot(".../media/3f2a9c1e-01-entry-Entry.png", "entry", "Entry");
  s.title = "Entry · shot 2";
  s.captured_at = "2025-03-07T09:41:05";
  e.media_slots = {s};
  e.tags = {"breakout", "london"};
  e.outcome = "success";
  // Notes and section bodies are trimmed before they are written, so calm and digest are expected
  // without their blanks.
  e.notes = "  calm  ";
  const std::string md = build_journal_markdown(e, std::string(""), {{"Entry · Entry", " digest "}});
  for (const std::string& line :
       {std::string("- Strategy: ``\n"), std::string("- Outcome: `success`\n"),
        std::string("- Tags: `breakout`, `london`\n"),
        std::string("- Screenshot times: `2025-03-07T09:41:05 (Entry · shot 2)`\n\n## Notes\n\ncalm\n\n"),
        std::string("- **Entry · shot 2** (`Entry`) — file `3f2a9c1e-01-entry-Entry.png` · captured "
                    "`2025-03-07T09:41:05`\n  Path: `.../media/3f2a9c1e-01-entry-Entry.png`\n\n"),
        std::string("“show”, “open”, or “look at”"), std::string("## Capture · Entry · Entry\n\ndigest\n\n---\n")}) {
    SCOPED_TRACE(line);
    EXPECT_NE(md.find(line), std::string::npos) << md;
  }
}

TEST(JournalMarkdown, CaptureSectionsRoundTrip) {
  quenza::testing::TempDir dir;
  JournalEntry e = entry();
  // The bodies contain what could be taken for structure: a second-level heading, a rule in the
  // middle, and a rule at the very end just before the writer's own. None of these may end a
  // section or get lost in the reading back.
  std::vector<CaptureSection> sections = {
      {"Entry · 1m", "# chart\n\n## Key levels\n\n- 1.0850\n\n---\n\nmore text"},
      {"Capture · shot · 2025-03-07T09:41:05", "second\n---"},
  };
  fs::path file = dir / "e.md";
  quenza::testing::write_file(file, build_journal_markdown(e, std::nullopt, sections));
  std::vector<CaptureSection> back = extract_capture_sections(file);
  ASSERT_EQ(back.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back[i].heading, sections[i].heading);
    // White space at the edges is not preserved, so both sides are trimmed before they are
    // compared.
    EXPECT_EQ(text::trim(back[i].body), text::trim(sections[i].body));
  }
  EXPECT_NE(build_journal_markdown(e, std::nullopt, sections).find("<!-- journal capture -->\n## Capture · Entry · 1m\n"),
            std::string::npos);
  // An empty path and a missing file give no sections, without an exception.
  EXPECT_TRUE(extract_capture_sections("").empty());
  EXPECT_TRUE(extract_capture_sections(dir / "missing.md").empty());
  // The byte 0xff never occurs in UTF-8, so the file is rejected as a whole, although its first
  // line looks like a capture heading.
  quenza::testing::write_file(dir / "bad.md", "## Capture · x\n\xff\n");
  EXPECT_TRUE(extract_capture_sections(dir / "bad.md").empty());
}

// Lines the user typed are never capture sections, even when they read like
// one, or hold the writer's own marker.
TEST(JournalMarkdown, TypedHeadingsAreNotCaptureSections) {
  quenza::testing::TempDir dir;
  JournalEntry e = entry();
  // Line breaks in the title, the notes, a slot title and even a section body each try to start a
  // heading of their own. Just the section handed to the writer may be read back.
  e.title = "T\n## Capture · in the title";
  e.notes = "## Capture · in the notes\n<!-- journal capture -->\n## Capture · marked in the notes\nmore";
  JournalMediaSlot s = slot("/m/a.png");
  s.title = "shot\n<!-- journal capture -->\n## Capture · in a slot title";
  e.media_slots = {s};
  std::vector<CaptureSection> sections = {{"Capture · shot", "digest\n<!-- journal capture -->\n## Capture · inside"}};
  fs::path file = dir / "e.md";
  std::string first = build_journal_markdown(e, std::nullopt, sections);
  // Each round writes what the last one read. If the treatment of a typed marker were not undone
  // on reading, the text would change a little more with every save; comparing with the first text
  // catches that.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    quenza::testing::write_file(file, build_journal_markdown(e, std::nullopt, sections));
    // The slots are passed so that the reader can tell where the screenshot block ends and the
    // sections start.
    sections = extract_capture_sections(file, e.media_slots);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].heading, "Capture · shot");
    EXPECT_EQ(quenza::testing::read_file(file), first);
  }
  // The heading typed in the notes is still written as the user entered it, so the distinction
  // does not come from altering that line.
  EXPECT_NE(first.find("\n## Capture · in the notes\n"), std::string::npos);
}

// A file written before the markers: its sections are those after the block
// of the slots it was written with; the notes above it are the user's.
TEST(JournalMarkdown, UnmarkedFilesAreReadAfterTheScreenshots) {
  quenza::testing::TempDir dir;
  JournalEntry e = entry();
  e.notes = "## Capture · typed";
  JournalMediaSlot s = slot("/m/a.png");
  e.media_slots = {s};
  std::string marked = build_journal_markdown(e, std::nullopt, {{"Capture · shot", "old digest"}});
  std::string unmarked = marked;
  // The entry holds a single marker, from its one section, so erasing the first occurrence gives a
  // file without markers.
  unmarked.erase(unmarked.find("<!-- journal capture -->\n"), std::string("<!-- journal capture -->\n").size());
  fs::path file = dir / "old.md";
  quenza::testing::write_file(file, unmarked);
  // With no marker to go by, the reader finds the slot block and takes what follows. The typed
  // heading lies above that block and is therefore left out.
  auto back = extract_capture_sections(file, e.media_slots);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].heading, "Capture · shot");
  EXPECT_EQ(text::trim(back[0].body), "old digest");
  // Written with other slots than the row's: nothing is taken for a section.
  EXPECT_TRUE(extract_capture_sections(file, {slot("/m/b.png")}).empty());
  // Without slots there is no block to search for, so an unmarked file yields nothing rather than
  // a guess.
  EXPECT_TRUE(extract_capture_sections(file).empty());
}

// The vision calls need an App, which the environment supplies, unlike the plain file tests above.
class JournalSections : public ::testing::Test, protected quenza::testing::CommandEnv {};

TEST_F(JournalSections, CreationBodiesFromTheVisionFake) {
  quenza::testing::VisionFake vision(*this);
  vision.describe("Candles at support");
  quenza::testing::TempDir dir;
  quenza::testing::write_file(dir / "a.png", png("pixels"));
  quenza::testing::write_file(dir / "n.pdf", "%PDF");
  JournalMediaSlot image = slot((dir / "a.png").string(), "entry", "1m");
  image.captured_at = "2025-03-07T09:41:05";
  image.original_name = "Shot.png";
  JournalMediaSlot pdf = slot((dir / "n.pdf").string(), "notes", "doc");
  // Three kinds of slot: an image, another file type, and a path that does not exist. The last is
  // skipped, which is why two sections come back for three slots.
  std::vector<JournalMediaSlot> slots = {image, pdf, slot((dir / "gone.png").string())};
  auto sections = quenza::testing::run_sync(creation_capture_sections(app(), slots));
  ASSERT_EQ(sections.size(), 2u);
  // The heading joins the role, the label and the capture time. The role entry is shown as Entry,
  // while the notes role below falls back to Capture.
  EXPECT_EQ(sections[0].heading, "Entry · 1m · 2025-03-07T09:41:05");
  // The digest is titled a after the file on disk, not after the original name Shot.png, which
  // appears in the closing lines instead.
  EXPECT_TRUE(sections[0].body.starts_with("# a\n\nCandles at support")) << sections[0].body;
  EXPECT_TRUE(sections[0].body.ends_with(
      "\n\n**Screenshot taken:** `2025-03-07T09:41:05` (from filename).\n\n**Original filename:** `Shot.png`\n"));
  EXPECT_EQ(sections[1].heading, "Capture · doc");
  EXPECT_EQ(sections[1].body, "Attached file `n.pdf` (path: `" + (dir / "n.pdf").string() + "`).");
  // The PDF is described by a fixed sentence, so just the image cost a vision request.
  EXPECT_EQ(vision.requests(), 1u);

  // The variant for existing slots gives the bare description: no time in the heading and no
  // closing line about when the screenshot was taken.
  auto update = quenza::testing::run_sync(vision_sections_for_slots(app(), slots));
  EXPECT_EQ(update[0].heading, "Entry · 1m");
  EXPECT_EQ(update[0].body.find("Screenshot taken"), std::string::npos);

  // Without a capture time the name follows the digest's source quote, in
  // a paragraph of its own.
  JournalMediaSlot untimed = image;
  untimed.captured_at.reset();
  auto plain = quenza::testing::run_sync(creation_capture_sections(app(), {untimed}));
  ASSERT_EQ(plain.size(), 1u);
  // The blank line before the name matters in Markdown: without it the name would be read as a
  // continuation of the quoted source line.
  EXPECT_NE(plain[0].body.find("`\n\n**Original filename:** `Shot.png`\n"), std::string::npos) << plain[0].body;
  EXPECT_NE(plain[0].body.find("\n> Source: "), std::string::npos) << plain[0].body;
  // A refused vision call does not throw. The section is still returned with the error as its
  // body, so one failed image does not prevent the entry from being created.
  vision.refuse();
  auto failed = quenza::testing::run_sync(creation_capture_sections(app(), {image}));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].body.starts_with("_(Vision extract failed: ")) << failed[0].body;
  EXPECT_TRUE(failed[0].body.ends_with(")_"));
}

}  // namespace

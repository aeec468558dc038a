// The journal's guarded file readers and the export list, through the
// dispatcher with a temporary application data folder and real files.
#include <gtest/gtest.h>

#include <filesystem>

#include "journal/readers.hpp"
#include "knowledge/knowledge.hpp"
#include "seed.hpp"
#include "support/command_env.hpp"
#include "support/link_flip.hpp"
#include "support/temp_env.hpp"

using namespace quenza;
namespace fs = std::filesystem;
using quenza::testing::read_file;
using quenza::testing::write_file;

namespace {

// Two projects cover both kinds of memory folder: p1 uses its default one and pc a custom path.
// The helpers send a path through the dispatcher and fold success and failure into one string, so
// a single comparison checks both.
class JournalReaders : public ::testing::Test, protected quenza::testing::KnowledgeEnv {
 protected:
  // The body can use home() because the KnowledgeEnv base is built before it. The path of pc is
  // registered first and its folder is made afterwards.
  JournalReaders() {
    add_project("p1");
    custom = home().home() / "custom-memory";
    add_project("pc", std::nullopt, custom.string());
    fs::create_directories(custom);
    fs::create_directories(memory());
  }
  fs::path memory() { return default_memory_dir("p1"); }
  std::string text(const fs::path& p) { return outcome("read_journal_text_file", p.string()); }
  std::string image(const fs::path& p) { return outcome("read_journal_image_data_url", p.string()); }
  // A failure comes back as its message after "error: ", so test files must not begin with that
  // text themselves. A successful answer must be a JSON string, because get throws on another
  // type.
  std::string outcome(const std::string& command, const std::string& path) {
    CallOutcome out = call(command, {{"path", path}});
    return out.ok ? out.value.get<std::string>() : "error: " + out.error;
  }
  fs::path custom;
};

TEST_F(JournalReaders, TextReaderPaths) {
  fs::path entry = custom / "journal" / "2025" / "x.md";
  write_file(entry, "entry text");
  write_file(custom / "notes.txt", "knowledge");
  write_file(memory() / "top.md", "memory file");
  // This goes through outcome directly because text takes a path, and the point here is the blanks
  // around it, which the command trims.
  EXPECT_EQ(outcome("read_journal_text_file", "  " + entry.string() + "  "), "entry text");
  // Dots that stay inside the journal folder are fine. On the next check the path also contains
  // "journal" but resolves to custom/notes.txt, so the decision rests on the resolved path and not
  // on its spelling.
  EXPECT_EQ(text(custom / "journal" / "2025" / ".." / "2025" / "x.md"), "entry text");
  EXPECT_EQ(text(custom / "journal" / ".." / "notes.txt"), "error: Path not allowed");
  EXPECT_EQ(text(custom / "notes.txt"), "error: Path not allowed");
  // A default memory folder is readable from its top level, while a custom one opens only its
  // journal subfolder, which is why notes.txt was refused above.
  EXPECT_EQ(text(memory() / "top.md"), "memory file");
  EXPECT_EQ(text(memory() / "missing.md"), "error: File not found");
  // The byte 0xff never occurs in UTF-8, so decoding must fail and not replace the bytes.
  write_file(custom / "journal" / "bad.md", "\xff\xfe");
  EXPECT_EQ(text(custom / "journal" / "bad.md"), "error: stream did not contain valid UTF-8");

  // Refused before the existence test: a journal folder outside every root,
  // a link out of a journal folder, a missing path outside the roots.
  write_file(home().home() / "elsewhere" / "journal" / "a.md", "x");
  EXPECT_EQ(text(home().home() / "elsewhere" / "journal" / "a.md"), "error: Path not allowed");
  write_file(home().home() / "secret.txt", "secret");
  // The link's own path is allowed and its target exists, so only following the link can give the
  // refusal.
  fs::create_symlink(home().home() / "secret.txt", custom / "journal" / "link.md");
  EXPECT_EQ(text(custom / "journal" / "link.md"), "error: Path not allowed");
  // Compare missing.md above: inside a root a missing file is reported as such, outside it the
  // answer is the same as for a file that exists.
  EXPECT_EQ(text(home().home() / "nothing" / "here.md"), "error: Path not allowed");
  // A project without a row still has its default memory folder.
  write_file(home().app_data_dir() / "projects" / "gone" / ".memory" / "n.md", "old");
  EXPECT_EQ(text(home().app_data_dir() / "projects" / "gone" / ".memory" / "n.md"), "old");
}

TEST_F(JournalReaders, ImageReaderTypesAndLimits) {
  fs::path media = memory() / "journal" / "2025" / "03" / "media";
  struct Case {
    std::string name, want;
  };
  // The bytes are the same each time, so the extension alone picks the type, whatever its case.
  // The heic and bmp files are accepted but labelled image/png. The three bytes of "abc" become
  // the four characters YWJj without padding.
  for (const Case& c : {Case{"a.PNG", "data:image/png;base64,YWJj"}, Case{"a.JPG", "data:image/jpeg;base64,YWJj"},
                        Case{"a.heic", "data:image/png;base64,YWJj"}, Case{"a.bmp", "data:image/png;base64,YWJj"},
                        Case{"a.webp", "data:image/webp;base64,YWJj"}, Case{"a.tiff", "error: Not an image"},
                        Case{"noext", "error: Not an image"}}) {
    SCOPED_TRACE(c.name);
    write_file(media / c.name, "abc");
    EXPECT_EQ(image(media / c.name), c.want);
  }
  EXPECT_EQ(image(media / "gone.png"), "error: Image not found");
  // The limit is inclusive: 12,000,000 bytes pass and one more is refused. Only the start is
  // compared, since the full text has 16,000,000 Base64 characters; "xxx" encodes to eHh4.
  write_file(media / "max.png", std::string(12'000'000, 'x'));
  EXPECT_TRUE(image(media / "max.png").starts_with("data:image/png;base64,eHh4"));
  write_file(media / "big.png", std::string(12'000'001, 'x'));
  EXPECT_EQ(image(media / "big.png"), "error: Image too large");

  // The upload folder is a root for the image reader only; the text reader refuses the same file.
  fs::path upload = upload_dir() / "reader-test-upload.png";
  write_file(upload, "abc");
  EXPECT_EQ(image(upload), "data:image/png;base64,YWJj");
  EXPECT_EQ(text(upload), "error: Path not allowed");
  fs::remove(upload);
  // Having the words in a file name is not enough, the file has to lie in an allowed folder.
  write_file(home().home() / "x-quenza-uploads.png", "abc");
  EXPECT_EQ(image(home().home() / "x-quenza-uploads.png"), "error: Path not allowed");
}

// A journal file and a screenshot flip, by rename, between a plain file and
// a link to a file outside while they are read: whichever a read meets, the
// outside file's bytes are never answered.
TEST_F(JournalReaders, ALinkSwappedInDuringTheReadNeverLeadsOut) {
  quenza::testing::TempDir outside;
  write_file(outside / "secret.md", "OUTSIDE-SECRET-TEXT");
  const fs::path journal = memory() / "journal" / "2025" / "03";
  fs::create_directories(journal / "media");
  const fs::path note = journal / "entry.md";
  const fs::path shot = journal / "media" / "shot.png";
  // Declared after the outside folder, the flipper is destroyed before it, so the link's target
  // exists for as long as the flipping goes on.
  quenza::testing::LinkFlipper flipper({note, shot}, outside / "secret.md", "abc");
  // "OUTSIDE-SECRET-TEXT" in Base64 starts so.
  const std::string secret_base64 = "T1ETN0gSPN3JXDQQMRSw";
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    std::string read = text(note);
    // Both outcomes are correct, since the read may meet the file or the link. Text other than
    // "abc" or an error fails the test.
    EXPECT_TRUE(read == "abc" || read.starts_with("error: ")) << read;
    std::string url = image(shot);
    // The constant covers the first 15 bytes, "OUTSIDE-SECRET-", which make exactly 20 characters.
    // As 15 is a multiple of three, the bytes after them cannot change this prefix.
    EXPECT_EQ(url.find(secret_base64), std::string::npos);
    EXPECT_TRUE(url == "data:image/png;base64,YWJj" || url.starts_with("error: ")) << url;
  }
  // Without a completed swap the loop would only have read two plain files and proved nothing.
  EXPECT_GT(flipper.rounds(), 0);
}

TEST_F(JournalReaders, ExportList) {
  fs::path month = custom / "journal" / "2025" / "03";
  write_file(month / "open-range.md", "# entry");
  write_file(month / "media" / "a.jpeg", "a");
  write_file(month / "media" / "c.png", "c");
  // The file b.png is never written, so the middle slot must drop out of the list while c.png
  // keeps its own position, 02, in the exported name.
  Json slots = Json::array({{{"path", (month / "media" / "a.jpeg").string()}, {"role", "entry"}, {"label", "1m Chart"}},
                            {{"path", (month / "media" / "b.png").string()}, {"role", "x"}, {"label", "y"}},
                            {{"path", (month / "media" / "c.png").string()}, {"role", "analysis"}, {"label", "Ré"}}});
  quenza::testing::seed_entry(db(), {.id = "3f2a9c1e-5d4b-4c8e", .project_id = "pc",
                                     .media_slots_json = slots.dump(),
                                     .knowledge_path = (month / "open-range.md").string(),
                                     .entry_date = "2025-03-02"});
  // The mirror gone.md does not exist and the entry has no slots, so it adds nothing to the list.
  quenza::testing::seed_entry(db(), {.id = "aaaaaaaa-1", .project_id = "pc", .knowledge_path = (month / "gone.md").string(),
                                     .entry_date = "2025-03-01"});
  fs::path sample = custom / "strategies" / "s1" / "samples" / "00-s.png";
  write_file(sample, "s");
  // The first sample's file is missing, so the second is listed alone and still numbered 01.
  Json samples = Json::array({{{"id", "x"}, {"wayId", "w"}, {"role", "entry"}, {"label", "1m"}, {"path", "/nope.png"}},
                              {{"id", "y"}, {"wayId", "w"}, {"role", "entry"}, {"label", "1m"}, {"path", sample.string()}}});
  // Only updated_at holds a real date here, and its first ten characters become the sample's
  // entryDate, 2025-03-05.
  db().prepare("INSERT INTO practice_strategies (id, project_id, name, domain, rules, samples_json, active, created_at, "
               "updated_at) VALUES ('s1234567890', 'pc', 'S', 'trading', 'r', ?1, 1, 'c', '2025-03-05T10:00:00Z')")
      .bind_all(samples.dump())
      .run();

  Json list = ok("list_journal_vault_assets", {{"projectId", " pc "}});
  // The four are the note, a.jpeg, c.png and the second sample; b.png, gone.md and /nope.png are
  // left out.
  ASSERT_EQ(list.size(), 4u) << list.dump(1);
  const Json first{{"vaultFilename", "journal__2025-03-02__3f2a9c1e__open-range.md"},
                   {"absolutePath", (month / "open-range.md").string()},
                   {"kind", "markdown"},
                   {"contentType", "text/markdown; charset=utf-8"},
                   {"entryId", "3f2a9c1e-5d4b-4c8e"},
                   {"entryDate", "2025-03-02"}};
  EXPECT_EQ(list[0].dump(), first.dump());
  // Names carry the first eight characters of the id, then slot number, role and label. The blank
  // in "1m Chart" becomes an underscore, and so does the é of "Ré", once although it takes two
  // bytes.
  EXPECT_EQ(list[1]["vaultFilename"], "journal-media__3f2a9c1e__00-entry-1m_Chart.jpeg");
  EXPECT_EQ(list[1]["contentType"], "image/jpeg");
  EXPECT_EQ(list[2]["vaultFilename"], "journal-media__3f2a9c1e__02-analysis-R_.png");
  EXPECT_EQ(list[3]["vaultFilename"], "strategy-sample__s1234567__01-entry-1m.png");
  EXPECT_EQ(list[3]["entryId"], "s1234567890");
  EXPECT_EQ(list[3]["entryDate"], "2025-03-05");
  // Every listed file is readable through the readers.
  for (const Json& a : list) {
    SCOPED_TRACE(a["absolutePath"].get<std::string>());
    CallOutcome read = call(a["kind"] == "markdown" ? "read_journal_text_file" : "read_journal_image_data_url",
                            {{"path", a["absolutePath"]}});
    EXPECT_TRUE(read.ok) << read.error;
  }

  EXPECT_EQ(call("list_journal_vault_assets", {{"projectId", "  "}}).error, "projectId is required");
  // With the entries gone only the strategy sample is left, so the two sources are listed
  // independently.
  exec("DELETE FROM journal_entries");
  EXPECT_EQ(ok("list_journal_vault_assets", {{"projectId", "pc"}}).size(), 1u);
  // Renaming the table makes the strategy query fail, and the command answers an empty list, not
  // an error. The entries were deleted above, so this does not show what happens to them in that
  // case.
  exec("ALTER TABLE practice_strategies RENAME TO broken");
  EXPECT_EQ(ok("list_journal_vault_assets", {{"projectId", "pc"}}), Json::array());
  // Names are cut at 160 characters, and each character outside the permitted set turns into one
  // underscore.
  EXPECT_EQ(journal::vault_safe_name(std::string(200, 'a')), std::string(160, 'a'));
  EXPECT_EQ(journal::vault_safe_name("a_b/é"), "a_b__");
}

}  // namespace

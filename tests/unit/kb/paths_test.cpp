/*
 * Checks the helpers that turn names, addresses, folders and notes into the paths, text and JSON
 * of the knowledge commands. The path and name tests call these helpers directly, most of them on
 * plain strings, and compare exact results, so a changed separator or message shows up here. The
 * copy, marker and clone-folder tests build small trees in a temporary folder, with symbolic links
 * that point inside or outside the tree. Refusals are captured as "error: ..." text, which lets
 * one comparison cover good and bad input alike.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "kb/kb.hpp"
#include "util/file.hpp"
#include "support/command_env.hpp"
#include "support/outcome.hpp"
#include "support/temp_env.hpp"

namespace quenza::testing {
namespace {

namespace fs = std::filesystem;

TEST(KbPaths, FileNamesFitAndTemporaryCopiesAreKnown) {
  std::string long_stem(300, 'a');
  // The tail is kept whole and the stem pays for the limit: 255 bytes less the 5 of "-2.md" leaves
  // 250 letters.
  EXPECT_EQ(fit_file_name(long_stem, "-2.md"), std::string(250, 'a') + "-2.md");
  // Cut on a character boundary: 127 two-byte letters and the tail fit in 255 bytes.
  std::string umlauts;
  for (int i = 0; i < 200; ++i) umlauts += "\u00fc";
  std::string fitted = fit_file_name(umlauts, ".md");
  // The tail takes 3 of the 255 bytes, and the remaining 252 hold 126 two-byte letters, so the
  // size is counted in bytes, not letters.
  EXPECT_EQ(fitted.size(), 2 * 126 + 3);
  EXPECT_EQ(fit_file_name("short", ".md"), "short.md");
  struct Case {
    std::string name;
    bool temp;
  };
  // A temporary name needs a leading dot, a non-empty middle, an id of 8 hex digits or a full
  // UUID, and the exact ending ".part". Each false case breaks one of these: "g" is not a hex
  // digit, the second UUID is one digit short, and "..0f8fad5b.part" has nothing between its first
  // two dots.
  for (const Case& c : std::vector<Case>{{".a.md.0f8fad5b-d9cb-469f-a165-70867728950e.part", true},
                                         {".a.md.0f8fad5b.part", true},
                                         {".import-x.0f8fad5b.part", true},
                                         {".a.md.0f8fad5g.part", false},
                                         {".a.md.0f8fad5b-d9cb-469f-a165-70867728950.part", false},
                                         {"a.md.0f8fad5b.part", false},
                                         {".notes.part", false},
                                         {"..0f8fad5b.part", false},
                                         {".a.md.0f8fad5b.partial", false}}) {
    EXPECT_EQ(is_temp_file_name(c.name), c.temp) << c.name;
  }
}

TEST(KbPaths, NameAndPathRules) {
  auto del = [](const std::string& in) { return outcome([&] { return normalize_kb_delete_path(in); }); };
  struct Pair {
    std::string got;
    std::string want;
  };
  // Several rows pin an order of steps. "team/kb/.git" keeps its last slash because slashes are
  // trimmed before the suffix goes, and "\docs\" becomes "/docs/" because backslashes are
  // converted after the trimming. In slugs, a run of characters other than ASCII letters and
  // digits becomes one hyphen and the ends are trimmed, with "project" standing in when nothing is
  // left.
  const std::vector<Pair> table = {
      {slugify_name("Team Wiki 2"), "team-wiki-2"},
      {slugify_name("\u00dcn\u00efcode \u2013 Docs"), "n-code-docs"},
      {slugify_name("!!!"), "project"},
      {slugify_name(""), "project"},
      {slugify_name(" Hello, World! "), "hello-world"},
      {normalize_git_url(" Team/KB.git/ "), "team/kb"},
      {normalize_git_url("team/kb"), "team/kb"},
      {normalize_git_url("team/kb.git.git"), "team/kb"},
      {normalize_git_url("team/kb/.git"), "team/kb/"},
      {normalize_kb_folder_path(" /projects/app/ "), "projects/app"},
      {normalize_kb_folder_path("/"), "."},
      {normalize_kb_folder_path(""), "."},
      {normalize_kb_folder_path("\\docs\\"), "/docs/"},
      {del("  "), "error: Empty path"},
      {del("/etc/x.md"), "error: Invalid KB path: /etc/x.md"},
      {del("a/../b.md"), "error: Path traversal not allowed: a/../b.md"},
      {del("./"), "error: Path traversal not allowed: ./"},
      {del("."), "error: Path traversal not allowed: ."},
      {del("a//./b.md"), "a/b.md"},
      {del("a\\b.MD"), "error: Only markdown files can be deleted: a/b.MD"},
      {del("notes.markdown"), "notes.markdown"},
      {del(".md"), "error: Only markdown files can be deleted: .md"},
      {category_from_path("projects/app/overview.md"), "projects"},
      {category_from_path("README.md"), "README.md"},
      {category_from_path("/x.md"), ""},
      {normalize_note_type(" Incident "), "incidents"},
      {normalize_note_type("onboard"), "onboarding"},
      {normalize_note_type("Decision"), "decisions"},
      {normalize_note_type("retro"), "note"},
      {normalize_note_type(""), "note"},
      {shared_kb_display_name(" School "), "School Knowledge"},
      {shared_kb_display_name("personal"), "My Knowledge"},
      {shared_kb_display_name("it"), "Company Knowledge"},
      {shared_kb_display_name(""), "Company Knowledge"},
      {kb_pathspec(""), "."},
      {kb_pathspec("."), "."},
      {kb_pathspec("projects/alpha/"), "projects/alpha"},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The row number is the only hint to which helper failed, since the table holds finished
    // strings.
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].got, table[i].want);
  }
}

TEST(KbPaths, TeamNoteText) {
  std::string date = chrono_date_stamp();
  std::time_t now = std::time(nullptr);
  // The expected day is worked out in local time, so a stamp taken in UTC would differ near
  // midnight.
  std::tm local{};
  localtime_r(&now, &local);
  char want_date[16];
  std::strftime(want_date, sizeof want_date, "%Y-%m-%d", &local);
  EXPECT_EQ(date, want_date);
  // Double quotes turn into single ones inside the quoted front matter values, while the heading
  // keeps the title as typed. The body loses its outer blanks and ends with one line break.
  EXPECT_EQ(format_team_note_markdown("The \"big\" day", "decisions", "App \"X\"", "  body\nline 2 \n"),
            "---\ntitle: \"The 'big' day\"\ntype: decisions\nproject: \"App 'X'\"\nsource: quenza\n"
            "created: " + date + "\n---\n\n# The \"big\" day\n\nbody\nline 2\n");
  // A line break in the title cannot end the front matter.
  std::string text = format_team_note_markdown("a\nb", "note", "p", "c");
  EXPECT_NE(text.find("title: \"a b\"\n"), std::string::npos);
}

TEST(KbPaths, CopyAndCountMarkdown) {
  TempDir dir;
  fs::path src = dir / "src", out = dir / "out";
  // Each file holds its own relative path, so a later read shows which source a copy came from.
  for (const char* f : {"a.md", "sub/b.markdown", "c.MD", "node_modules/d.md", ".git/e.md", "x.txt"})
    write_file(src / f, f);
  write_file(dir / "private.md", "secret");
  // This link leads out of the source tree and must not carry the private text along; the next one
  // stays inside and is copied as content.
  fs::create_symlink(dir / "private.md", src / "leak.md");
  fs::create_symlink(src / "a.md", src / "inside.md");
  // The three are a.md, sub/b.markdown and inside.md. The upper-case extension, the two skipped
  // folders, the text file and the outward link do not count.
  EXPECT_EQ(count_md_files(src), 3u);
  EXPECT_EQ(copy_md_files(src, out), 3u);
  EXPECT_EQ(read_file(out / "sub" / "b.markdown"), "sub/b.markdown");
  EXPECT_EQ(read_file(out / "inside.md"), "a.md");
  EXPECT_FALSE(fs::exists(out / "leak.md"));
  EXPECT_FALSE(fs::exists(out / "c.MD"));
  EXPECT_FALSE(fs::exists(out / "node_modules"));
  // A missing source counts as nothing to copy, and the destination is not even created.
  EXPECT_EQ(copy_md_files(dir / "missing", dir / "out2"), 0u);
  EXPECT_FALSE(fs::exists(dir / "out2"));
  EXPECT_EQ(count_md_files(dir / "missing"), 0u);
  // A link standing at the destination is replaced, not written through.
  fs::path victim = dir / "victim.md";
  write_file(victim, "keep");
  fs::path out3 = dir / "out3";
  fs::create_directories(out3);
  fs::create_symlink(victim, out3 / "a.md");
  copy_md_files(src, out3);
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(out3 / "a.md"), "a.md");

  EXPECT_TRUE(folder_has_marker_docs(src));
  // An empty architecture.md is enough, so the name decides here and not the content.
  write_file(dir / "arch" / "architecture.md", "");
  EXPECT_TRUE(folder_has_marker_docs(dir / "arch"));
  write_file(dir / "upper" / "NOTES.MD", "x");
  EXPECT_FALSE(folder_has_marker_docs(dir / "upper"));
  EXPECT_FALSE(folder_has_marker_docs(dir / "missing"));
}

TEST(KbPaths, FolderInClone) {
  TempDir dir;
  const std::string refused =
      "error: Invalid knowledge folder: use a relative folder inside the knowledge repository";
  auto join = [&](const std::string& folder) {
    return outcome([&] { return kb_folder_in_clone(dir.path(), folder).string(); });
  };
  EXPECT_EQ(join("../outside"), refused);
  EXPECT_EQ(join("/etc"), refused);
  // One step down and two up ends above the clone, although the path starts with a harmless name.
  EXPECT_EQ(join("a/../../b"), refused);
  EXPECT_EQ(join("projects/app"), (dir.path() / "projects/app").string());
  EXPECT_EQ(join(""), dir.path().string());
  EXPECT_EQ(join("."), dir.path().string());
  TempDir other;
  // The name "out" looks like a plain inner folder, so only following the link reveals that it
  // leaves the clone.
  fs::create_symlink(other.path(), dir.path() / "out");
  EXPECT_EQ(join("out"), refused);
}

TEST(KbPaths, CloneFolderPerOrganisation) {
  CommandEnv env;
  fs::path root = env.home().app_data_dir() / "knowledge-repo";
  EXPECT_EQ(get_kb_repo_dir(env.app()), root);
  env.set_org(ActiveOrg{"team/eu 1", "smb", "", ""});
  // The slash and the blank both become underscores, which keeps an organisation's clone one level
  // below the root whatever its id contains.
  EXPECT_EQ(get_kb_repo_dir(env.app()), root / "team_eu_1");
}

TEST(KbRecords, JsonForms) {
  KbPublishResult publish{"projects/a", 2, true, false, "m"};
  EXPECT_EQ(dump_json(to_json(publish)),
            R"({"folder":"projects/a","filesCopied":2,"committed":true,"pushed":false,"message":"m"})");
  // Only the local path is set, so the other values in the expected text are the defaults, with
  // null for an address or time that is not there.
  KbSyncStatus status;
  status.local_path = "/x";
  EXPECT_EQ(dump_json(to_json(status)),
            R"({"repoUrl":null,"branch":"main","localPath":"/x","lastSyncedAt":null,"fileCount":0,"lastMessage":"Not synced yet","syncing":false,"backups":0})");
  KbReuseStatus reuse;
  EXPECT_EQ(dump_json(to_json(reuse)),
            R"({"configured":false,"folder":null,"fileCount":0,"hasDocs":false,"message":""})");
  KbDeleteResult deleted{1, {"a.md"}, false, false, "m"};
  EXPECT_EQ(dump_json(to_json(deleted)),
            R"({"deleted":1,"paths":["a.md"],"committed":false,"pushed":false,"message":"m"})");
  KbNotePublishResult note{"team-notes/note/x.md", ".", "note", false, false, "m"};
  EXPECT_EQ(dump_json(to_json(note)),
            R"({"relativePath":"team-notes/note/x.md","folder":".","noteType":"note","committed":false,"pushed":false,"message":"m"})");
  EXPECT_EQ(dump_json(kb_sync_progress_json("clone", "c")), R"({"step":"clone","message":"c"})");
}

}  // namespace
}  // namespace quenza::testing

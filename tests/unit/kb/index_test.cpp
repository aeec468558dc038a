/*
 * Runs the indexing, listing and reading of a clone's markdown files against a real database and
 * file system, along with the choice of a project's folder. The usual path is to put files in the
 * clone, by hand or by a sync, call index to bring kb_files in line with the disk, and compare its
 * return value and the rows. Listing depends on those rows, whereas reading goes to the disk, so a
 * file can be readable before it is indexed. Several tests switch the active organisation, which
 * changes the clone that the same commands work on.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "kb_env.hpp"
#include "support/link_flip.hpp"
#include "support/outcome.hpp"
#include "util/file.hpp"

namespace quenza::testing {
namespace {

// The result counts changes, not files: rows added, rewritten or dropped. A run over an unchanged
// clone therefore gives 0.
std::int64_t index(KbEnv& env) { return run_sync(index_kb_repo(env.app(), env.clone())); }

std::vector<std::string> listed(KbEnv& env, std::optional<std::string> prefix) {
  // Without a prefix the folderPrefix key is left out altogether instead of being sent as null or
  // empty text.
  Json files = env.ok("list_kb_files", prefix ? Json{{"folderPrefix", *prefix}} : Json::object());
  std::vector<std::string> out;
  for (const Json& f : files) out.push_back(f.at("relativePath").get<std::string>());
  return out;
}

TEST(KbIndex, IndexesMarkdownOfTheClone) {
  KbEnv env;
  EXPECT_EQ(index(env), 0);
  fs::path clone = env.clone();
  // Three of these seven are indexed. Guide.MD fails on its upper-case extension, and
  // node_modules, .git and build are skipped as folders. Each text, such as "words of README.md",
  // has three words, hence the 3 in the rows below.
  for (const char* f : {"README.md", "notes/a.markdown", "Guide.MD", "node_modules/x.md", ".git/y.md",
                        "build/z.md", "projects/alpha/x.md"})
    write_file(clone / f, std::string("words of ") + f);
  TempDir outside;
  write_file(outside / "secret.md", "secret");
  fs::create_symlink(outside / "secret.md", clone / "link.md");
  EXPECT_EQ(index(env), 3);
  // The category is the first part of the relative path, so a file at the top level has its own
  // name as category.
  EXPECT_EQ(env.column("SELECT relative_path || ':' || category || ':' || word_count FROM kb_files "
                       "ORDER BY relative_path"),
            (std::vector<std::string>{"README.md:README.md:3", "notes/a.markdown:notes:3",
                                      "projects/alpha/x.md:projects:3"}));
  // All rows of one run share a single timestamp.
  EXPECT_EQ(env.count("SELECT COUNT(DISTINCT updated_at) FROM kb_files"), 1);
  EXPECT_EQ(listed(env, std::nullopt),
            (std::vector<std::string>{"README.md", "notes/a.markdown", "projects/alpha/x.md"}));
  EXPECT_EQ(index(env), 0);
  // A changed file keeps its row id; the row is updated, not deleted and inserted anew.
  std::string id = env.column("SELECT id FROM kb_files WHERE relative_path = 'README.md'").front();
  write_file(clone / "README.md", "changed");
  EXPECT_EQ(index(env), 1);
  EXPECT_EQ(env.column("SELECT id FROM kb_files WHERE relative_path = 'README.md'").front(), id);
  fs::remove(clone / "notes/a.markdown");
  EXPECT_EQ(index(env), 1);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM kb_files"), 2);
}

// The rows go in batches of one transaction: a file whose row cannot be
// written fails the run and keeps the rows of the files before it, and the
// next run brings the rest. A gone file's row that cannot be dropped stays
// for the next run while the others go.
TEST(KbIndex, AFailingRowKeepsTheRowsBeforeIt) {
  KbEnv env;
  fs::path clone = env.clone();
  for (int i = 0; i < 1200; ++i) write_file(clone / "docs" / ("n" + std::to_string(i) + ".md"), "note " + std::to_string(i));
  std::vector<std::string> walked;
  // Directory order is not sorted, so the file to refuse is picked by its place in the walk. The
  // test relies on the index visiting files in this same order: exactly walked[0] to walked[699]
  // come before the refused one.
  for (const KbMarkdownFile& f : markdown_files_below(clone)) walked.push_back(quenza::path_text(f.relative));
  const std::string refused = walked[700];
  // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so the rows
  // already written in the current batch can still be committed.
  env.exec("CREATE TRIGGER refuse_one BEFORE INSERT ON kb_files WHEN NEW.relative_path = '" + refused +
           "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  try {
    index(env);
    ADD_FAILURE() << "the run went through";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
  }
  std::vector<std::string> kept(walked.begin(), walked.begin() + 700);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(env.column("SELECT relative_path FROM kb_files ORDER BY relative_path"), kept);

  env.exec("DROP TRIGGER refuse_one");
  // The 700 kept rows are unchanged and not counted, which leaves 1200 - 700 = 500.
  EXPECT_EQ(index(env), 500);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM kb_files"), 1200);

  for (int i = 0; i < 600; ++i) fs::remove(clone / "docs" / ("n" + std::to_string(i) + ".md"));
  env.exec("CREATE TRIGGER keep_one BEFORE DELETE ON kb_files WHEN OLD.relative_path = 'docs/n5.md' "
           "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // Unlike a refused insert, a refused delete does not make the run throw. Of 600 gone files 599
  // rows are dropped, and the table holds the 600 live ones plus docs/n5.md, 601 in all.
  EXPECT_EQ(index(env), 599);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM kb_files"), 601);
  env.exec("DROP TRIGGER keep_one");
  // The leftover row is found again with no change on disk, so each run compares the whole table
  // with the clone.
  EXPECT_EQ(index(env), 1);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM kb_files"), 600);
}

TEST(KbIndex, ListsByExactPrefixInsideTheActiveClone) {
  KbEnv env;
  fs::path clone = env.clone();
  // The names are near misses: projects/alphabet begins with the text projects/alpha, and myXapp
  // would match my_app if the underscore acted as a LIKE wildcard.
  for (const char* f : {"projects/alpha/x.md", "projects/alpha/sub/y.md", "projects/alphabet/z.md",
                        "projects/myXapp/a.md", "projects/my_app/b.md"})
    write_file(clone / f, "x");
  index(env);
  EXPECT_EQ(listed(env, "projects/alpha/"),
            (std::vector<std::string>{"projects/alpha/sub/y.md", "projects/alpha/x.md"}));
  EXPECT_EQ(listed(env, "projects/my_app"), (std::vector<std::string>{"projects/my_app/b.md"}));
  // A prefix may also be the full path of one file.
  EXPECT_EQ(listed(env, "projects/alpha/x.md"), (std::vector<std::string>{"projects/alpha/x.md"}));
  // A dot, or a slash with blanks around it, means the root of the clone and so lists all five
  // files.
  EXPECT_EQ(listed(env, ".").size(), 5u);
  EXPECT_EQ(listed(env, " / ").size(), 5u);
  // Another organisation's clone: the rows of the first are not shown.
  env.set_org(ActiveOrg{"org2", "smb", "", ""});
  EXPECT_TRUE(listed(env, std::nullopt).empty());
}

TEST(KbIndex, EachOrganisationSeesItsOwnFiles) {
  KbEnv env;
  const ActiveOrg a{"org-a", "smb", "", "admin"}, b{"org-b", "smb", "", "admin"};
  std::map<std::string, std::string> remotes = {
      {"", env.make_remote("root", {{"root.md", "root"}})},
      {"org-a", env.make_remote("a", {{"keep.md", "a's"}, {"notes/x.md", "x"}})},
      {"org-b", env.make_remote("b", {{"b.md", "b's"}})},
  };
  // Organisation and address change together, because each organisation has its own remote;
  // switching only one would sync the wrong repository into a clone.
  auto use = [&](const std::string& org) {
    env.set_org(org.empty() ? std::nullopt : std::optional<ActiveOrg>(org == "org-a" ? a : b));
    env.set_setting("knowledge_repo_url", remotes.at(org));
  };
  // The folder without an organisation is a clone too, and holds the others.
  for (const std::string org : {"", "org-a", "org-b", ""}) {
    use(org);
    env.ok("sync_knowledge_repo", Json::object());
  }
  fs::path root = env.clone();
  EXPECT_EQ(run_sync(index_kb_repo(env.app(), root)), 0);
  // The tree below root holds four markdown files, but the three in the nested clones belong to
  // the organisations, so only root.md counts.
  EXPECT_EQ(count_md_files(root), 1u);
  // Rows the shared table still holds for the organisations' clones, and one
  // that an index of the parent folder took from inside a clone.
  for (const auto& [relative, file] : std::vector<std::pair<std::string, fs::path>>{
           {"keep.md", root / "org-a" / "keep.md"},
           {"notes/x.md", root / "org-a" / "notes/x.md"},
           {"b.md", root / "org-b" / "b.md"},
           {"org-a/keep.md", root / "org-a" / "keep.md"}}) {
    // The relative path doubles as the row id, since ?1 is bound to both columns.
    auto st = env.db().prepare(
        "INSERT INTO kb_files (id, relative_path, filepath, category, word_count, content_hash, "
        "updated_at) VALUES (?1, ?1, ?2, 'c', 1, 'h', '2000-01-01T00:00:00Z')");
    st.bind_all(relative, file.string());
    st.run();
  }
  struct Case {
    std::string org;
    std::vector<std::string> files;
  };
  for (const Case& c : std::vector<Case>{{"", {"root.md"}},
                                         {"org-a", {"keep.md", "notes/x.md"}},
                                         {"org-b", {"b.md"}}}) {
    SCOPED_TRACE("org " + c.org);
    use(c.org);
    std::vector<std::string> files = listed(env, std::nullopt);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);
    // The status count must be limited to the active clone as the listing is, although the table
    // holds rows of all three.
    EXPECT_EQ(env.ok("get_kb_sync_status", Json::object()).at("fileCount"), c.files.size());
    EXPECT_EQ(env.ok("read_kb_file", {{"relativePath", c.files.front()}}),
              c.org.empty() ? "root" : c.org == "org-a" ? "a's" : "b's");
  }
  use("");
  // These paths lie inside the parent folder by their text and exist on disk, yet a nested clone
  // counts as outside.
  for (const std::string other : {"org-a/keep.md", "org-b/b.md"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(env.call("read_kb_file", {{"relativePath", other}}).error,
              "Path must stay inside the knowledge repository: " + other);
  }
  EXPECT_TRUE(listed(env, "org-a").empty());
  use("org-a");
  // The table has a row for b.md, but it belongs to org-b. The path is looked up in org-a's clone,
  // where there is no such file.
  EXPECT_EQ(env.call("read_kb_file", {{"relativePath", "b.md"}}).error,
            "No such file or directory (os error 2)");
  // A project folder of the parent that is an organisation's clone is refused.
  EXPECT_ANY_THROW(kb_folder_in_clone(root, "org-b"));
  // An ordinary name is accepted even though the root's remote has no notes folder: only the path
  // is worked out here.
  EXPECT_EQ(kb_folder_in_clone(root, "notes"), root / "notes");
}

TEST(KbIndex, ReadsFilesInsideTheClone) {
  KbEnv env;
  fs::path clone = env.clone();
  write_file(clone / "projects/a.md", "indexed");
  index(env);
  // Written after the index run, so it has no row; reading must still find it on disk.
  write_file(clone / "team-notes/a.md", "unindexed");
  TempDir outside;
  write_file(outside / "secret.md", "secret");
  fs::create_symlink(outside / "secret.md", clone / "link.md");
  EXPECT_EQ(env.ok("read_kb_file", {{"relativePath", "projects/a.md"}}), "indexed");
  EXPECT_EQ(env.ok("read_kb_file", {{"relativePath", "team-notes/a.md"}}), "unindexed");
  // Three ways out: climbing with "..", an absolute path, and a link whose own path looks
  // harmless.
  for (const std::string& bad : {std::string("../secret.md"), (outside / "secret.md").string(),
                                 std::string("link.md")}) {
    SCOPED_TRACE(bad);
    CallOutcome r = env.call("read_kb_file", {{"relativePath", bad}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Path must stay inside the knowledge repository: " + bad);
  }
  // A missing file inside the clone gives the system's error, not the refusal used for paths that
  // lead out.
  CallOutcome missing = env.call("read_kb_file", {{"relativePath", "none.md"}});
  EXPECT_EQ(missing.error, "No such file or directory (os error 2)");
}

// A file of the clone flips, by rename, between a plain file and a link to a
// file outside while the clone is indexed and read: whichever a read meets,
// the outside file's words are neither counted nor answered.
TEST(KbIndex, ALinkSwappedInDuringTheReadNeverLeadsOut) {
  KbEnv env;
  TempDir outside;
  // The text has exactly nine words and the plain one has a single word, so a word_count of 9 can
  // only come from the outside file.
  write_file(outside / "secret.md", "OUTSIDE SECRET TEXT OF NINE WORDS IN ALL HERE");
  fs::create_directories(env.clone() / "docs");
  LinkFlipper flipper({env.clone() / "docs" / "note.md"}, outside / "secret.md", "plain");
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    index(env);
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM kb_files WHERE word_count = 9"), 0);
    CallOutcome read = env.call("read_kb_file", {{"relativePath", "docs/note.md"}});
    // A read that meets the link may fail, so failure is allowed; only a successful answer is held
    // to the plain text.
    if (read.ok) {
      EXPECT_EQ(read.value, "plain");
    }
  }
  // At least one flip must have happened, or the loop would have tested nothing but a plain file.
  EXPECT_GT(flipper.rounds(), 0);
}

TEST(KbIndex, ReadRefusesANulAndTheGitFolder) {
  KbEnv env;
  fs::path clone = env.clone();
  write_file(clone / "docs/hello.md", "hello");
  write_file(clone / ".git/config", "[remote \"origin\"]\n\turl = https://token@example.com/team.git\n");
  write_file(clone / "vendor/.git/HEAD", "ref: refs/heads/main\n");
  index(env);
  // The length is given because a constructor from a plain C string would stop at the NUL: 13
  // characters of path, the NUL and the x make 15. Cut at the NUL, the path would name a file that
  // exists.
  const std::string nul_path("docs/hello.md\0x", 15);
  // The git folder is refused with a leading "./", in other letter case, deeper in the tree, and
  // with backslashes, which on Linux are ordinary characters of a file name.
  for (const std::string& bad : {nul_path, std::string(".git/config"), std::string("./.git/config"),
                                 std::string(".GIT/config"), std::string("vendor/.git/HEAD"),
                                 std::string("docs\\..\\.git\\config")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(env.call("read_kb_file", {{"relativePath", bad}}).error, "Path not allowed");
    // The function is also called directly, so the refusal does not depend on the command layer.
    EXPECT_EQ(outcome([&] { return run_sync(read_kb_file(env.app(), bad)); }), "error: Path not allowed");
  }
  EXPECT_EQ(env.ok("read_kb_file", {{"relativePath", "docs/hello.md"}}), "hello");
}

TEST(KbIndex, FreshSyncStatus) {
  KbEnv env;
  Json status = env.ok("get_kb_sync_status", Json::object());
  // The whole text is compared, which also fixes the order of the keys.
  EXPECT_EQ(dump_json(status), R"({"repoUrl":null,"branch":"main","localPath":")" + env.clone().string() +
                                   R"(","lastSyncedAt":null,"fileCount":0,"lastMessage":"Not synced yet","syncing":false,"backups":0})");
  // A branch setting is stored with its outer blanks, but one made only of blanks reads back as
  // not set.
  env.set_setting("knowledge_repo_branch", "  main  ");
  EXPECT_EQ(run_sync(load_setting(env.app(), "knowledge_repo_branch")), "  main  ");
  env.set_setting("knowledge_repo_branch", "   ");
  EXPECT_EQ(run_sync(load_setting(env.app(), "knowledge_repo_branch")), std::nullopt);
}

TEST(KbIndex, ProjectFolders) {
  KbEnv env;
  // An empty segment means no active organisation. want is the folder returned, and stored is the
  // metadata expected in the row afterwards, which shows whether the call wrote to it.
  struct Case {
    std::string name;
    std::optional<std::string> metadata;
    std::string segment;
    std::string want;
    std::string stored;
  };
  // In the first case " /docs\team/ " loses its blanks and outer slashes and turns the backslash
  // round, giving docs/team, yet the stored text stays as it was. A folder derived from the name
  // is written back: "Billing API (2024)" becomes projects/billing-api-2024. The school case
  // returns an empty folder and drops the empty key from the metadata.
  const std::vector<Case> cases = {
      {"Any", R"({"kbFolderPath":" /docs\\team/ "})", "", "docs/team", R"({"kbFolderPath":" /docs\\team/ "})"},
      {"Any", R"({"kbFolderPath":"/"})", "", ".", R"({"kbFolderPath":"/"})"},
      {"Any", R"({"kbFolderPath":"."})", "", ".", R"({"kbFolderPath":"."})"},
      {"Billing API (2024)", std::nullopt, "", "projects/billing-api-2024",
       R"({"kbFolderPath":"projects/billing-api-2024"})"},
      {"X", R"({"isCompanyKb": true})", "", "projects/x", R"({"isCompanyKb":true,"kbFolderPath":"projects/x"})"},
      {"School Knowledge", R"({"isCompanyKb":true,"kbFolderPath":""})", "school", "", R"({"isCompanyKb":true})"},
      {"Company Knowledge", R"({"isCompanyKb":true})", "it", ".", R"({"isCompanyKb":true,"kbFolderPath":"."})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.metadata.value_or("null"));
    std::string id = "p" + std::to_string(++n);
    env.add_named_project(id, c.name, c.metadata);
    if (c.segment.empty())
      env.set_org(std::nullopt);
    else
      env.set_org(ActiveOrg{"o", c.segment, "", ""});
    EXPECT_EQ(run_sync(ensure_project_kb_folder(env.app(), id)), c.want);
    EXPECT_EQ(env.metadata_of(id), c.stored);
  }
  env.set_org(std::nullopt);
  // An unknown project id does not throw; it gets the fallback folder.
  EXPECT_EQ(run_sync(ensure_project_kb_folder(env.app(), "missing")), "projects/project");

  env.set_org(ActiveOrg{"o", "smb", "", ""});
  // Adding a project through the command stores its folder at once, with no separate call to
  // ensure_project_kb_folder.
  Json added = env.ok("add_project", {{"project", {{"name", "New One"}, {"type", "docs"}}}});
  EXPECT_EQ(env.metadata_of(added.at("id").get<std::string>()), R"({"kbFolderPath":"projects/new-one"})");
}

}  // namespace
}  // namespace quenza::testing

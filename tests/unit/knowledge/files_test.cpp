/*
 * Drives the knowledge-file commands by name with JSON arguments, against a database and folders
 * made for each test. The first tests settle which memory folder a project uses. The rest follow
 * list_knowledge_files, which scans the project's folders, brings the records up to date and then
 * returns those the active member may see, and read_knowledge_file, which opens only recorded
 * paths. A file therefore has to be listed once before it can be read, and tests that alter
 * records by SQL do so between listings.
 */
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "knowledge/knowledge.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::KnowledgeEnv;
using testing::read_file;
using testing::run_sync;
using testing::write_file;

fs::path memory_dir(KnowledgeEnv& env, const std::string& id) {
  return run_sync(get_project_memory_dir(env.app(), id));
}

// Keeps the order of the listing, so comparisons check the sorting as well as the names.
std::vector<std::string> names(const Json& files) {
  std::vector<std::string> out;
  for (const Json& f : files) out.push_back(f.at("filename").get<std::string>());
  return out;
}

// ---- memory folder -------------------------------------------------------------

TEST(MemoryDir, ResolutionRules) {
  KnowledgeEnv env;
  testing::TempDir outside;
  std::string explicit_dir = (outside / "notes").string();
  // The third argument is the project's own memory folder; the white space around it has to be
  // trimmed before use.
  env.add_project("spaced", std::nullopt, "  " + explicit_dir + "  ");
  env.add_project("blank", std::nullopt, " \t ");
  env.add_project("tilde", std::nullopt, "~/notes");
  env.add_project("plain");

  EXPECT_EQ(memory_dir(env, "spaced"), fs::path(explicit_dir));
  EXPECT_TRUE(fs::is_directory(explicit_dir));
  // `~` is not expanded. The path stays relative, so the folder is created under the working
  // directory in a folder literally named `~`, which the test then removes by hand.
  EXPECT_EQ(memory_dir(env, "tilde"), fs::path("~/notes"));
  EXPECT_TRUE(fs::is_directory(fs::current_path() / "~/notes"));
  fs::remove_all(fs::current_path() / "~");

  // Neither set: the data directory's default, created on the first call.
  fs::path fallback = env.default_memory_dir("p1");
  // No project p1 was added in this test, so an id without a record also gets the default folder.
  EXPECT_FALSE(fs::exists(fallback));
  EXPECT_EQ(memory_dir(env, "p1"), fallback);
  EXPECT_TRUE(fs::is_directory(fallback));
  EXPECT_EQ(memory_dir(env, "p1"), fallback);
  // A memory folder of only white space counts as not set.
  EXPECT_EQ(memory_dir(env, "blank"), env.default_memory_dir("blank"));

  // The setting counts as unset both when it is NULL and when it holds only spaces.
  for (std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    SCOPED_TRACE(unset.value_or("NULL"));
    env.set_setting("default_memory_path", unset);
    EXPECT_EQ(memory_dir(env, "plain"), env.default_memory_dir("plain"));
  }
  std::string base = (outside / "mem").string();
  env.set_setting("default_memory_path", " " + base + "\n");
  // The setting names a base that projects share; the id in the path keeps their folders apart.
  EXPECT_EQ(memory_dir(env, "p1"), fs::path(base) / "p1" / ".memory");
  EXPECT_TRUE(fs::is_directory(fs::path(base) / "p1" / ".memory"));
  // The project's own folder still wins over the setting.
  EXPECT_EQ(memory_dir(env, "spaced"), fs::path(explicit_dir));
}

TEST(MemoryDir, WithoutDatabaseTheFallbackIsNotCreated) {
  testing::TempHome home;
  App app;
  // A folder where quenza.db should be: the pool cannot open.
  fs::create_directories(home.app_data_dir() / "quenza.db");
  // The path comes back without an error although nothing was created, so a caller cannot take a
  // returned path as proof that the folder exists.
  fs::path got = run_sync(get_project_memory_dir(app, "p1"));
  EXPECT_EQ(got, home.app_data_dir() / "projects" / "p1" / ".memory");
  EXPECT_FALSE(fs::exists(got));
}

TEST(MemoryDir, IdsThatAreNotOnePlainComponentAreRefused) {
  KnowledgeEnv env;
  // The id becomes a folder name, so anything that is not exactly one plain path component is
  // refused. The explicit length keeps the zero byte inside the last id.
  for (const std::string& id : std::vector<std::string>{"../x", "a/b", ".", "..", "", std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    auto outcome = env.call("list_knowledge_files", {{"projectId", id}});
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "Invalid project id");
  }
  // These are the places the ids would have reached: `projects/../x` is `x` in the data directory,
  // and `a/b` would have made `projects/a`. The refusal has to come before a folder is created.
  EXPECT_FALSE(fs::exists(env.home().app_data_dir() / "x"));
  EXPECT_FALSE(fs::exists(env.home().app_data_dir() / "projects" / "a"));
}

// ---- registration ----------------------------------------------------------------

TEST(KnowledgeFiles, RegistersTopLevelMarkdownOnce) {
  KnowledgeEnv env;
  env.add_project("p1");
  // A personal organisation supplies a user id to record on new files without limiting what the
  // listing shows.
  env.set_org(ActiveOrg{"org1", "personal", "u1", "member"});
  Json none = env.ok("list_knowledge_files", {{"projectId", "p1"}});
  EXPECT_EQ(none, Json::array());

  fs::path mem = env.default_memory_dir("p1");
  // U+3000 separates words like a space or a tab, which makes four words here.
  write_file(mem / "notes.md", "one two\u3000three\n\tfour");
  write_file(mem / "Notes.MD", "x");
  write_file(mem / "notes.markdown", "x");
  write_file(mem / ".md", "x");
  write_file(mem / "journal" / "day.md", "x");
  write_file(mem / "strategies" / "plan.md", "x");
  write_file(mem / "bad.md", "ok \xff\xfe words");
  fs::create_directory(mem / "folder.md");

  Json first = env.ok("list_knowledge_files", {{"projectId", "p1"}});
  // Names must end in exactly `.md` with something before it, and subfolders are not searched. A
  // file that is not valid UTF-8 is still registered, with a word count of 0.
  ASSERT_EQ(names(first), (std::vector<std::string>{"bad.md", "notes.md"}));
  const Json& notes = first[1];
  std::vector<std::string> keys;
  for (auto it = notes.begin(); it != notes.end(); ++it) keys.push_back(it.key());
  // The keys are compared in iteration order, so their order in the answer is fixed too, not just
  // their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectId", "filename", "filepath", "category",
                                            "wordCount", "updatedAt", "addedByUserId", "sourceName"}));
  EXPECT_EQ(notes["projectId"], "p1");
  EXPECT_EQ(notes["filepath"], (mem / "notes.md").string());
  EXPECT_EQ(notes["category"], nullptr);
  EXPECT_EQ(notes["wordCount"], 4);
  EXPECT_EQ(notes["addedByUserId"], "u1");
  // 36 characters is the length of a UUID written with hyphens.
  EXPECT_EQ(notes["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(first[0]["wordCount"], 0);

  write_file(mem / "notes.md", "just two");
  // A marker that no real time equals: if it is gone after the next listing, that listing wrote
  // the record. The id has to stay the same through such an update.
  env.exec("UPDATE knowledge_files SET updated_at = 'old'");
  Json second = env.ok("list_knowledge_files", {{"projectId", "p1"}});
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM knowledge_files"), 2);
  EXPECT_EQ(second[1]["wordCount"], 2);
  EXPECT_EQ(second[1]["id"], notes["id"]);
  EXPECT_NE(second[1]["updatedAt"], "old");

  // A vanished file keeps its record.
  fs::remove(mem / "notes.md");
  EXPECT_EQ(names(env.ok("list_knowledge_files", {{"projectId", "p1"}})),
            (std::vector<std::string>{"bad.md", "notes.md"}));
}

// A listing writes only what changed: nothing at all for an unchanged
// folder (the database's data version stays), the record of a rewritten
// file, and one record for a name in two scanned folders.
TEST(KnowledgeFiles, ListingWritesOnlyWhatChanged) {
  KnowledgeEnv env;
  testing::TempDir local;
  env.add_project("p1", local.path().string());
  fs::path mem = env.default_memory_dir("p1");
  write_file(mem / "a.md", "one two");
  write_file(mem / "b.md", "three");
  write_file(local / "README.md", "first copy");
  write_file(local / "docs" / "README.md", "the second copy here");
  auto list = [&] { return env.ok("list_knowledge_files", {{"projectId", "p1"}}); };
  // SQLite changes this number on a connection only when another connection commits, so it shows
  // the listing's writes as seen from outside.
  auto data_version = [&] { return env.count("PRAGMA data_version"); };
  list();
  env.exec("UPDATE knowledge_files SET updated_at = 'old'");

  // Read after the UPDATE above, so that this commit is not mistaken for a write by the listing.
  const std::int64_t before = data_version();
  Json same = list();
  EXPECT_EQ(data_version(), before) << "an unchanged folder writes nothing";
  for (const Json& f : same) EXPECT_EQ(f["updatedAt"], "old") << f["filename"];
  EXPECT_EQ(same[0]["wordCount"], 4) << "the last scanned README.md counts";

  // Rewritten with the same word count: its time moves, the others' stay.
  fs::remove(mem / "b.md");
  write_file(mem / "b.md", "four");
  Json after = list();
  EXPECT_NE(data_version(), before);
  ASSERT_EQ(names(after), (std::vector<std::string>{"README.md", "a.md", "b.md"}));
  EXPECT_EQ(after[0]["updatedAt"], "old");
  EXPECT_EQ(after[1]["updatedAt"], "old");
  EXPECT_NE(after[2]["updatedAt"], "old");
  EXPECT_EQ(after[2]["wordCount"], 1);

  // A record removed elsewhere is registered again.
  env.exec("DELETE FROM knowledge_files WHERE filename = 'a.md'");
  // The file itself has not changed since the last listing, so skipping unchanged files must also
  // depend on the record still being there.
  EXPECT_EQ(names(list()), (std::vector<std::string>{"README.md", "a.md", "b.md"}));
}

// A converted file names the file it came from, so the page can label it by
// that file's kind; the name comes from the converter's source line near the
// top, or a described photo's last line.
TEST(KnowledgeFiles, ConvertedFilesNameTheirSource) {
  KnowledgeEnv env;
  env.add_project("p1");
  fs::path mem = env.default_memory_dir("p1");
  write_file(mem / "report.md", "# Report\n\n> Imported from PDF: `Q3 report.pdf`\n\nbody\n");
  write_file(mem / "sheet.md", "# Sheet\n\n> Imported from spreadsheet: `costs.xlsx`\n\n| a |\n");
  // The 9000 leading characters put the source line far from the top, so it is found only by
  // looking at the end of the file. The name contains the same dot that separates the parts of the
  // line, so the backquotes have to mark where it ends.
  write_file(mem / "photo.md", std::string(9000, 'w') + "\n\n> Source: photo/screenshot `desk \u00b7 2.png` \u00b7 vision model `m`\n");
  // The line starts like a source line but has no name in backquotes, so the source stays null.
  write_file(mem / "plain.md", "# Notes\n\n> Imported from nowhere\n");
  std::map<std::string, Json> by_name;
  for (const Json& f : env.ok("list_knowledge_files", {{"projectId", "p1"}})) by_name[f["filename"].get<std::string>()] = f["sourceName"];
  EXPECT_EQ(by_name["report.md"], "Q3 report.pdf");
  EXPECT_EQ(by_name["sheet.md"], "costs.xlsx");
  EXPECT_EQ(by_name["photo.md"], "desk \u00b7 2.png");
  EXPECT_EQ(by_name["plain.md"], nullptr);
  // An unchanged file is not read again, and keeps its source.
  EXPECT_EQ(env.ok("list_knowledge_files", {{"projectId", "p1"}})[2]["sourceName"], "Q3 report.pdf");
}

TEST(KnowledgeFiles, LocalFolderAndItsDocs) {
  KnowledgeEnv env;
  testing::TempDir local;
  // The second argument is the project's local folder; it is trimmed like the memory folder.
  env.add_project("p1", "  " + local.path().string() + " ");
  write_file(local / "README.md", "first copy");
  write_file(local / "docs" / "README.md", "the second copy here");
  write_file(local / ".memory" / "extra.md", "x");
  write_file(local / "src" / "deep.md", "x");
  Json files = env.ok("list_knowledge_files", {{"projectId", "p1"}});
  // Besides the local folder itself, its `docs` and `.memory` subfolders are scanned, but `src` is
  // not.
  ASSERT_EQ(names(files), (std::vector<std::string>{"README.md", "extra.md"}));
  // Two files of one name share a record that draws on both: the path is that of the first one
  // scanned, while the word count, 4, is that of the last, in `docs`.
  EXPECT_EQ(files[0]["filepath"], (local / "README.md").string());
  EXPECT_EQ(files[0]["wordCount"], 4);
  EXPECT_EQ(files[0]["addedByUserId"], nullptr);
}

TEST(KnowledgeFiles, OverviewRepair) {
  KnowledgeEnv env;
  env.add_project("p1");
  fs::path mem = env.default_memory_dir("p1");
  fs::create_directories(mem);
  // Mentions a document name, even in quotes, but holds no JSON object, so the listing has to
  // leave the file exactly as it is.
  std::string mention = "See architecture.md and \"architecture.md\" only.";
  write_file(mem / "project-overview.md", mention);
  env.ok("list_knowledge_files", {{"projectId", "p1"}});
  EXPECT_EQ(read_file(mem / "project-overview.md"), mention);

  write_file(mem / "project-overview.md",
             "Here are the documents:\n{\"project-overview.md\": \"# Overview\", "
             "\"architecture.md\": \"# Arch\", \"api-summary.md\": \"# API\", "
             "\"a/b.md\": \"x\", \"..\": \"x\", \"count.md\": 3}\nThanks");
  // The listing finds the JSON object between the lines of prose and writes each entry to its own
  // file, replacing the overview with its own entry. Keys that are not plain file names, such as
  // `a/b.md` and `..`, and values that are not strings are passed over. The split comes before the
  // scan, so the new files are already in this same answer.
  Json files = env.ok("list_knowledge_files", {{"projectId", "p1"}});
  EXPECT_EQ(read_file(mem / "project-overview.md"), "# Overview");
  EXPECT_EQ(read_file(mem / "architecture.md"), "# Arch");
  EXPECT_EQ(read_file(mem / "api-summary.md"), "# API");
  EXPECT_FALSE(fs::exists(mem / "a"));
  EXPECT_FALSE(fs::exists(mem / "count.md"));
  EXPECT_EQ(names(files),
            (std::vector<std::string>{"api-summary.md", "architecture.md", "project-overview.md"}));
}

TEST(KnowledgeFiles, ViewRule) {
  KnowledgeEnv env;
  env.add_project("p1");
  // The rows cover odd stored values: a count of `+12` is read as 12, while `x1` and NULL are both
  // read as null. The owner `u1 ` with a trailing space is not the user u1, so that row stays
  // hidden from u1.
  env.exec(
      "INSERT INTO knowledge_files (id, project_id, filename, filepath, word_count, "
      "added_by_user_id) VALUES ('1', 'p1', 'a.md', '/a', 1, 'u1'), ('2', 'p1', 'b.md', '/b', "
      "'+12', 'u2'), ('3', 'p1', 'c.md', '/c', 'x1', NULL), ('4', 'p1', 'd.md', '/d', NULL, 'u1 ')");
  struct Case {
    const char* name;
    std::optional<ActiveOrg> org;
    std::vector<std::string> want;
  };
  std::vector<std::string> all = {"a.md", "b.md", "c.md", "d.md"};
  // Ordinary members of business and school organisations see only the files they added; a file
  // without an owner is hidden from them. Admins and teachers see everything, and their roles
  // match in either case. A member without a user id sees nothing, not even the files without an
  // owner.
  for (const Case& c : {
           Case{"business member", ActiveOrg{"o", "smb", "u1", "member"}, {"a.md"}},
           Case{"school student", ActiveOrg{"o", "school", "u2", "student"}, {"b.md"}},
           Case{"it admin", ActiveOrg{"o", "it", "u1", "ADMIN"}, all},
           Case{"teacher", ActiveOrg{"o", "school", "u1", "Teacher"}, all},
           Case{"personal", ActiveOrg{"o", "personal", "u1", "member"}, all},
           Case{"no organisation", std::nullopt, all},
           Case{"no user id", ActiveOrg{"o", "smb", "", "member"}, {}},
       }) {
    SCOPED_TRACE(c.name);
    env.set_org(c.org);
    EXPECT_EQ(names(env.ok("list_knowledge_files", {{"projectId", "p1"}})), c.want);
  }
  env.set_org(std::nullopt);
  Json files = env.ok("list_knowledge_files", {{"projectId", "p1"}});
  EXPECT_EQ(files[1]["wordCount"], 12);
  EXPECT_EQ(files[2]["wordCount"], nullptr);
  EXPECT_EQ(files[3]["wordCount"], nullptr);

  // Without a user id nothing is shown, but new files are still registered.
  env.set_org(ActiveOrg{"o", "smb", " ", "member"});
  write_file(env.default_memory_dir("p1") / "new.md", "x");
  EXPECT_EQ(env.ok("list_knowledge_files", {{"projectId", "p1"}}), Json::array());
  // env.column writes a NULL as `<null>`, so the blank user id was stored as no owner and not as a
  // space.
  EXPECT_EQ(env.column("SELECT added_by_user_id FROM knowledge_files WHERE filename = 'new.md'"),
            (std::vector<std::string>{"<null>"}));
}

TEST(KnowledgeFiles, ByteOrder) {
  KnowledgeEnv env;
  env.add_project("p1");
  write_file(env.default_memory_dir("p1") / "a.md", "x");
  write_file(env.default_memory_dir("p1") / "B.md", "x");
  // Names sort by byte value, so the capital `B` comes before `a`.
  EXPECT_EQ(names(env.ok("list_knowledge_files", {{"projectId", "p1"}})),
            (std::vector<std::string>{"B.md", "a.md"}));
}

TEST(KnowledgeFiles, ConcurrentListingsLeaveOneRecord) {
  KnowledgeEnv env;
  env.add_project("p1");
  write_file(env.default_memory_dir("p1") / "new.md", "fresh");
  std::vector<std::future<CallOutcome>> calls;
  for (int i = 0; i < 20; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return env.call("list_knowledge_files", {{"projectId", "p1"}});
    }));
  // get() waits for each call, so the count below is taken after all twenty listings have ended.
  for (auto& c : calls) EXPECT_TRUE(c.get().ok);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM knowledge_files WHERE filename = 'new.md'"), 1);
}

TEST(KnowledgeFiles, ReadOnlyRegisteredRegularFiles) {
  KnowledgeEnv env;
  env.add_project("p1");
  fs::path mem = env.default_memory_dir("p1");
  write_file(mem / "notes.md", "# Notes\nbody");
  write_file(mem / "bad.md", "\xff\xfe");
  write_file(mem / "pipe.md", "soon a pipe");
  // Registers all three files while they are still regular ones, so the refusals below do not come
  // from a missing record, except for the file outside.
  env.ok("list_knowledge_files", {{"projectId", "p1"}});

  EXPECT_EQ(env.ok("read_knowledge_file", {{"filepath", (mem / "notes.md").string()}}),
            "# Notes\nbody");
  testing::TempDir outside;
  write_file(outside / "secret.md", "secret");
  fs::remove(mem / "pipe.md");
  // The path is on record but now names a pipe. It has to be refused by its type before opening,
  // because opening a pipe for reading normally waits until something opens it for writing.
  ASSERT_EQ(::mkfifo((mem / "pipe.md").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string why;
  };
  // An unregistered path and a registered one that is no longer a regular file get the same
  // answer. bad.md passes both tests and fails only when its content is decoded.
  for (const Case& c : {
           Case{(mem / "bad.md").string(), "stream did not contain valid UTF-8"},
           Case{(outside / "secret.md").string(), "not a knowledge file"},
           Case{(mem / "pipe.md").string(), "not a knowledge file"},
       }) {
    SCOPED_TRACE(c.path);
    auto outcome = env.call("read_knowledge_file", {{"filepath", c.path}});
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "Failed to read " + c.path + ": " + c.why);
  }
  // The record outlives the file, so the path passes the registration test and the answer is the
  // system's own error.
  fs::remove(mem / "notes.md");
  EXPECT_EQ(env.call("read_knowledge_file", {{"filepath", (mem / "notes.md").string()}}).error,
            "Failed to read " + (mem / "notes.md").string() +
                ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quenza

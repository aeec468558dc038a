/*
 * Imports documents into a project's memory folder and checks what lands there, partly through the
 * commands and partly through the functions beneath them. A test writes its sources under m_src,
 * imports them, then compares the ImportStats or the command's reply with the folder's files, the
 * database rows and the emitted events. SetUp has to install the hooks and the emitter before an
 * import runs, since they fill m_reindexed, m_ingested and m_events. Those three lists are filled
 * under m_mutex because one test runs two imports on separate threads. Tests of uploads and of
 * images also change environment variables and put them back.
 */
#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "knowledge/hooks.hpp"
#include "knowledge/knowledge.hpp"
#include "retrieval/rag.hpp"
#include "fakes/fake_http.hpp"
#include "net/endpoints.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "support/test_paths.hpp"
#include "util/test_seams.hpp"

#include <fmt/format.h>
#include <stdlib.h>

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::KnowledgeEnv;
using testing::read_file;
using testing::run_sync;
using testing::TempDir;
using testing::write_file;

const fs::path kKnowledgeFixtures = fs::path(QUENZA_SOURCE_DIR) / "tests" / "fixtures" / "knowledge";

// Names that start with a dot are left out unless they end in .md, so a hidden temporary file does
// not disturb a comparison but a hidden Markdown file still shows. The order is by byte value,
// which puts upper case first: Notes.MD, Q3.md, a.md.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().front() != '.' || e.path().extension() == ".md")
      out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Records the calls of the retrieval and context-intelligence seams and the
// emitted events.
class ImportTest : public ::testing::Test {
 protected:
  // The real record_recent_imports is installed, so the recent list is tested as it works, while
  // the reindex and ingest hooks only record their calls and return fixed answers.
  void SetUp() override {
    m_env.add_project("p1");
    auto& hooks = m_env.app().hooks<KnowledgeHooks>();
    hooks.record_recent_imports.install(record_recent_imports);
    hooks.reindex_project.install([this](App&, std::string id) -> Task<Json> {
      std::lock_guard lock(m_mutex);
      m_reindexed.push_back(id);
      co_return Json::object();
    });
    // The name is recorded before the hook can throw, so a failing call still shows in m_ingested.
    // Only report.md gets a context name, which lets one import cover both a filled and a null
    // contextName.
    hooks.ingest_memory_file.install([this](App&, std::string, std::string name) -> Task<IngestNotice> {
      {
        std::lock_guard lock(m_mutex);
        m_ingested.push_back(name);
      }
      if (m_fail_ingest) throw Error("Sign in to use Context Intelligence");
      IngestNotice o{"attached", "Linked to Q3", 0.75, "Title of " + name, std::nullopt};
      if (name == "report.md") o.context_name = "Quarterly";
      co_return o;
    });
    m_env.app().set_emitter([this](const std::string& event, const Json& payload) {
      std::lock_guard lock(m_mutex);
      m_events.emplace_back(event, payload);
    });
    // Tests read this state back through app().state, so it has to be registered before the first
    // import.
    m_env.app().manage(std::make_shared<RecentImportsState>());
  }
  fs::path memory() { return m_env.default_memory_dir("p1"); }
  // Returns copies made under the lock, in the order of emission, so a test can inspect them
  // without holding the mutex.
  std::vector<Json> events_named(const std::string& name) {
    std::lock_guard lock(m_mutex);
    std::vector<Json> out;
    for (const auto& [event, payload] : m_events)
      if (event == name) out.push_back(payload);
    return out;
  }
  // Calls the import function directly instead of the command, which gives the test the
  // ImportStats that the command does not return.
  ImportStats ingest(std::vector<std::string> paths, OnDuplicate policy = OnDuplicate::KeepBoth) {
    return run_sync(ingest_local_paths(m_env.app(), "p1", std::move(paths), policy));
  }
  // Overwrites an existing target, and creates the parent folders first because copy_file does
  // not.
  void copy_fixture(const std::string& fixture, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(kKnowledgeFixtures / fixture, to, fs::copy_options::overwrite_existing);
  }

  KnowledgeEnv m_env;
  TempDir m_src;
  std::mutex m_mutex;
  std::vector<std::string> m_reindexed;
  std::vector<std::string> m_ingested;
  std::vector<std::pair<std::string, Json>> m_events;
  bool m_fail_ingest = false;
};

// An empty source list is not an early exit: the project is still reindexed and the files already
// in memory are returned. No event goes out and the ingest hook is not called, since nothing was
// written.
TEST_F(ImportTest, EmptySourcesStillReindexAndList) {
  write_file(memory() / "kept.md", "kept");
  Json result = m_env.ok("import_knowledge_files", {{"projectId", "p1"}, {"sourcePaths", Json::array()}});
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["filename"], "kept.md");
  EXPECT_EQ(m_reindexed, std::vector<std::string>{"p1"});
  EXPECT_TRUE(m_events.empty());
  EXPECT_TRUE(m_ingested.empty());
}

TEST_F(ImportTest, FilesFoldersAndSkips) {
  write_file(m_src / "a.txt", "alpha text");
  write_file(m_src / "Notes.MD", "# Notes");
  copy_fixture("report.pdf", m_src / "Q3.PDF");
  write_file(m_src / "scan.HEIC", "heic");
  // Six paths go in and each outcome appears once: three are imported, and the missing file, the
  // HEIC file and the empty string are skipped without stopping the others.
  ImportStats stats = ingest({(m_src / "missing.md").string(), (m_src / "a.txt").string(),
                              (m_src / "Notes.MD").string(), (m_src / "Q3.PDF").string(),
                              (m_src / "scan.HEIC").string(), ""});
  EXPECT_EQ(stats.docs, 1u);
  EXPECT_EQ(stats.md, 1u);
  EXPECT_EQ(stats.pdf, 1u);
  EXPECT_EQ(stats.skipped, 3u);  // missing, HEIC (refused by screening), empty text
  // imported holds the source names and written holds the names in the memory folder. They differ
  // for a.txt, which becomes a.md, but a Markdown source keeps its name, upper-case extension
  // included.
  EXPECT_EQ(stats.imported, (std::vector<std::string>{"a.txt", "Notes.MD", "Q3.PDF"}));
  EXPECT_EQ(stats.written, (std::vector<std::string>{"a.md", "Notes.MD", "Q3.md"}));
  EXPECT_EQ(listing(memory()), (std::vector<std::string>{"Notes.MD", "Q3.md", "a.md"}));
  EXPECT_EQ(read_file(memory() / "Notes.MD"), "# Notes");
  EXPECT_NE(read_file(memory() / "Q3.md").find("> Imported from PDF: `Q3.PDF`"), std::string::npos);
}

// The walk goes four folders below the chosen one, passes over folders such as node_modules and
// .git at any level tried here, and does not follow links.
TEST_F(ImportTest, FolderWalkRules) {
  fs::path root = m_src / "chosen";
  write_file(root / "top.md", "top");
  write_file(root / "node_modules" / "dep.md", "x");
  write_file(root / "sub" / ".git" / "HEAD.md", "x");
  // The file lies four folders below root and is found; six.md, one folder further down, is not.
  write_file(root / "1" / "2" / "3" / "4" / "five.md", "five");
  write_file(root / "1" / "2" / "3" / "4" / "5" / "six.md", "six");
  write_file(m_src / "linked.md", "linked");
  fs::create_symlink(m_src / "linked.md", root / "link.md");
  fs::create_directory_symlink(root / "1", root / "dirlink");
  write_file(m_src / "build" / "b.md", "x");

  auto walked = walk_import_sources(root);
  std::vector<std::string> names;
  for (const auto& p : walked) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"five.md", "top.md"}));
  // The skipped names also apply to the folder the user chose, not just to those inside it.
  for (const char* skipped : {".git", "dist", "build", ".next", "target", ".memory", "__pycache__", "node_modules"}) {
    SCOPED_TRACE(skipped);
    write_file(m_src / skipped / "x.md", "x");
    EXPECT_TRUE(walk_import_sources(m_src / skipped).empty());
    // A path that ends in a slash has an empty filename(), so a check of the last component alone
    // would miss the skipped name.
    EXPECT_TRUE(walk_import_sources((m_src / skipped).string() + "/").empty());
  }
  // The walk of root yields top.md and five.md. link.md is passed over there but accepted when it
  // is named directly, which makes three.
  ImportStats stats = ingest({root.string(), (root / "link.md").string()});
  EXPECT_EQ(stats.md, 3u);
  EXPECT_EQ(listing(memory()), (std::vector<std::string>{"five.md", "link.md", "top.md"}));
}

TEST_F(ImportTest, KeepBothAndReplace) {
  copy_fixture("report.pdf", m_src / "report.pdf");
  copy_fixture("report.docx", m_src / "report.docx");
  write_file(memory() / "report.md", "# earlier");
  // report.md is taken, so the PDF goes to report-2.md and the Word file, next in order, to
  // report-3.md. The earlier file is not touched.
  ingest({(m_src / "report.pdf").string(), (m_src / "report.docx").string()});
  EXPECT_EQ(listing(memory()), (std::vector<std::string>{"report-2.md", "report-3.md", "report.md"}));
  EXPECT_EQ(read_file(memory() / "report.md"), "# earlier");

  ImportStats stats = ingest({(m_src / "report.pdf").string(), (m_src / "report.docx").string()},
                             OnDuplicate::Replace);
  // Both sources convert to report.md. The PDF replaces all three earlier files, then the Word
  // file replaces the PDF's result, so the last source wins although both count as imported.
  EXPECT_EQ(listing(memory()), std::vector<std::string>{"report.md"});
  EXPECT_NE(read_file(memory() / "report.md").find("> Imported from Word: `report.docx`"), std::string::npos);
  EXPECT_EQ(stats.imported, (std::vector<std::string>{"report.pdf", "report.docx"}));

  // A conversion that fails under Replace keeps the earlier copy.
  write_file(m_src / "broken" / "report.pdf", "%PDF-1.4 but nothing else");
  stats = ingest({(m_src / "broken" / "report.pdf").string()}, OnDuplicate::Replace);
  EXPECT_EQ(stats.skipped, 1u);
  ASSERT_EQ(stats.errors.size(), 1u);
  EXPECT_EQ(listing(memory()), std::vector<std::string>{"report.md"});
  EXPECT_NE(read_file(memory() / "report.md").find("report.docx"), std::string::npos);
}

// Here the source is also the earlier copy that Replace would remove. Deleting it as an old copy
// would lose the user's only file, so it has to come through with its content intact.
TEST_F(ImportTest, MarkdownSourceInsideTheMemoryFolderSurvivesReplace) {
  write_file(memory() / "self.md", "# mine");
  ImportStats stats = ingest({(memory() / "self.md").string()}, OnDuplicate::Replace);
  EXPECT_EQ(stats.md, 1u);
  EXPECT_EQ(read_file(memory() / "self.md"), "# mine");
  EXPECT_EQ(listing(memory()), std::vector<std::string>{"self.md"});
}

// Only the list of messages is cut at five; skipped still counts all seven files. The messages
// kept are the first ones, in import order.
TEST_F(ImportTest, ErrorsAreCappedAtFive) {
  std::vector<std::string> paths;
  for (int i = 0; i < 7; ++i) {
    fs::path p = m_src / ("empty" + std::to_string(i) + ".md");
    write_file(p, "");
    paths.push_back(p.string());
  }
  ImportStats stats = ingest(paths);
  EXPECT_EQ(stats.skipped, 7u);
  ASSERT_EQ(stats.errors.size(), 5u);
  EXPECT_EQ(stats.errors[0], paths[0] + ": Blocked: empty file.");
}

// The files of one import are converted side by side and stored in import
// order: a name shared by every file goes to each in turn, and the counts
// and errors are those of one file after another.
TEST_F(ImportTest, FilesConvertedSideBySideKeepTheirOrder) {
  // Twelve files go through four cases, three of each: a PDF, a text file, a Word file and an
  // empty CSV. The three refusals stay below the limit of five errors, so the whole error list can
  // be compared.
  std::vector<std::string> paths;
  std::vector<std::string> errors;
  std::vector<std::string> expected_marks;
  for (int i = 0; i < 12; ++i) {
    fs::path dir = m_src / ("d" + std::to_string(i));
    fs::path file;
    switch (i % 4) {
      case 0:
        copy_fixture("report.pdf", file = dir / "report.pdf");
        expected_marks.push_back("> Imported from PDF");
        break;
      case 1:
        write_file(file = dir / "report.txt", "plain text number " + std::to_string(i));
        expected_marks.push_back("plain text number " + std::to_string(i));
        break;
      case 2:
        copy_fixture("report.docx", file = dir / "report.docx");
        expected_marks.push_back("> Imported from Word");
        break;
      default:
        write_file(file = dir / "report.csv", "");
        errors.push_back(file.string() + ": Blocked: empty file.");
    }
    paths.push_back(file.string());
  }
  ImportStats stats = ingest(paths);
  EXPECT_EQ(stats.pdf, 3u);
  // Text and Word files share the docs counter: three of each make six.
  EXPECT_EQ(stats.docs, 6u);
  EXPECT_EQ(stats.skipped, 3u);
  EXPECT_EQ(stats.errors, errors);
  // Twelve files less three refused leave nine names, report.md and report-2.md to report-9.md. A
  // refused file uses up no number, so expected_marks[i] belongs to written[i].
  std::vector<std::string> written = {"report.md"};
  for (int n = 2; n <= 9; ++n) written.push_back("report-" + std::to_string(n) + ".md");
  EXPECT_EQ(stats.written, written);
  ASSERT_EQ(expected_marks.size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(written[i]);
    EXPECT_NE(read_file(memory() / written[i]).find(expected_marks[i]), std::string::npos);
  }
}

TEST_F(ImportTest, UploadsAreImportedUnderTheUserNamesAndRemovedAfterwards) {
  TempDir runtime;
  const char* old = getenv("XDG_RUNTIME_DIR");
  // The value is copied into a string at once, because the pointer from getenv may no longer be
  // valid after setenv changes the variable.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  // The content arrives as base64 and the second argument is the user's own file name, which is
  // the one the import has to show and to name the result after.
  fs::path checklist = save_temp_upload(base64::encode("# Steps\n\n1. Tag the release\n"), "Release Checklist.md");
  fs::path guide = save_temp_upload(base64::encode(read_file(kKnowledgeFixtures / "report.docx")), "field guide.docx");
  write_file(m_src / "empty.pdf", "");
  // The extension claims a Word file but the bytes do not start like a ZIP package, so screening
  // refuses it before any conversion.
  write_file(m_src / "random.docx", std::string("\x13\x37random bytes", 14));
  Json result = m_env.ok("import_knowledge_files",
                         {{"projectId", "p1"},
                          {"sourcePaths",
                           {checklist.string(), guide.string(), (m_src / "empty.pdf").string(),
                            (m_src / "random.docx").string(), (m_src / "missing.md").string()}}});
  if (saved)
    setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");

  std::vector<std::string> names;
  for (const Json& f : result) names.push_back(f["filename"].get<std::string>());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Release Checklist.md", "field guide.md"}));
  EXPECT_EQ(read_file(memory() / "Release Checklist.md"), "# Steps\n\n1. Tag the release\n");
  std::string converted = read_file(memory() / "field guide.md");
  EXPECT_TRUE(converted.starts_with("# field guide\n")) << converted.substr(0, 80);
  EXPECT_NE(converted.find("> Imported from Word: `field guide.docx`"), std::string::npos);
  auto& recent = m_env.app().state<RecentImportsState>().by_project["p1"];
  // Only the two successful files are recorded, the latest import first, and under their source
  // names rather than the names written to memory.
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].name, "field guide.docx");
  EXPECT_EQ(recent[1].name, "Release Checklist.md");

  // The uploads are gone, each with its folder; the user's own files stay.
  EXPECT_FALSE(fs::exists(checklist.parent_path()));
  EXPECT_FALSE(fs::exists(guide.parent_path()));
  EXPECT_TRUE(fs::exists(m_src / "random.docx"));

  std::vector<std::string> progress;
  for (const Json& p : events_named("knowledge-import-progress"))
    progress.push_back(fmt::format("{}/{} {} {}", p["current"].get<int>(), p["total"].get<int>(),
                                   p["name"].get<std::string>(), p["projectId"].get<std::string>()));
  // The total is four although five paths were given: missing.md is refused before progress
  // starts. Files refused by screening still take their step in the count.
  EXPECT_EQ(progress, (std::vector<std::string>{"1/4 Release Checklist.md p1", "2/4 field guide.docx p1",
                                                "3/4 empty.pdf p1", "4/4 random.docx p1"}));
  auto done = events_named("knowledge-import-done");
  ASSERT_EQ(done.size(), 1u);
  // Comparing the dumped text also fixes the order of the keys and of the refusals, where
  // missing.md comes first although it was passed last. Its line uses the raw-string delimiter j
  // because the text contains a parenthesis followed by a quote, which would end a plain raw
  // string.
  EXPECT_EQ(dump_json(done[0]),
            R"({"projectId":"p1","imported":["Release Checklist.md","field guide.docx"],"refused":[)"
            R"j({"name":"missing.md","reason":"Cannot read file: No such file or directory (os error 2)"},)j"
            R"({"name":"empty.pdf","reason":"Blocked: empty file."},)"
            R"({"name":"random.docx","reason":"Blocked: .docx must be a ZIP/Office package (magic-byte mismatch)."}]})");
}

TEST_F(ImportTest, ARefusedUploadIsNamedByItsOwnNameOnly) {
  TempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  // Passes the ZIP screening, then fails to open as a workbook: the
  // spreadsheet reader names the file's path in its error.
  fs::path budget = save_temp_upload(base64::encode(std::string("PK\x03\x04" "broken workbook", 19)), "Budget-2026.xlsx");
  unsetenv("XDG_RUNTIME_DIR");
  m_env.ok("import_knowledge_files", {{"projectId", "p1"}, {"sourcePaths", {budget.string()}}});

  auto done = events_named("knowledge-import-done");
  ASSERT_EQ(done.size(), 1u);
  ASSERT_EQ(done[0]["refused"].size(), 1u);
  const Json& refused = done[0]["refused"][0];
  EXPECT_EQ(refused["name"].get<std::string>(), "Budget-2026.xlsx");
  std::string reason = refused["reason"].get<std::string>();
  // The reason may name the file as the user knows it, but neither the upload directory nor the
  // folder made for this one upload may appear in it.
  EXPECT_NE(reason.find("Budget-2026.xlsx"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("quenza-uploads"), std::string::npos) << reason;
  EXPECT_EQ(reason.find(budget.parent_path().filename().string()), std::string::npos) << reason;
}

TEST_F(ImportTest, AFailedImportStillRemovesItsUploads) {
  TempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  fs::path note = save_temp_upload(base64::encode("# n"), "note.md");
  unsetenv("XDG_RUNTIME_DIR");
  // The project id is rejected, so no file is imported and no done event goes out. The upload
  // still has to be removed, because the command owns it however the call ends.
  CallOutcome out = m_env.call("import_knowledge_files", {{"projectId", "../p1"}, {"sourcePaths", {note.string()}}});
  EXPECT_EQ(out.error, "Invalid project id");
  EXPECT_FALSE(fs::exists(note.parent_path()));
  EXPECT_TRUE(events_named("knowledge-import-done").empty());
}

// Surrounding white space and letter case are ignored, but the word has to match as a whole:
// "replace-all" does not count. Anything unknown, empty or absent falls back to KeepBoth, the
// choice that deletes nothing.
TEST(OnDuplicate, Parse) {
  struct Case {
    std::optional<std::string> in;
    OnDuplicate want;
  };
  for (const Case& c : {Case{"replace", OnDuplicate::Replace}, Case{" REPLACE ", OnDuplicate::Replace},
                        Case{"\tReplace\n", OnDuplicate::Replace}, Case{"overwrite", OnDuplicate::KeepBoth},
                        Case{"", OnDuplicate::KeepBoth}, Case{"replace-all", OnDuplicate::KeepBoth},
                        Case{std::nullopt, OnDuplicate::KeepBoth}}) {
    SCOPED_TRACE(c.in.value_or("<absent>"));
    EXPECT_EQ(parse_on_duplicate(c.in), c.want);
  }
}

TEST_F(ImportTest, ContextIntelligenceGetsWrittenNames) {
  copy_fixture("report.pdf", m_src / "report.pdf");
  write_file(m_src / "plain.txt", "plain words");
  Json result = m_env.ok("import_knowledge_files",
                         {{"projectId", "p1"},
                          {"sourcePaths", {(m_src / "report.pdf").string(), (m_src / "plain.txt").string()}},
                          {"onDuplicate", " REPLACE "}});
  EXPECT_EQ(result.size(), 2u);
  // The hook receives the names written to memory, report.md and plain.md, not those of the
  // sources, and in import order.
  EXPECT_EQ(m_ingested, (std::vector<std::string>{"report.md", "plain.md"}));
  auto intel = events_named("context-intel-ingest");
  ASSERT_EQ(intel.size(), 1u);
  EXPECT_EQ(dump_json(intel[0]),
            R"([{"contextName":"Quarterly","decision":"attached","message":"Linked to Q3","score":0.75,"title":"Title of report.md"},)"
            R"({"contextName":null,"decision":"attached","message":"Linked to Q3","score":0.75,"title":"Title of plain.md"}])");
  auto& recent = m_env.app().state<RecentImportsState>().by_project["p1"];
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].name, "plain.txt");
  EXPECT_EQ(recent[1].name, "report.pdf");

  // A hook that throws must not fail the import: the command still succeeds, and only the
  // context-intel-ingest event is left out.
  m_fail_ingest = true;
  m_events.clear();
  Json again = m_env.ok("import_knowledge_files",
                        {{"projectId", "p1"}, {"sourcePaths", {(m_src / "plain.txt").string()}}});
  // Without onDuplicate the second import of plain.txt keeps both copies, so the two files become
  // three.
  EXPECT_EQ(again.size(), 3u);
  EXPECT_TRUE(events_named("context-intel-ingest").empty());
}

TEST_F(ImportTest, InvalidProjectIds) {
  for (const char* name : {"import_knowledge_files", "check_knowledge_duplicates"}) {
    // The ids cover a climb to the parent folder, a separator, the current folder and an empty id.
    // Both commands reject them even with no sources to work on.
    for (const std::string& id : std::vector<std::string>{"../x", "a/b", ".", ""}) {
      SCOPED_TRACE(std::string(name) + " " + id);
      EXPECT_EQ(m_env.call(name, {{"projectId", id}, {"sourcePaths", Json::array()}}).error,
                "Invalid project id");
    }
  }
  EXPECT_FALSE(fs::exists(m_env.home().app_data_dir() / "x"));
}

TEST_F(ImportTest, DuplicateMatching) {
  // The folder mixes files that must match report.pdf with near misses: a suffix that is not a
  // plain number, a file in a subfolder, a mention outside a source line and a .txt file.
  fs::create_directories(memory() / "journal");
  write_file(memory() / "report.md", "x");
  write_file(memory() / "Report-3.md", "x");
  write_file(memory() / "report-final.md", "x");
  write_file(memory() / "report-2a.md", "x");
  write_file(memory() / "journal" / "report.md", "x");
  write_file(memory() / "cited.md", "# Q\n\n> Imported from PDF: `report.pdf`\n\nbody\n");
  write_file(memory() / "photo.md", "desc\n\n> Source: photo/screenshot `report.pdf` \xC2\xB7 vision model `m`\n");
  write_file(memory() / "mention.md", "See `report.pdf` for details.");
  write_file(memory() / "report.txt", "x");
  write_file(memory() / "notes-2.md", "x");
  write_file(memory() / "notes-2-7.md", "x");
  write_file(memory() / "notes.md", "x");

  auto matched = [&](std::string stem, std::string name) {
    std::vector<std::string> out;
    for (const auto& p : find_matching_memory_files(memory(), stem, name)) out.push_back(p.filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // A match comes either from the name, ignoring case and allowing a numeric suffix, or from a
  // converter's source line that cites report.pdf. A match on journal/report.md would add a second
  // report.md to the list.
  EXPECT_EQ(matched("report", "report.pdf"),
            (std::vector<std::string>{"Report-3.md", "cited.md", "photo.md", "report.md"}));
  // The number at the end of this stem is part of the name, so notes.md does not match, while
  // notes-2-7.md does as a numbered copy of notes-2.
  EXPECT_EQ(matched("notes-2", "notes-2.pdf"), (std::vector<std::string>{"notes-2-7.md", "notes-2.md"}));

  write_file(m_src / "report.pdf", "x");
  write_file(m_src / "README", "x");
  write_file(m_src / "notes.rtf", "x");
  write_file(m_src / "sub" / "notes.md", "x");
  Json dups = m_env.ok("check_knowledge_duplicates",
                       {{"projectId", "p1"},
                        {"sourcePaths", {(m_src / "report.pdf").string(), (m_src / "README").string(),
                                         (m_src / "notes.rtf").string(), (m_src / "sub").string()}}});
  // notes.rtf gets no entry although notes.md exists, as its type is not one the import takes. The
  // folder sub is walked, and the entry carries the path of the file inside it.
  ASSERT_EQ(dups.size(), 2u);
  EXPECT_EQ(dups[0]["sourcePath"], (m_src / "report.pdf").string());
  EXPECT_EQ(dups[0]["sourceName"], "report.pdf");
  EXPECT_EQ(dups[0]["existingNames"].size(), 4u);
  EXPECT_EQ(dups[1]["sourcePath"], (m_src / "sub" / "notes.md").string());
  std::vector<std::string> keys;
  for (auto it = dups[1].begin(); it != dups[1].end(); ++it) keys.push_back(it.key());
  // The order of the keys in the reply is checked as well, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"sourcePath", "sourceName", "existingNames"}));
}

TEST_F(ImportTest, UniqueDest) {
  write_file(m_src / "README", "x");
  write_file(m_src / ".env", "x");
  // A taken name without an extension gets the number and .md added. A name like .env counts as
  // all stem, so its result is .env-2.md.
  EXPECT_EQ(unique_dest(m_src.path(), "README"), m_src / "README-2.md");
  EXPECT_EQ(unique_dest(m_src.path(), ".env"), m_src / ".env-2.md");
  EXPECT_EQ(unique_dest(m_src.path(), "free.md"), m_src / "free.md");
  write_file(m_src / "report.md", "x");
  // Every number from 2 to 199 is taken, so the next name gets a 36-character suffix instead of
  // 200. With "report-" (7) and ".md" (3) its length is 46.
  for (int n = 2; n <= 199; ++n) write_file(m_src / ("report-" + std::to_string(n) + ".md"), "x");
  std::string last = unique_dest(m_src.path(), "report.md").filename().string();
  EXPECT_EQ(last.size(), std::string("report-").size() + 36 + 3) << last;
  EXPECT_EQ(last.substr(0, 7), "report-");
}

TEST_F(ImportTest, ReplaceRemovesRowsByEscapedName) {
  write_file(memory() / "report.md", "# old");
  write_file(memory() / "my_report.md", "# old");
  // Listing the files is what puts their rows into knowledge_files, so it has to run before the
  // imports whose deletions are checked.
  m_env.ok("list_knowledge_files", {{"projectId", "p1"}});
  m_env.add_project("p2");
  m_env.exec("INSERT INTO knowledge_files (id, project_id, filename, filepath) VALUES ('o', 'p2', 'report.md', '/x')");
  std::string mem = memory().string();
  m_env.exec("INSERT INTO rag_chunks (id, project_id, source, source_path, content) VALUES "
             "('1', 'p1', 'memory', '" + mem + "/report.md', 'c'),"
             "('2', 'p1', 'memory', '/elsewhere/OLD-REPORT.MD', 'c'),"
             "('3', 'p1', 'memory', '/elsewhere/myXreport.md', 'c'),"
             "('4', 'p1', 'memory', '/elsewhere/notes.md', 'c'),"
             "('5', 'p2', 'memory', '/elsewhere/report.md', 'c'),"
             "('6', 'p1', 'memory', '/elsewhere/MY_REPORT.md', 'c')");
  // The underscore is no wildcard: myXreport.md keeps its rows.
  write_file(m_src / "my_report.txt", "new text");
  ingest({(m_src / "my_report.txt").string()}, OnDuplicate::Replace);
  // Only row 6 goes: MY_REPORT.md matches regardless of case. Rows 1 and 2 end in report.md but
  // not in my_report.md, and row 5 belongs to p2.
  EXPECT_EQ(m_env.column("SELECT id FROM rag_chunks ORDER BY id"),
            (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(m_env.column("SELECT filename FROM knowledge_files WHERE project_id = 'p1'"),
            std::vector<std::string>{"report.md"});
  // Every row ending with report.md in any case goes; the reindex restores
  // the other files' rows.
  write_file(m_src / "report.txt", "new text");
  ingest({(m_src / "report.txt").string()}, OnDuplicate::Replace);
  EXPECT_EQ(m_env.column("SELECT id FROM rag_chunks ORDER BY id"), (std::vector<std::string>{"4", "5"}));
  // The import removes the old rows but adds none for the file it writes, so p1 has no rows left
  // until the next listing.
  EXPECT_EQ(m_env.count("SELECT COUNT(*) FROM knowledge_files WHERE project_id = 'p1'"), 0);
  EXPECT_EQ(m_env.count("SELECT COUNT(*) FROM knowledge_files WHERE project_id = 'p2'"), 1);
}

// Both threads want the name report.md at the same time. Choosing a free name and taking it must
// not be split between them, or one import would overwrite the other's file.
TEST_F(ImportTest, ConcurrentImportsKeepBothFiles) {
  copy_fixture("report.pdf", m_src / "report.pdf");
  auto one = [&] {
    return m_env.call("import_knowledge_files",
                      {{"projectId", "p1"}, {"sourcePaths", {(m_src / "report.pdf").string()}}});
  };
  auto a = std::async(std::launch::async, one);
  auto b = std::async(std::launch::async, one);
  EXPECT_TRUE(a.get().ok);
  EXPECT_TRUE(b.get().ok);
  EXPECT_EQ(listing(memory()), (std::vector<std::string>{"report-2.md", "report.md"}));
}

TEST_F(ImportTest, ReadyToPublishAndCounting) {
  EXPECT_EQ(run_sync(ensure_memory_ready_to_publish(m_env.app(), "p1")), 0u);
  m_env.add_project("p2", m_src.path().string());
  write_file(m_src / "a.md", "a");
  write_file(m_src / "b.txt", "b");
  EXPECT_EQ(run_sync(ensure_memory_ready_to_publish(m_env.app(), "p2")), 2u);
  // A repeated call must return the same count and not add the same documents again.
  EXPECT_EQ(run_sync(ensure_memory_ready_to_publish(m_env.app(), "p2")), 2u);

  write_file(m_src / "t" / "1.MD", "x");
  write_file(m_src / "t" / "d1" / "2.markdown", "x");
  write_file(m_src / "t" / "d1" / "d2" / "3.md", "x");
  write_file(m_src / "t" / "d1" / "d2" / "d3" / "4.md", "x");
  write_file(m_src / "t" / "d1" / "x.txt", "x");
  fs::create_symlink(m_src / "a.md", m_src / "t" / "link.md");
  // The four are 1.MD, 2.markdown, 3.md and 4.md: letter case and the long extension are accepted
  // and subfolders are searched, while the text file and the link are left out.
  EXPECT_EQ(count_md_in_dir(m_src / "t"), 4u);
  // A folder that does not exist counts as empty and raises no error.
  EXPECT_EQ(count_md_in_dir(m_src / "missing"), 0u);
}

// Photos and screenshots go through the vision model (a loopback fake) and
// land as Markdown; a failing description writes nothing.
TEST_F(ImportTest, ImagesAreDescribed) {
  testing::FakeHttpServer vision;
  // The endpoints are read again once the variable is back (declared first,
  // so it runs after the environment is restored).
  struct ReloadEndpoints {
    ~ReloadEndpoints() { net::reload_endpoints_for_tests(); }
  } reload_afterwards;
  testing::ScopedEnv env;
  // The variable has to be set before the endpoints are reloaded, otherwise the request would go
  // to the real service instead of the fake server.
  env.set("QUENZA_GOOGLE_BASE_URL", vision.base_url());
  net::reload_endpoints_for_tests();
  // No local runner anywhere: the provider context only reads the keys.
  TempDir runner_root;
  testing::RunnerSearchEnv runners(runner_root.path(), runner_root / "no-runners");
  m_env.set_setting("google_api_key", "g-key");

  const std::string route = "/v1beta/models/gemini-2.0-flash:generateContent";
  vision.on("POST", route,
            {.body = R"({"candidates":[{"content":{"parts":[{"text":"Total 12 EUR"}]}}]})"});
  write_file(m_src / "receipt.png", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
  ImportStats stats = ingest({(m_src / "receipt.png").string()});
  EXPECT_EQ(stats.images, 1u);
  EXPECT_EQ(stats.imported, std::vector<std::string>{"receipt.png"});
  EXPECT_EQ(stats.written, std::vector<std::string>{"receipt.md"});
  EXPECT_EQ(read_file(memory() / "receipt.md"),
            "# receipt\n\nTotal 12 EUR\n\n> Source: photo/screenshot `receipt.png` · vision model "
            "`gemini-2.0-flash`\n");

  // Registering the same route again changes its reply, so the second image meets an error from
  // the model.
  vision.on("POST", route, {.status = 400, .body = R"({"error":{"message":"nope"}})"});
  write_file(m_src / "blurry.jpg", "\xFF\xD8\xFF\xE0pixels");
  stats = ingest({(m_src / "blurry.jpg").string()});
  EXPECT_EQ(stats.images, 0u);
  ASSERT_EQ(stats.errors.size(), 1u);
  EXPECT_TRUE(stats.errors[0].starts_with((m_src / "blurry.jpg").string() + ": No vision-capable API key worked"))
      << stats.errors[0];
  // The failed description leaves no blurry.md behind, and the result of the first import is still
  // there.
  EXPECT_EQ(listing(memory()), (std::vector<std::string>{"receipt.md"}));
}

}  // namespace
}  // namespace quenza

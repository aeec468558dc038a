/*
 * Checks the code index from its parts up to whole runs: scoring paths, collecting files, cutting
 * them into chunks, and storing a manifest of file hashes. The CodeIndex fixture then runs the
 * indexer on a temporary source folder registered as project p1. Each run compares the files with
 * the manifest, replaces rows only for what changed, and reports through progress events and one
 * log line. The tests read rows, events, log and manifest after a run to see what was redone and
 * what was left alone.
 */
#include <filesystem>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "retrieval/code_index.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::KnowledgeEnv;
using testing::read_file;
using testing::run_sync;
using testing::TempDir;
using testing::write_file;

// Stands in for the code map's test, which trims the line itself.
bool test_symbol_line(std::string_view line) {
  line = text::trim(line);
  return line.starts_with("fn ") || line.starts_with("class ");
}

// Joins index and heading of each draft, so one comparison covers the number of chunks, their
// order and their numbering. No drafts give an empty string.
std::string headings(const std::vector<ChunkDraft>& drafts) {
  std::string out;
  for (const ChunkDraft& d : drafts) out += std::to_string(d.chunk_index) + ":" + d.heading + "|";
  return out;
}

TEST(HotPathScore, Table) {
  // Points add up for each match, and every slash costs one, so deeper files rank lower. For
  // example "a/tests/app_test.py" gets 40 for app, loses 30 for /tests/ and 2 for its slashes,
  // leaving 8. Matching ignores case and a score may be negative.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"src/api/user_controller.rs", 40 + 40 + 15 - 2},  // controller, api, src/
      {"tests/app_test.py", 40 - 1},                     // app; "tests/" is not "/tests/"
      {"a/tests/app_test.py", 40 - 30 - 2},
      {"target/generated/x.rs", -50 - 2},
      {"web/package.json", 200 - 1},
      {"PACKAGE.JSON", 200},
      {"application.yml", 200 + 40},  // a key file whose name holds "app"
      {"lib/Main.java", 40 - 1},
  };
  for (const auto& [path, score] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(hot_path_score(path), score);
  }
}

TEST(CollectCodeFiles, NamesExtensionsAndOrder) {
  TempDir dir;
  // Extensions and key file names match in any case. Left out are notes.txt for its extension,
  // y.js for its folder, and ".js" because a leading dot makes it a name without an extension.
  for (const char* name : {"Dockerfile", "sub/DOCKERFILE", "main.RS", "notes.txt", "x.md", "node_modules/y.js",
                           ".js", "lib/app.ts"})
    write_file(dir / name, "x");
  // A name that is not valid UTF-8 is skipped and does not stop the walk.
  write_file(dir / "\xff.rs", "x");
  std::vector<std::string> found;
  for (const fs::path& p : collect_code_files(dir.path())) found.push_back(fs::relative(p, dir.path()).string());
  // Key files first (200, 199), then app (40-1), main (40), then x.md (0).
  EXPECT_EQ(found, (std::vector<std::string>{"Dockerfile", "sub/DOCKERFILE", "main.RS", "lib/app.ts", "x.md"}));
  // A missing folder gives an empty list, not an exception.
  EXPECT_TRUE(collect_code_files(dir / "missing").empty());
}

TEST(ChunkCodeFile, BlocksAtSymbolLines) {
  std::string text;
  for (int i = 1; i <= 40; ++i) text += (i == 13 ? "  fn handle(request) {" : "line " + std::to_string(i)) + "\n";
  auto drafts = chunk_code_file("src/a.rs", text, test_symbol_line);
  // A block without a symbol is named by its line range, one that starts at a symbol by that line,
  // trimmed.
  EXPECT_EQ(headings(drafts), "0:src/a.rs:L1-L12|1:src/a.rs :: fn handle(request) {|");
  EXPECT_EQ(drafts[0].content.substr(0, 7), "line 1\n");
  EXPECT_EQ(drafts[1].content.substr(0, 12), "fn handle(re");
  EXPECT_EQ(drafts[1].source, "code");
  // Each block knows its lines: a trimmed-away blank first line is not one.
  EXPECT_EQ(drafts[0].start_line, 1);
  EXPECT_EQ(drafts[0].end_line, 12);
  EXPECT_EQ(drafts[1].start_line, 13);
  EXPECT_EQ(drafts[1].end_line, 40);

  // 6 + 94 = 100 characters, of which the heading keeps the first 80.
  std::string long_symbol = "class " + std::string(94, 'x');
  auto cut = chunk_code_file("b.py", long_symbol + "\nbody", test_symbol_line);
  EXPECT_EQ(cut[0].heading, "b.py :: " + long_symbol.substr(0, 80));

  // With no symbol lines at all a short file is one block, and a file holding only whitespace
  // gives none.
  auto none = [](std::string_view) { return false; };
  EXPECT_EQ(headings(chunk_code_file("c.go", "a\nb", none)), "0:c.go:L1-L2|");
  EXPECT_EQ(headings(chunk_code_file("c.go", "", none)), "");
  EXPECT_EQ(headings(chunk_code_file("c.go", "  \n\t", none)), "");
}

TEST(CodeRagManifest, PrettyFormAndLenientRead) {
  TempDir dir;
  CodeRagManifest manifest{{{"src/a.rs", "abc"}, {"b.py", "12"}}};
  // The folder "mem" does not exist yet; saving has to create it.
  save_code_rag_manifest(dir / "mem", manifest);
  // Keys are sorted whatever order they were given in, and there is no newline at the end, so the
  // same content always gives the same bytes.
  EXPECT_EQ(read_file(dir / "mem" / "code-rag-manifest.json"),
            "{\n  \"files\": {\n    \"b.py\": \"12\",\n    \"src/a.rs\": \"abc\"\n  }\n}");
  EXPECT_EQ(load_code_rag_manifest(dir / "mem").files, manifest.files);
  save_code_rag_manifest(dir.path(), {});
  EXPECT_EQ(read_file(dir / "code-rag-manifest.json"), "{\n  \"files\": {}\n}");
  // Trailing text, a hash that is not a string, a missing or wrongly typed "files" and an empty
  // file all read as an empty manifest. One bad entry discards the whole of it.
  for (const char* bad : {R"({"files":{"a":"1"}} x)", R"({"files":{"a":1}})", R"({"other":{}})", "[]", "",
                          R"({"files":[]})"}) {
    SCOPED_TRACE(bad);
    write_file(dir / "code-rag-manifest.json", bad);
    EXPECT_TRUE(load_code_rag_manifest(dir.path()).files.empty());
  }
  // Surrounding whitespace and unknown keys are accepted.
  write_file(dir / "code-rag-manifest.json", R"( {"files":{"a":"1"},"extra":2} )");
  EXPECT_EQ(load_code_rag_manifest(dir.path()).files.size(), 1u);
  EXPECT_TRUE(load_code_rag_manifest(dir / "missing").files.empty());
}

// Each test has its own source folder and database, while the log stream is shared and therefore
// emptied in SetUp and before each run.
class CodeIndex : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto logger = log::get("quenza_lib::commands::rag");
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(s_log);
    sink->set_pattern("%l %v");
    logger->sinks().push_back(sink);
    // The run summary is logged at info level and would be dropped at a higher one.
    logger->set_level(spdlog::level::info);
  }
  void SetUp() override {
    s_log.str("");
    m_env.add_project("p1", m_src.path().string());
    m_env.app().set_emitter([this](const std::string& event, const Json& payload) {
      // The emitter may be called from a thread other than the test's, so access to m_events goes
      // through the mutex.
      std::lock_guard lock(m_mutex);
      EXPECT_EQ(event, "analysis-progress-p1");
      m_events.push_back(payload);
    });
  }
  // Clears events and log first, so afterwards both describe the latest run alone. The lock is
  // released before the indexer starts, because the emitter takes the same mutex and would
  // otherwise block. The result counts chunks, not files.
  std::int64_t run() {
    {
      std::lock_guard lock(m_mutex);
      m_events.clear();
    }
    s_log.str("");
    return run_sync(index_project_code_rag(m_env.app(), "p1"));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const Json& e : m_events) out.push_back(e.dump());
    return out;
  }
  // Id and update time are part of the text, so a row that was deleted and inserted again differs
  // even if its path is the same.
  std::vector<std::string> rows() {
    return m_env.column("SELECT source_path || '|' || id || '|' || updated_at FROM rag_chunks WHERE source = 'code' "
                        "ORDER BY source_path, chunk_index");
  }
  fs::path manifest_file() { return m_env.default_memory_dir("p1") / "code-rag-manifest.json"; }
  // Numbers start at 100 so that all names have the same width and sort in the order they were
  // written. Each file is one line long and gives one chunk.
  void write_sources(int n) {
    for (int i = 0; i < n; ++i) write_file(m_src / ("m" + std::to_string(100 + i) + ".rs"), "fn f" + std::to_string(i) + "() {}\n");
  }

  TempDir m_src;
  KnowledgeEnv m_env;
  std::mutex m_mutex;
  std::vector<Json> m_events;
  static inline std::ostringstream s_log;
};

TEST_F(CodeIndex, IncrementalRuns) {
  write_sources(3);
  EXPECT_EQ(run(), 3);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"step":"indexing","progress":1,"total":3,"message":"Incremental code index 1/3 changed (0 unchanged)…"})",
                          R"({"step":"indexing","progress":3,"total":3,"message":"Incremental code index 3/3 changed (0 unchanged)…"})"}));
  auto first = rows();

  // With nothing changed there is one closing event, no log line, and the rows keep their ids.
  EXPECT_EQ(run(), 3);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"step":"indexing","progress":1,"total":1,"message":"Code index up to date (3 files unchanged)."})"}));
  EXPECT_EQ(rows(), first);
  EXPECT_EQ(s_log.str(), "");

  write_file(m_src / "m101.rs", "fn changed() {}\n");
  EXPECT_EQ(run(), 3);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"step":"indexing","progress":1,"total":1,"message":"Incremental code index 1/1 changed (2 unchanged)…"})"}));
  auto edited = rows();
  // Only the edited file's row is replaced; its neighbours keep id and time.
  EXPECT_EQ(edited[0], first[0]);
  EXPECT_EQ(edited[2], first[2]);
  EXPECT_NE(edited[1], first[1]);
  EXPECT_EQ(s_log.str(), "info Incremental code RAG: 1 changed, 0 removed, 1 inserted chunk(s)\n");

  fs::remove(m_src / "m102.rs");
  EXPECT_EQ(run(), 2);
  // A run that only removes files has nothing to index and so sends no event, though it still
  // logs.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(s_log.str(), "info Incremental code RAG: 0 changed, 1 removed, 0 inserted chunk(s)\n");
  EXPECT_EQ(load_code_rag_manifest(m_env.default_memory_dir("p1")).files.size(), 2u);
}

TEST_F(CodeIndex, ManifestsCutBeforeTheDeclarationTestAreBlankedOnce) {
  write_sources(3);
  EXPECT_EQ(run(), 3);
  auto first = rows();
  fs::remove(m_src / "m102.rs");
  run_sync(recut_code_manifests_once(m_env.app()));
  // The hashes are blanked but the paths stay. Every file then counts as changed, and the next run
  // can still notice that m102.rs is gone, which the "1 removed" below confirms.
  for (const auto& [path, hash] : load_code_rag_manifest(m_env.default_memory_dir("p1")).files) {
    SCOPED_TRACE(path);
    EXPECT_EQ(hash, "");
  }
  EXPECT_EQ(run(), 2);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"step":"indexing","progress":1,"total":2,"message":"Incremental code index 1/2 changed (0 unchanged)…"})",
                          R"({"step":"indexing","progress":2,"total":2,"message":"Incremental code index 2/2 changed (0 unchanged)…"})"}));
  EXPECT_EQ(s_log.str(), "info Incremental code RAG: 2 changed, 1 removed, 2 inserted chunk(s)\n");
  EXPECT_NE(rows()[0], first[0]) << "cut again";

  std::string kept = read_file(manifest_file());
  // The manifest now holds real hashes again; a second call must not blank them.
  run_sync(recut_code_manifests_once(m_env.app()));
  EXPECT_EQ(read_file(manifest_file()), kept) << "only once per data directory";
}

// A downloaded repository may hold src/config.py -> ~/.aws/credentials: such
// a link is never read, while the files beside it and a link that stays in
// the project are indexed as before.
TEST_F(CodeIndex, LinksLeadingOutOfTheProjectAreNeverRead) {
  TempDir home;
  write_file(home / ".aws" / "credentials", "aws_secret_access_key = SECRET-OUTSIDE");
  write_file(m_src / "src" / "app.py", "def main():\n    return 1\n");
  fs::create_symlink(home / ".aws" / "credentials", m_src / "src" / "config.py");
  // The link sits in src, one level below the folder the relative path was computed from, hence
  // the extra "../".
  fs::create_symlink("../" + fs::relative(home / ".aws" / "credentials", m_src.path()).string(),
                     m_src / "src" / "settings.py");
  fs::create_directory_symlink(home / ".aws", m_src / "src" / "aws");
  // The target is relative to the link's own folder, so this one stays inside the project and is
  // indexed under its own name.
  fs::create_symlink("app.py", m_src / "src" / "alias.py");
  // Makes sure the link really resolves. A broken link would be skipped anyway and the test would
  // prove nothing.
  ASSERT_EQ(read_file(m_src / "src" / "settings.py"), "aws_secret_access_key = SECRET-OUTSIDE");
  run();
  EXPECT_EQ(m_env.column("SELECT DISTINCT source_path FROM rag_chunks WHERE source = 'code' ORDER BY 1"),
            (std::vector<std::string>{"src/alias.py", "src/app.py"}));
  EXPECT_EQ(m_env.count("SELECT COUNT(*) FROM rag_chunks WHERE content LIKE '%SECRET-OUTSIDE%'"), 0);
  auto manifest = load_code_rag_manifest(m_env.default_memory_dir("p1"));
  // Files that were refused must not enter the manifest either.
  EXPECT_EQ(manifest.files.size(), 2u);
}

TEST_F(CodeIndex, ProgressForTheFirstEveryTwentiethAndTheLast) {
  write_sources(45);
  EXPECT_EQ(run(), 45);
  std::vector<std::pair<int, int>> seen;
  {
    std::lock_guard lock(m_mutex);
    for (const Json& e : m_events) seen.emplace_back(e["progress"].get<int>(), e["total"].get<int>());
  }
  // Multiples of 20 plus both ends: 1, 20, 40, 45.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 45}, {20, 45}, {40, 45}, {45, 45}}));
}

TEST_F(CodeIndex, OnlyTheFirst300ByScore) {
  // 350 files; the 50 under a deeper folder score lower and fall out.
  for (int i = 0; i < 300; ++i) write_file(m_src / ("a" + std::to_string(i) + ".rs"), "x");
  for (int i = 0; i < 50; ++i) write_file(m_src / "deep" / ("b" + std::to_string(i) + ".rs"), "x");
  EXPECT_EQ(run(), 300);
  EXPECT_EQ(m_env.count("SELECT COUNT(*) FROM rag_chunks WHERE source_path LIKE 'deep/%'"), 0);
  // A file that falls out of the first 300 loses its rows.
  write_file(m_src / "src" / "api.rs", "x");
  EXPECT_EQ(run(), 300);
  EXPECT_EQ(m_env.count("SELECT COUNT(*) FROM rag_chunks WHERE source_path = 'src/api.rs'"), 1);
  // src/api.rs scores 40 + 15 - 1 = 54 and goes to the front. The other 300 tie at 0 and are
  // ordered by path as text, so "a99.rs" comes last and is the one pushed out.
  EXPECT_EQ(m_env.count("SELECT COUNT(*) FROM rag_chunks WHERE source_path = 'a99.rs'"), 0);
}

TEST_F(CodeIndex, OnlyTheFirst60000CharactersCount) {
  std::string big(70000, 'x');
  write_file(m_src / "big.rs", big);
  // Windows start every 1200 - 200 = 1000 characters, at 0, 1000 and so on up to 59000, which
  // makes 60.
  EXPECT_EQ(run(), 60);  // 60,000 characters in 1,200-character windows with 200 shared
  // The hash covers only the kept part, so the edit at 65000 below leaves the file unchanged for
  // the index.
  EXPECT_EQ(load_code_rag_manifest(m_env.default_memory_dir("p1")).files.at("big.rs"), content_hash(big.substr(0, 60000)));
  big[65000] = 'y';
  write_file(m_src / "big.rs", big);
  run();
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"step":"indexing","progress":1,"total":1,"message":"Code index up to date (1 files unchanged)."})"}));
  big[65000] = '\xff';  // invalid UTF-8 past the kept part still disqualifies the file
  write_file(m_src / "big.rs", big);
  EXPECT_EQ(run(), 0);
}

TEST_F(CodeIndex, BlankPathEmptiesRowsAndManifestAndAMissingFolderKeepsThem) {
  write_sources(2);
  EXPECT_EQ(run(), 2);
  // Moves the folder away while the project still points to it. The run returns 0 but deletes
  // nothing, unlike the blank path further down.
  fs::rename(m_src.path(), m_src.path().string() + "-moved");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(rows().size(), 2u) << "a folder that is gone keeps its rows";
  EXPECT_EQ(load_code_rag_manifest(m_env.default_memory_dir("p1")).files.size(), 2u);
  fs::rename(m_src.path().string() + "-moved", m_src.path());

  // A path of only spaces counts as no path.
  m_env.exec("UPDATE projects SET local_path = '  ' WHERE id = 'p1'");
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(read_file(manifest_file()), "{\n  \"files\": {}\n}");

  auto st = m_env.db().prepare("UPDATE projects SET local_path = ?1 WHERE id = 'p1'");
  st.bind_all(m_src.path().string());
  st.run();
  // The emptied manifest matches no file, so nothing is skipped as unchanged.
  EXPECT_EQ(run(), 2) << "every file is indexed again";
}

TEST_F(CodeIndex, DatabaseFailureLeavesTheManifest) {
  write_sources(1);
  EXPECT_EQ(run(), 1);
  std::string before = read_file(manifest_file());
  write_file(m_src / "m100.rs", "fn other() {}");
  // Makes every insert into the table fail, so the run breaks off while storing the changed file's
  // chunk.
  m_env.exec("CREATE TRIGGER no_insert BEFORE INSERT ON rag_chunks BEGIN SELECT RAISE(FAIL, 'blocked'); END");
  try {
    run();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "error returned from database: (code: 1811) blocked");
  }
  // The manifest may only be written once the rows are stored. Had it taken the new hash already,
  // the next run would see the file as unchanged and never store its chunk.
  EXPECT_EQ(read_file(manifest_file()), before);
  m_env.exec("DROP TRIGGER no_insert");
  EXPECT_EQ(run(), 1) << "the next run repairs";
}

}  // namespace
}  // namespace quenza

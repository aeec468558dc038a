/*
 * Asks the memory loader questions on a temporary project and compares the prompt text it returns,
 * often to the last newline. A test first lays out files, chunk rows, a company folder or a living
 * pack, then asks through context() and reads the block, the citations and the captured log. The
 * log sink is attached once for the suite and writes to one static stream, which SetUp empties so
 * that log checks see the current test alone. Whole files reach the prompt just when retrieval
 * finds nothing or fails, so the fallback tests first fill rag_chunks with a row that can't match,
 * or drop the table.
 */
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "chat/memory_context.hpp"
#include "fakes/fake_http.hpp"
#include "net/endpoints.hpp"
#include "retrieval/rag.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "util/log.hpp"
#include "util/test_seams.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::KnowledgeEnv;
using testing::RecordedRequest;
using testing::run_sync;
using testing::write_file;

// Not light: it names a deep dive.
const std::string kMemoryQuestion = "give me a deep dive into the release train";
// Light: when retrieval gives nothing for it, the loader stops there and leaves the memory files
// unread.
const std::string kLight = "who runs payroll?";

class MemoryContext : public ::testing::Test {
 protected:
  // The logger is found by name and outlives a single test. Adding the sink in SetUp would attach
  // one more for each test and repeat the captured lines.
  static void SetUpTestSuite() {
    auto logger = log::get("quenza_lib::commands::chat");
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(s_log);
    // Level and message with no timestamp, so that a log line can be compared as fixed text, as in
    // "info RAG empty ...".
    sink->set_pattern("%l %v");
    logger->sinks().push_back(sink);
    logger->set_level(spdlog::level::info);
  }
  void SetUp() override {
    s_log.str("");
    m_env.app().manage(std::make_shared<RecentImportsState>());
    m_env.add_project("p1");
  }
  fs::path memory() { return m_env.default_memory_dir("p1"); }
  // The folder is the organisation id of set_kb_folder with its dot turned into an underscore:
  // org.1 gives org_1. The two must change together.
  fs::path clone() { return m_env.home().app_data_dir() / "knowledge-repo" / "org_1"; }
  // Stores the folder exactly as given, blanks and ".." included, so that cleaning and refusing it
  // is left to the loader. The update replaces the whole metadata, so a test may call this again
  // with another folder.
  void set_kb_folder(const std::string& folder) {
    auto st = m_env.db().prepare("UPDATE projects SET metadata = ?1 WHERE id = 'p1'");
    st.bind_all(SortedJson{{"kbFolderPath", folder}}.dump());
    st.run();
    m_env.set_org(ActiveOrg{"org.1", "it", "u1", "owner"});
  }
  RagRetrieval context(const std::string& question) {
    return run_sync(load_memory_context(m_env.app(), "p1", question));
  }
  // Rows that never match the questions, so that retrieval comes back empty.
  void unrelated_chunks() {
    // A project without rows has its memory files indexed by the first question, as the next test
    // shows, and those could then match.
    m_env.exec("INSERT INTO rag_chunks (id, project_id, source, source_path, content) VALUES "
               "('u1', 'p1', 'code', 'zz.rs', 'qqq')");
  }
  void install_living(std::string text) {
    // Holds its own copy of the text, since the loader calls the hook after install_living has
    // returned.
    auto pack = [text](App&, std::string, std::size_t limit) -> Task<std::string> {
      EXPECT_EQ(limit, 10000u);
      co_return text;
    };
    m_env.app().hooks<ChatTestSeams>().living_context_pack.install(pack);
  }

  KnowledgeEnv m_env;
  // Static because the sink is bound to it in SetUpTestSuite, before a fixture object exists.
  static inline std::ostringstream s_log;
};

TEST_F(MemoryContext, FirstQuestionBuildsTheIndexOnce) {
  write_file(memory() / "release.md", "# Release train\nThe release train leaves every Tuesday.\n");
  FakeHttpServer server;
  server.on("POST", "/v1/embeddings", FakeAnswer{.body = R"({"data":[{"index":0,"embedding":[1,0]}]})"});
  setenv("QUENZA_OPENAI_BASE_URL", server.base_url().c_str(), 1);
  // The endpoints are read again after each change of the variable: here to reach the fake server,
  // and below so that later tests don't call a server that is gone.
  net::reload_endpoints_for_tests();
  m_env.set_setting("openai_api_key", "sk-test");

  RagRetrieval a, b;
  // Two questions meet an empty index at the same moment. The join comes before b is read and
  // before the environment changes under the other thread.
  std::thread other([&] { b = run_sync(retrieve_rag_context(m_env.app(), "p1", kMemoryQuestion)); });
  a = run_sync(retrieve_rag_context(m_env.app(), "p1", kMemoryQuestion));
  other.join();
  unsetenv("QUENZA_OPENAI_BASE_URL");
  net::reload_endpoints_for_tests();

  for (const RagRetrieval* r : {&a, &b}) {
    ASSERT_EQ(r->citations.size(), 1u);
    EXPECT_EQ(r->citations[0].source_path, "release.md");
    EXPECT_NE(r->context.find("The release train leaves every Tuesday."), std::string::npos);
  }
  // One rebuild embeds the one chunk once; each question embeds itself.
  std::size_t chunk_requests = 0;
  // A request whose first input isn't the question must be embedding a chunk.
  for (const RecordedRequest& r : server.requests())
    chunk_requests += SortedJson::parse(r.body)["input"][0] != kMemoryQuestion ? 1 : 0;
  EXPECT_EQ(chunk_requests, 1u);
  // One request for the chunk and one for each of the two questions; a second rebuild would make
  // it four.
  EXPECT_EQ(server.request_count(), 3u);

  // Working retrieval without an organisation: exactly its block and citations.
  auto whole = context(kMemoryQuestion);
  auto direct = run_sync(retrieve_rag_context(m_env.app(), "p1", kMemoryQuestion));
  EXPECT_EQ(whole.context, direct.context);
  EXPECT_EQ(citations_json(whole.citations), citations_json(direct.citations));
  install_living("# Living context pack\nx");
  auto joined = context(kMemoryQuestion);
  // This pack has no final newline, and a blank line sets it apart from the retrieved block.
  EXPECT_EQ(joined.context, "# Living context pack\nx\n\n" + direct.context);
  EXPECT_EQ(joined.citations.size(), 1u);
  EXPECT_EQ(s_log.str(), "");
}

TEST_F(MemoryContext, LightQuestionsSkipTheFileFallback) {
  unrelated_chunks();
  write_file(memory() / "a.md", "{\"k\": 1}");
  install_living("# Living context pack\n");
  auto light = context(kLight);
  EXPECT_EQ(light.context, "# Living context pack\n");
  EXPECT_TRUE(light.citations.empty());
  EXPECT_EQ(s_log.str(), "info RAG empty for light query; skipping full-file fallback\n");

  s_log.str("");
  // Same files and pack as before, but this question isn't light, so the whole file follows the
  // pack.
  auto copy = context("copy the exact json");
  EXPECT_EQ(copy.context, "# Living context pack\n\n# Project Knowledge Context\n\n## a.md\n\n{\"k\": 1}\n\n---\n\n");
  EXPECT_TRUE(copy.citations.empty());
  EXPECT_EQ(s_log.str(), "info RAG returned no chunks; falling back to capped full-file context\n");
}

TEST_F(MemoryContext, RetrievalFailureIsLogged) {
  write_file(memory() / "a.md", "alpha");
  // Without its table the search fails instead of finding nothing, which leads to the two warnings
  // below.
  m_env.exec("DROP TABLE rag_chunks");
  EXPECT_EQ(context(kLight).context, "");
  // rfind from position 0 tests the start of the text. The database's own error stands in the
  // brackets and isn't compared.
  EXPECT_EQ(s_log.str().rfind("warning RAG failed for light query (", 0), 0u) << s_log.str();
  EXPECT_NE(s_log.str().find("); not falling back to full files\n"), std::string::npos);
  s_log.str("");
  EXPECT_EQ(context(kMemoryQuestion).context, "# Project Knowledge Context\n\n## a.md\n\nalpha\n\n---\n\n");
  EXPECT_EQ(s_log.str().rfind("warning RAG retrieval failed (", 0), 0u) << s_log.str();
  EXPECT_NE(s_log.str().find("), falling back to full-file context\n"), std::string::npos);
}

TEST_F(MemoryContext, MemoryFilesCappedPerFileAndInTotal) {
  unrelated_chunks();
  for (int i = 1; i <= 6; ++i) write_file(memory() / ("f" + std::to_string(i) + ".md"), std::string(5000, 'x'));
  // The expected text holds none of these: the memory folder gives its top-level files with the
  // lower-case ending .md.
  for (const char* other : {"Notes.MD", "draft.markdown", "sub/plan.md"}) write_file(memory() / other, "other");
  std::vector<std::string> listed;
  // Directory order is unspecified, so the order is read from the same folder and not assumed to
  // be by name.
  for (const auto& e : fs::directory_iterator(memory()))
    if (e.path().extension() == ".md") listed.push_back(e.path().filename().string());
  ASSERT_EQ(listed.size(), 6u);

  std::string want = "# Project Knowledge Context\n\n";
  for (int i = 0; i < 4; ++i) want += "## " + listed[i] + "\n\n" + std::string(4000, 'x') + "\n\n---\n\n";
  auto r = context(kMemoryQuestion);
  EXPECT_EQ(r.context, want);
  // 29 bytes are the heading. A block is 10 bytes of title, 4000 of the 5000 in the file and 7 of
  // separator, so four make 4 * 4017 = 16068 and the fifth file is left out.
  EXPECT_EQ(r.context.size() - 29, 16068u);
}

TEST_F(MemoryContext, CompanyFolderThroughTheCheckedResolution) {
  unrelated_chunks();
  write_file(clone() / "team" / "draft.markdown", "company draft");
  write_file(clone() / "team" / "notes.txt", "not markdown");
  write_file(clone() / "other" / "secret.md", "outside");
  set_kb_folder(" team ");
  // The blanks around the name are dropped, and .markdown counts here though not in the memory
  // folder. The project heading stands even with no memory files below it.
  EXPECT_EQ(context(kMemoryQuestion).context,
            "# Company Knowledge Base (team)\n\n## team/draft.markdown (KB)\n\ncompany draft\n\n---\n\n"
            "\n# Project Knowledge Context\n\n");
  // The last one would land on a folder inside the clone, yet it is refused like the others. A
  // refused folder leaves the whole context empty, without even the project heading.
  for (const char* folder : {"../other", "/etc", "team/../other"}) {
    SCOPED_TRACE(folder);
    set_kb_folder(folder);
    EXPECT_EQ(context(kMemoryQuestion).context, "");
  }
}


// The chat's whole-file fallback reads the company folder and the memory
// folder straight into the prompt: links leading out of them are skipped.
TEST_F(MemoryContext, LinksOutOfTheCompanyAndMemoryFoldersAreNotRead) {
  unrelated_chunks();
  testing::TempDir home;
  write_file(home / ".ssh" / "id_ed25519", "PRIVATE KEY");
  write_file(clone() / "team" / "guide.md", "guide");
  write_file(clone() / "shared" / "common.md", "common");
  fs::create_symlink(home / ".ssh" / "id_ed25519", clone() / "team" / "notes.md");
  // The same target by a relative path that climbs out of the folder, so that a check for absolute
  // links alone would not pass.
  fs::create_symlink(fs::path(home / ".ssh" / "id_ed25519").lexically_relative(clone() / "team"),
                     clone() / "team" / "climbing.md");
  fs::create_directory_symlink(home / ".ssh", clone() / "team" / "keys");
  fs::create_symlink("../shared/common.md", clone() / "team" / "beside.md");
  fs::create_symlink("guide.md", clone() / "team" / "alias.md");
  // Proves that the climbing link resolves; a broken link would make the search for its text below
  // pass for nothing.
  ASSERT_EQ(testing::read_file(clone() / "team" / "climbing.md"), "PRIVATE KEY");
  write_file(memory() / "kept.md", "kept");
  fs::create_symlink(home / ".ssh" / "id_ed25519", memory() / "stolen.md");
  set_kb_folder("team");
  std::string text = context(kMemoryQuestion).context;
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
  EXPECT_NE(text.find("## team/guide.md (KB)\n\nguide\n"), std::string::npos) << text;
  // A link that stays inside the folder is read, under its own name and with its target's text.
  EXPECT_NE(text.find("## team/alias.md (KB)\n\nguide\n"), std::string::npos) << text;
  // The chosen folder is the root: even a link to elsewhere in the clone is left out.
  EXPECT_EQ(text.find("common"), std::string::npos) << text;
  EXPECT_NE(text.find("## kept.md\n\nkept\n"), std::string::npos) << text;
  // A skipped link leaves no heading behind either.
  EXPECT_EQ(text.find("stolen.md"), std::string::npos) << text;
}

}  // namespace
}  // namespace quenza

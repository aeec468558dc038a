/*
 * Checks what is sent to the embeddings endpoint, how replies become stored vectors, and how
 * vectors are written to and read from JSON. A test sets the key and the fake server's answer,
 * then stores chunks directly or writes memory files and re-indexes. It then compares the recorded
 * requests with the embedding_json column. The server and the captured log are shared by the
 * suite, so tests depend on SetUp clearing the log and on sent() keeping its place among the
 * requests.
 */
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "fakes/fake_http.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "retrieval/chunks.hpp"
#include "retrieval/embeddings.hpp"
#include "retrieval/rank_index.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/fake_provider_suite.hpp"
#include "util/log.hpp"
#include "util/test_seams.hpp"

namespace quenza {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::KnowledgeEnv;
using testing::RecordedRequest;
using testing::run_sync;
using testing::write_file;

constexpr const char* kPath = "/v1/embeddings";

// A reply with one vector [i, 0.5] per input text, index i.
FakeAnswer vectors_for_inputs(const RecordedRequest& request) {
  auto body = SortedJson::parse(request.body);
  SortedJson data = SortedJson::array();
  // The index restarts at 0 in each request, so a vector tells a text's place in its batch, not in
  // the whole insert.
  for (std::size_t i = 0; i < body["input"].size(); ++i)
    data.push_back({{"index", i}, {"embedding", {static_cast<double>(i), 0.5}}});
  return FakeAnswer{.body = SortedJson{{"data", data}}.dump()};
}

// A model whose vector follows from the text alone, as the real one's does:
// [bytes, byte sum mod 97, 0.5] per input text.
FakeAnswer vectors_of_texts(const RecordedRequest& request) {
  auto body = SortedJson::parse(request.body);
  SortedJson data = SortedJson::array();
  for (std::size_t i = 0; i < body["input"].size(); ++i) {
    const std::string text = body["input"][i].get<std::string>();
    unsigned sum = 0;
    // Unsigned bytes keep non-ASCII text from adding negative values to the sum.
    for (unsigned char c : text) sum += c;
    // "A\nalpha" has 7 bytes that add up to 593, and 593 mod 97 is 11, so its vector is [7, 11,
    // 0.5]. Equal texts get equal vectors whatever their batch, which lets a test compare an
    // incremental index with a full rebuild.
    data.push_back({{"index", i}, {"embedding", {static_cast<double>(text.size()), static_cast<double>(sum % 97), 0.5}}});
  }
  return FakeAnswer{.body = SortedJson{{"data", data}}.dump()};
}

// Joins the fake provider server to a project environment holding the project p1. Tests reach the
// code either through insert(), which stores drafts directly, or through reindex(), which runs the
// command over the files under memory().
class Embeddings : public quenza::testing::FakeProviderSuite {
 protected:
  static void SetUpTestSuite() {
    start_fake_providers({"QUENZA_OPENAI_BASE_URL"}, AfterSuite::UnsetVariables);
    auto logger = log::get("quenza_lib::commands::rag");
    // The sink keeps a reference to s_log, so the stream has to outlive the logger's use of it.
    // That is why it is static and not a member of each test.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(s_log);
    // The level comes first and the message after it, so an expected line starts with "warning ".
    sink->set_pattern("%l %v");
    logger->sinks().push_back(sink);
    logger->set_level(spdlog::level::warn);
  }
  void SetUp() override {
    FakeProviderSuite::SetUp();
    // The stream is shared by the suite, and lines from an earlier test would otherwise break a
    // check on how the log starts.
    s_log.str("");
    m_env.add_project("p1");
  }

  // Returns the text "no error" when nothing is thrown, so a missing failure shows up as a failed
  // comparison. Exceptions that are not an Error pass through to the test.
  static std::string embed_error(std::vector<std::string> texts) {
    try {
      run_sync(embed_texts("sk-test", std::move(texts)));
      return "no error";
    } catch (const Error& e) {
      return e.what();
    }
  }
  // Draft i has heading "Hi" and content "body i" with i filled in, so draft 0 is sent as
  // "H0\nbody 0". The chunk index is i as well, which gives stored_vectors() its order.
  static std::vector<ChunkDraft> drafts(std::size_t n) {
    std::vector<ChunkDraft> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back({"memory", "notes.md", "H" + std::to_string(i), "body " + std::to_string(i),
                     "hash", static_cast<std::int64_t>(i)});
    return out;
  }
  std::int64_t insert(std::size_t n) {
    return run_sync(insert_chunk_drafts(m_env.app(), "p1", drafts(n), true));
  }
  // Entry i belongs to draft i, and a row without a vector reads as "<null>".
  std::vector<std::string> stored_vectors() {
    return m_env.column("SELECT embedding_json FROM rag_chunks ORDER BY chunk_index");
  }
  // The texts sent to the endpoint since the last call, in order.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    auto seen = s_server->requests();
    // m_seen counts the requests already read. A test has to call sent() after each step it wants
    // to tell apart, or the next call returns the texts of both steps.
    for (std::size_t i = m_seen; i < seen.size(); ++i) {
      SortedJson body = SortedJson::parse(seen[i].body);
      for (const auto& text : body["input"]) out.push_back(text.get<std::string>());
    }
    m_seen = seen.size();
    return out;
  }
  void reindex() { m_env.ok("reindex_rag", Json{{"projectId", "p1"}}); }
  // The stored rows as a rebuild writes them, ids and times aside, sorted.
  std::vector<std::string> rows() {
    // Joining with NULL gives NULL for the whole string in SQL, so the coalesce is what keeps rows
    // without a vector comparable.
    return m_env.column(
        "SELECT source || '|' || source_path || '|' || chunk_index || '|' || heading || '|' || content || '|' || "
        "content_hash || '|' || coalesce(embedding_json, '-') FROM rag_chunks WHERE project_id = 'p1' ORDER BY 1");
  }
  // Equal ids before and after a re-index show that the rows were kept and not written anew with
  // the same content.
  std::vector<std::string> ids(const std::string& path) {
    return m_env.column("SELECT id FROM rag_chunks WHERE source_path = '" + path + "' ORDER BY rowid");
  }
  std::filesystem::path memory() { return m_env.default_memory_dir("p1"); }

  KnowledgeEnv m_env;
  std::size_t m_seen = 0;
  static inline std::ostringstream s_log;
};

TEST_F(Embeddings, BatchesOfSixteenWithBearerAndSortedBody) {
  // The blanks around the key must be gone from the bearer header checked below.
  m_env.set_setting("openai_api_key", "  sk-live  ");
  s_server->on("POST", kPath, vectors_for_inputs);
  EXPECT_EQ(insert(40), 40);
  auto seen = s_server->requests();
  ASSERT_EQ(seen.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("authorization"), "Bearer sk-live");
    EXPECT_EQ(r.header("content-type"), "application/json");
    sizes.push_back(SortedJson::parse(r.body)["input"].size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 16, 8}));
  // The raw literal holds a backslash and an n, the JSON escape for the line break between heading
  // and content, not a line break itself.
  EXPECT_EQ(seen[0].body.substr(0, 25), R"({"input":["H0\nbody 0","H)");
  // The model comes after the input because the keys of the body are written in sorted order.
  EXPECT_NE(seen[2].body.find(R"(],"model":"text-embedding-3-small"})"), std::string::npos);
  auto vectors = stored_vectors();
  EXPECT_EQ(vectors[0], "[0.0,0.5]");
  // Row 17 is the second text of the second batch, 17 - 16 = 1, and row 39 is the eighth of the
  // third, 39 - 32 = 7. A vector stored in the wrong row would show here.
  EXPECT_EQ(vectors[17], "[1.0,0.5]");
  EXPECT_EQ(vectors[39], "[7.0,0.5]");
}

TEST_F(Embeddings, RepliesSortedByIndexAndShortRepliesLeaveRowsWithout) {
  // The entries arrive in the order 2, 0, 1 and have to come back as 0, 1, 2. The null and the
  // string inside the first vector are dropped, leaving [0].
  s_server->on("POST", kPath,
               FakeAnswer{.body = R"({"data":[{"index":2,"embedding":[2]},{"index":0,"embedding":[0,null,"x"]},)"
                                  R"({"index":1,"embedding":[1]}]})"});
  auto vectors = run_sync(embed_texts("k", {"a", "b", "c"}));
  ASSERT_EQ(vectors.size(), 3u);
  EXPECT_EQ(vectors[0], (Embedding{0.0f}));
  EXPECT_EQ(vectors[1], (Embedding{1.0f}));
  EXPECT_EQ(vectors[2], (Embedding{2.0f}));

  m_env.set_setting("openai_api_key", "sk");
  // Three texts get two vectors, one of them empty. The row with the empty vector and the row with
  // none at all both stay NULL, and all three rows are still stored.
  s_server->on("POST", kPath, FakeAnswer{.body = R"({"data":[{"index":0,"embedding":[1]},{"index":1,"embedding":[]}]})"});
  EXPECT_EQ(insert(3), 3);
  EXPECT_EQ(stored_vectors(), (std::vector<std::string>{"[1.0]", "<null>", "<null>"}));
}

TEST_F(Embeddings, Failures) {
  s_server->on("POST", kPath, FakeAnswer{.status = 401, .body = R"({"error":"bad key"})"});
  EXPECT_EQ(embed_error({"a"}), R"(OpenAI embeddings failed (401 Unauthorized): {"error":"bad key"})");
  s_server->on("POST", kPath, FakeAnswer{.body = "not json"});
  EXPECT_EQ(embed_error({"a"}), "error decoding response body");
  // Valid JSON whose data is null, absent or not an array counts as a reply without vectors, not
  // as an error.
  for (const char* body : {R"({"data":null})", "{}", R"({"data":{}})"}) {
    SCOPED_TRACE(body);
    s_server->on("POST", kPath, FakeAnswer{.body = body});
    EXPECT_TRUE(run_sync(embed_texts("k", {"a"})).empty());
  }
  // An empty list of texts must return without a request, so the count is taken first and compared
  // afterwards.
  std::size_t before = s_server->request_count();
  EXPECT_TRUE(run_sync(embed_texts("k", {})).empty());
  EXPECT_EQ(s_server->request_count(), before);
}

TEST_F(Embeddings, StalledServerEndsByTheTimeOutAndRowsStayLexical) {
  m_env.set_setting("openai_api_key", "sk");
  s_server->on("POST", kPath, FakeAnswer{.never_answer = true});
  // The short limit keeps the test from waiting out the normal one.
  net::testing::set_timeout_override(std::chrono::milliseconds(200));
  // A failed batch does not fail the insert: both rows are counted and stored, only without
  // vectors, and the failure goes to the log as a warning.
  EXPECT_EQ(insert(2), 2);
  EXPECT_EQ(stored_vectors(), (std::vector<std::string>{"<null>", "<null>"}));
  std::string logged = s_log.str();
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // URL that follows is left out of the comparison.
  EXPECT_EQ(logged.rfind("warning Embedding batch failed, storing lexical-only: error sending request for url (", 0), 0u)
      << logged;
}

TEST_F(Embeddings, WithoutKeyNothingIsSent) {
  s_server->on("POST", kPath, vectors_for_inputs);
  for (const char* key : {"", "   "}) {
    m_env.set_setting("openai_api_key", key);
    EXPECT_EQ(run_sync(openai_key(m_env.app())), std::nullopt);
  }
  // The key is still the three blanks from the last pass of the loop, so this covers an insert
  // with a blank key.
  EXPECT_EQ(insert(3), 3);
  EXPECT_EQ(s_server->request_count(), 0u);
  EXPECT_EQ(stored_vectors(), (std::vector<std::string>{"<null>", "<null>", "<null>"}));
}

TEST(EmbeddingJson, WritesShortestForms) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // 0.1f must come out as 0.1, not as the longer digits of its value widened to double. Whole
  // numbers keep a ".0", and NaN and the infinities become null because JSON has no form for them.
  EXPECT_EQ(embedding_json({1.0f, 0.1f, 1e-7f, nan, -inf, -2.5f, 1e20f, 123456.0f}),
            "[1.0,0.1,1e-7,null,null,-2.5,1e20,123456.0]");
  EXPECT_EQ(embedding_json({}), "[]");
}

TEST(EmbeddingJson, ReadsBackBitForBit) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  Embedding v;
  while (v.size() < 5000) {
    // Random bit patterns reach very small and very large values that a uniform range of floats
    // would rarely hit. NaN and infinities are passed over, since they are written as null and the
    // reader refuses null.
    std::uint32_t b = bits(gen);
    float f;
    std::memcpy(&f, &b, sizeof f);
    if (std::isfinite(f)) v.push_back(f);
  }
  auto back = parse_embedding_json(embedding_json(v));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), v.size());
  // Comparing bytes also tells -0.0 from 0.0, which == treats as equal.
  for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(std::memcmp(&(*back)[i], &v[i], sizeof(float)), 0) << v[i];
}

TEST(EmbeddingJson, Reader) {
  EXPECT_EQ(parse_embedding_json(" [1, -2.5e1 ,3] \n"), (Embedding{1.0f, -25.0f, 3.0f}));
  EXPECT_EQ(parse_embedding_json("[]"), Embedding{});
  // One bad element rejects the whole text, and so does anything but white space after the closing
  // bracket. 1e300 and -4e38 fit a double but lie beyond the float range of about 3.4e38, so they
  // are refused instead of turning into infinity.
  for (const char* bad : {"[1,null]", "[1] x", "x", "", "  ", "[1,]", "[01]", "[.5]", "[1.]", "{}",
                          "[\"1\"]", "[1e999]", "[1e300]", "[-4e38]", "[1 2]", "[-]"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_embedding_json(bad), std::nullopt);
  }
}

// A re-index sends only the texts that have no stored vector: nothing when
// nothing changed, the changed chunks of a changed file; the rows that come
// out are those of a rebuild from nothing.
TEST_F(Embeddings, ReindexSendsOnlyTheTextsWithoutAStoredVector) {
  m_env.set_setting("openai_api_key", "sk");
  s_server->on("POST", kPath, vectors_of_texts);
  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text.push_back(static_cast<char>('a' + i % 26));
  write_file(memory() / "long.md", "# Long\n" + long_text);
  write_file(memory() / "short.md", "# Short\nfirst line\n");
  write_file(memory() / "journal" / "entry.md", "# Day\nwent well\n");

  reindex();
  // The two short files give one text each, which leaves three windows for long.md.
  EXPECT_EQ(sent().size(), 5u);
  const auto first = rows();
  const auto long_ids = ids("long.md");

  reindex();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(rows(), first);
  EXPECT_EQ(ids("long.md"), long_ids);

  write_file(memory() / "short.md", "# Short\nfirst line\nsecond line\n");
  reindex();
  // The text sent is the heading without its mark, a line break, then the content without its
  // trailing line break.
  EXPECT_EQ(sent(), std::vector<std::string>{"Short\nfirst line\nsecond line"});
  EXPECT_EQ(ids("long.md"), long_ids) << "an unchanged file keeps its rows";

  // The last window of the file is the only one that changes.
  write_file(memory() / "long.md", "# Long\n" + long_text.substr(0, 2499) + "!");
  reindex();
  auto only_last = sent();
  ASSERT_EQ(only_last.size(), 1u);
  // The last window starts at character 2000: 499 kept letters and the new "!" make 500. The
  // earlier windows end before the changed character, so their stored vectors still serve.
  EXPECT_EQ(only_last[0], "Long\n" + long_text.substr(2000, 499) + "!");

  write_file(memory() / "journal" / "second.md", "# Later\nanother day\n");
  reindex();
  EXPECT_EQ(sent(), std::vector<std::string>{"Later\nanother day"});
  // A removed file leaves nothing to send. That its rows are gone too is shown by the comparison
  // with the rebuild at the end.
  std::filesystem::remove(memory() / "short.md");
  reindex();
  EXPECT_TRUE(sent().empty());

  const auto incremental = rows();
  // The stored vectors go with the rows, so everything is sent again: three windows of long.md and
  // one text for each of the two journal files.
  m_env.exec("DELETE FROM rag_chunks");
  reindex();
  EXPECT_EQ(sent().size(), 5u);
  EXPECT_EQ(rows(), incremental);
}

// Rows stored without a vector (a failed batch) are sent again by the next
// re-index; without a key the rows are rewritten without vectors, as a
// rebuild without a key writes them, and nothing is sent.
TEST_F(Embeddings, ReindexRepairsMissingVectorsAndFollowsTheKey) {
  m_env.set_setting("openai_api_key", "sk");
  write_file(memory() / "a.md", "# A\nalpha\n");
  write_file(memory() / "b.md", "# B\nbeta\n");
  s_server->on("POST", kPath, FakeAnswer{.status = 500, .body = "down"});
  reindex();
  // The texts count as sent although the server answered 500, because the request was recorded.
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(m_env.count("SELECT COUNT(*) FROM rag_chunks WHERE embedding_json IS NULL"), 2);

  s_server->on("POST", kPath, vectors_of_texts);
  reindex();
  auto again = sent();
  // Sorted because the order in which the files are sent is not part of what is tested.
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, (std::vector<std::string>{"A\nalpha", "B\nbeta"}));
  EXPECT_EQ(m_env.count("SELECT COUNT(*) FROM rag_chunks WHERE embedding_json IS NULL"), 0);

  m_env.set_setting("openai_api_key", "");
  reindex();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(m_env.count("SELECT COUNT(*) FROM rag_chunks WHERE embedding_json IS NULL"), 2);
}

// Saving a journal entry re-indexes the project: only the new entry's file
// is sent.
TEST_F(Embeddings, JournalEntrySendsOnlyItsOwnChunks) {
  m_env.set_setting("openai_api_key", "sk");
  s_server->on("POST", kPath, vectors_of_texts);
  for (int i = 0; i < 5; ++i)
    write_file(memory() / ("doc" + std::to_string(i) + ".md"), "# Doc " + std::to_string(i) + "\nbody of the document\n");
  reindex();
  EXPECT_EQ(sent().size(), 5u);

  Json input{{"projectId", "p1"}, {"title", "Morning session"}, {"entryDate", "2025-03-07"},
             {"notes", "Waited for the open, took one trade."}};
  m_env.ok("create_journal_entry", {{"input", input}});
  auto texts = sent();
  // Without this check, two empty lists would pass the comparison below.
  ASSERT_FALSE(texts.empty());
  // char(10) is the line break that joins heading and content in a sent text, so the rows can be
  // compared with the requests directly. The filter leaves out the five doc files.
  auto stored = m_env.column(
      "SELECT heading || char(10) || content FROM rag_chunks WHERE source_path NOT LIKE 'doc%' ORDER BY rowid");
  std::sort(texts.begin(), texts.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(texts, stored);
  for (const std::string& text : texts) EXPECT_EQ(text.find("body of the document"), std::string::npos) << text;
}

// A question asked while a re-index waits on the endpoint sees the old
// rows; the new ones replace them at once when it ends.
TEST_F(Embeddings, QuestionDuringAReindexSeesTheOldRows) {
  m_env.app().manage(std::make_shared<RetrievalIndexState>());
  m_env.set_setting("openai_api_key", "sk");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  s_server->on("POST", kPath, [released](const RecordedRequest& request) {
    // Only a request that mentions the new word waits, so the first re-index, with the zebra text,
    // runs through. The handler holds its own copy of the shared future.
    if (request.body.find("giraffe") != std::string::npos) released.wait();
    return vectors_of_texts(request);
  });
  write_file(memory() / "plan.md", "# Plan\nthe zebra migration\n");
  write_file(memory() / "other.md", "# Other\nunrelated words\n");
  reindex();
  ASSERT_EQ(sent().size(), 2u);

  write_file(memory() / "plan.md", "# Plan\nthe giraffe migration\n");
  // The command needs its own thread, since it stays blocked on the endpoint while this one asks
  // for the index.
  auto running = std::async(std::launch::async, [this] { return m_env.call("reindex_rag", Json{{"projectId", "p1"}}); });
  ASSERT_TRUE(s_server->wait_for_requests(2));
  DbPool pool = run_sync(get_pool(m_env.app()));
  auto index = run_sync(project_rank_index(m_env.app(), pool, "p1", true));
  std::vector<std::string> contents;
  for (const RagChunkRow& row : index->rows()) contents.push_back(row.content);
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"the zebra migration", "unrelated words"}));
  // This has to come before running.get(), which would otherwise wait for a command whose request
  // is still held back.
  release.set_value();
  EXPECT_TRUE(running.get().ok);
  EXPECT_EQ(m_env.column("SELECT content FROM rag_chunks WHERE source_path = 'plan.md'"),
            std::vector<std::string>{"the giraffe migration"});
}

}  // namespace
}  // namespace quenza

#include <cmath>
#include <cstring>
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
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "util/log.hpp"

namespace quenza {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::KnowledgeEnv;
using testing::RecordedRequest;
using testing::run_sync;

constexpr const char* kPath = "/v1/embeddings";

// A reply with one vector [i, 0.5] per input text, index i.
FakeAnswer vectors_for_inputs(const RecordedRequest& request) {
  auto body = SortedJson::parse(request.body);
  SortedJson data = SortedJson::array();
  for (std::size_t i = 0; i < body["input"].size(); ++i)
    data.push_back({{"index", i}, {"embedding", {static_cast<double>(i), 0.5}}});
  return FakeAnswer{.body = SortedJson{{"data", data}}.dump()};
}

class Embeddings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_server = new FakeHttpServer();
    setenv("QUENZA_OPENAI_BASE_URL", s_server->base_url().c_str(), 1);
    net::reload_endpoints_for_tests();
    auto logger = log::get("quenza_lib::commands::rag");
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(s_log);
    sink->set_pattern("%l %v");
    logger->sinks().push_back(sink);
    logger->set_level(spdlog::level::warn);
  }
  static void TearDownTestSuite() {
    delete s_server;
    unsetenv("QUENZA_OPENAI_BASE_URL");
    net::reload_endpoints_for_tests();
  }
  void SetUp() override {
    s_server->reset();
    s_log.str("");
    m_env.add_project("p1");
  }
  void TearDown() override { net::testing::set_timeout_override(std::nullopt); }

  static std::string embed_error(std::vector<std::string> texts) {
    try {
      run_sync(embed_texts("sk-test", std::move(texts)));
      return "no error";
    } catch (const Error& e) {
      return e.what();
    }
  }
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
  std::vector<std::string> stored_vectors() {
    return m_env.column("SELECT embedding_json FROM rag_chunks ORDER BY chunk_index");
  }

  KnowledgeEnv m_env;
  static inline FakeHttpServer* s_server = nullptr;
  static inline std::ostringstream s_log;
};

TEST_F(Embeddings, BatchesOfSixteenWithBearerAndSortedBody) {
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
  EXPECT_EQ(seen[0].body.substr(0, 25), R"({"input":["H0\nbody 0","H)");
  EXPECT_NE(seen[2].body.find(R"(],"model":"text-embedding-3-small"})"), std::string::npos);
  auto vectors = stored_vectors();
  EXPECT_EQ(vectors[0], "[0.0,0.5]");
  EXPECT_EQ(vectors[17], "[1.0,0.5]");
  EXPECT_EQ(vectors[39], "[7.0,0.5]");
}

TEST_F(Embeddings, RepliesSortedByIndexAndShortRepliesLeaveRowsWithout) {
  s_server->on("POST", kPath,
               FakeAnswer{.body = R"({"data":[{"index":2,"embedding":[2]},{"index":0,"embedding":[0,null,"x"]},)"
                                  R"({"index":1,"embedding":[1]}]})"});
  auto vectors = run_sync(embed_texts("k", {"a", "b", "c"}));
  ASSERT_EQ(vectors.size(), 3u);
  EXPECT_EQ(vectors[0], (Embedding{0.0f}));
  EXPECT_EQ(vectors[1], (Embedding{1.0f}));
  EXPECT_EQ(vectors[2], (Embedding{2.0f}));

  m_env.set_setting("openai_api_key", "sk");
  s_server->on("POST", kPath, FakeAnswer{.body = R"({"data":[{"index":0,"embedding":[1]},{"index":1,"embedding":[]}]})"});
  EXPECT_EQ(insert(3), 3);
  EXPECT_EQ(stored_vectors(), (std::vector<std::string>{"[1.0]", "<null>", "<null>"}));
}

TEST_F(Embeddings, Failures) {
  s_server->on("POST", kPath, FakeAnswer{.status = 401, .body = R"({"error":"bad key"})"});
  EXPECT_EQ(embed_error({"a"}), R"(OpenAI embeddings failed (401 Unauthorized): {"error":"bad key"})");
  s_server->on("POST", kPath, FakeAnswer{.body = "not json"});
  EXPECT_EQ(embed_error({"a"}), "error decoding response body");
  for (const char* body : {R"({"data":null})", "{}", R"({"data":{}})"}) {
    SCOPED_TRACE(body);
    s_server->on("POST", kPath, FakeAnswer{.body = body});
    EXPECT_TRUE(run_sync(embed_texts("k", {"a"})).empty());
  }
  std::size_t before = s_server->request_count();
  EXPECT_TRUE(run_sync(embed_texts("k", {})).empty());
  EXPECT_EQ(s_server->request_count(), before);
}

TEST_F(Embeddings, StalledServerEndsByTheTimeOutAndRowsStayLexical) {
  m_env.set_setting("openai_api_key", "sk");
  s_server->on("POST", kPath, FakeAnswer{.never_answer = true});
  net::testing::set_timeout_override(std::chrono::milliseconds(200));
  EXPECT_EQ(insert(2), 2);
  EXPECT_EQ(stored_vectors(), (std::vector<std::string>{"<null>", "<null>"}));
  std::string logged = s_log.str();
  EXPECT_EQ(logged.rfind("warning Embedding batch failed, storing lexical-only: error sending request for url (", 0), 0u)
      << logged;
}

TEST_F(Embeddings, WithoutKeyNothingIsSent) {
  s_server->on("POST", kPath, vectors_for_inputs);
  for (const char* key : {"", "   "}) {
    m_env.set_setting("openai_api_key", key);
    EXPECT_EQ(run_sync(openai_key(m_env.app())), std::nullopt);
  }
  EXPECT_EQ(insert(3), 3);
  EXPECT_EQ(s_server->request_count(), 0u);
  EXPECT_EQ(stored_vectors(), (std::vector<std::string>{"<null>", "<null>", "<null>"}));
}

TEST(EmbeddingJson, WritesShortestForms) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(embedding_json({1.0f, 0.1f, 1e-7f, nan, -inf, -2.5f, 1e20f, 123456.0f}),
            "[1.0,0.1,1e-7,null,null,-2.5,1e20,123456.0]");
  EXPECT_EQ(embedding_json({}), "[]");
}

TEST(EmbeddingJson, ReadsBackBitForBit) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  Embedding v;
  while (v.size() < 5000) {
    std::uint32_t b = bits(gen);
    float f;
    std::memcpy(&f, &b, sizeof f);
    if (std::isfinite(f)) v.push_back(f);
  }
  auto back = parse_embedding_json(embedding_json(v));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(std::memcmp(&(*back)[i], &v[i], sizeof(float)), 0) << v[i];
}

TEST(EmbeddingJson, Reader) {
  EXPECT_EQ(parse_embedding_json(" [1, -2.5e1 ,3] \n"), (Embedding{1.0f, -25.0f, 3.0f}));
  EXPECT_EQ(parse_embedding_json("[]"), Embedding{});
  for (const char* bad : {"[1,null]", "[1] x", "x", "", "  ", "[1,]", "[01]", "[.5]", "[1.]", "{}",
                          "[\"1\"]", "[1e999]", "[1e300]", "[-4e38]", "[1 2]", "[-]"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_embedding_json(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace quenza

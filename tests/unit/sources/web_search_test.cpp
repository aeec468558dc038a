// The Tavily search client and the search_web command against a loopback
// fake, on a real settings table.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/fake_http.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "sources/web_search.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/fake_provider_suite.hpp"
#include "util/test_seams.hpp"

using namespace quenza;
using namespace quenza::sources;
using quenza::testing::CommandEnv;
using quenza::testing::FakeAnswer;
using quenza::testing::FakeHttpServer;
using quenza::testing::run_sync;

namespace {

// The fake server is shared by the suite, while the database and settings belong to one test.
// Requests go through the real command, so the tests cover the settings checks, the HTTP call and
// the shaping of the result together.
class WebSearch : public quenza::testing::FakeProviderSuite {
 protected:
  static void SetUpTestSuite() { start_fake_providers({"QUENZA_TAVILY_BASE_URL"}); }
  // The base class is set up first. The key is stored with spaces around it on purpose: the
  // request test expects it to arrive as "k".
  void SetUp() override {
    FakeProviderSuite::SetUp();
    env.set_setting("web_search_enabled", "true");
    env.set_setting("tavily_api_key", " k ");
  }

  // A later call takes over from an earlier one, so a test can serve several replies in turn.
  void answer(FakeAnswer a) { s_server->on("POST", "/search", std::move(a)); }
  std::string error_of(const std::string& query) {
    CallOutcome out = env.call("search_web", {{"query", query}});
    // EXPECT is needed here because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_FALSE(out.ok) << out.value.dump();
    return out.error;
  }
  Json ok(const std::string& query) { return env.ok("search_web", {{"query", query}}); }

  CommandEnv env;
};

TEST_F(WebSearch, ChecksBeforeAnyRequest) {
  EXPECT_EQ(error_of("   "), "Search query is empty.");
  // The setting is compared exactly: "true" and "1" switch the search on, while another case, a
  // leading space or another word leaves it off.
  for (const char* value : {"TRUE", " 1", "yes"}) {
    SCOPED_TRACE(value);
    env.set_setting("web_search_enabled", value);
    EXPECT_EQ(error_of("q"), "Web search is not enabled. Turn it on to search the public web.");
    EXPECT_FALSE(run_sync(web_search_enabled(env.app())));
  }
  env.set_setting("web_search_enabled", "1");
  EXPECT_TRUE(run_sync(web_search_enabled(env.app())));
  env.set_setting("tavily_api_key", "   ");
  EXPECT_EQ(error_of("q"), "Web search needs a Tavily API key. Add it in Settings → Providers.");
  env.set_setting("tavily_api_key", std::nullopt);
  EXPECT_EQ(error_of("q"), "Web search needs a Tavily API key. Add it in Settings → Providers.");
  // Covers the whole test: not one of the refusals above reached the server.
  EXPECT_EQ(s_server->request_count(), 0u);
}

TEST_F(WebSearch, SendsTheTrimmedQueryAndKeyInASortedBody) {
  answer({.body = R"({"results":[]})"});
  Json result = ok("  q  ");
  ASSERT_EQ(s_server->request_count(), 1u);
  auto request = s_server->requests()[0];
  // Compared as text, so the alphabetical order of the keys matters. The key travels in the body,
  // which is why no Authorization header is expected.
  EXPECT_EQ(request.body,
            R"({"api_key":"k","include_answer":false,"max_results":5,"query":"q","search_depth":"basic"})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_FALSE(request.header("Authorization"));
  EXPECT_EQ(result["query"], "q");
  EXPECT_EQ(result["hits"], Json::array());
  EXPECT_EQ(result["formatted"],
            "# Web search results (external — not company knowledge)\n\nQuery: q\nNo useful public results. "
            "Say so clearly and stay with the knowledge base. Do not invent web facts.");
}

TEST_F(WebSearch, ServiceFailures) {
  answer({.status = 401, .headers = {{"Content-Type", "text/plain"}}, .body = "bad key"});
  EXPECT_EQ(error_of("q"), "Tavily error (401 Unauthorized): bad key");
  answer({.body = "not json"});
  EXPECT_EQ(error_of("q"), "error decoding response body");
  answer({.never_answer = true});
  // Must be set before the call, or the test would wait for the normal timeout on a server that
  // does not reply.
  net::testing::set_timeout_override(std::chrono::milliseconds(200));
  std::string timed_out = error_of("q");
  // Only the start is compared, because the address that follows belongs to the loopback server.
  // The next check makes sure that the stored key is not part of the message.
  EXPECT_TRUE(timed_out.starts_with("Web search request failed: error sending request for url (")) << timed_out;
  EXPECT_EQ(timed_out.find(" k"), std::string::npos);
}

TEST_F(WebSearch, HitsFromTheFirstFiveEntries) {
  struct Case {
    const char* name;
    std::string results;
    Json hits;
  };
  // Five entries with neither a usable address nor any text, so none becomes a hit, not even those
  // with a title. The case that uses them adds a good sixth entry and still expects no hits: the
  // first five are taken before empty ones are dropped.
  std::string empty5 = R"({"title":"a"},{"title":"b","url":" "},{"content":"  "},{},{"url":null})";
  std::string long_text;
  // The letter takes two bytes in UTF-8, so the 500 characters that are kept are 1000 bytes. A cut
  // at 500 bytes would leave only 250 letters and fail the case.
  for (int i = 0; i < 600; ++i) long_text += "é";
  std::string cut;
  for (int i = 0; i < 500; ++i) cut += "é";
  // A content of null counts as present and gives an empty snippet, while a missing content falls
  // back to the snippet field. A missing or non-string title becomes "Untitled", but a blank one
  // is trimmed and stays empty. A results value that is no array gives no hits and no error.
  const Case cases[] = {
      {"null content ignores snippet", R"([{"url":"u","content":null,"snippet":"s"}])",
       Json::parse(R"([{"title":"Untitled","url":"u","snippet":""}])")},
      {"missing content takes snippet", R"([{"title":"  ","snippet":" s "}])",
       Json::parse(R"([{"title":"","url":"","snippet":"s"}])")},
      {"non-string title", R"([{"title":7,"url":" u "}])", Json::parse(R"([{"title":"Untitled","url":"u","snippet":""}])")},
      {"only five looked at", "[" + empty5 + R"(,{"url":"late","content":"late"}])", Json::array()},
      {"no results array", "7", Json::array()},
      {"cut to 500 characters", R"([{"url":"u","content":")" + long_text + R"("}])",
       Json::array({{{"title", "Untitled"}, {"url", "u"}, {"snippet", cut}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer({.body = R"({"results":)" + c.results + "}"});
    EXPECT_EQ(ok("q")["hits"], c.hits);
  }
}

TEST_F(WebSearch, FormattedBlock) {
  answer({.body = R"({"results":[{"title":"Rates","url":"https://x.test/r","content":"Up 2%."}]})"});
  EXPECT_EQ(ok("rates")["formatted"],
            "# Web search results (external — not company knowledge)\n\n"
            "These are PUBLIC internet results. Label them as web/external. Never treat them as approved company "
            "documentation.\n\n"
            "Query: rates\n\n"
            "### WEB 1: Rates\nURL: https://x.test/r\nUp 2%.\n\n");
  // An empty address or snippet still gets its line, so each block has the same shape. The second
  // hit therefore ends in three line breaks.
  std::vector<WebSearchHit> two{{"A", "", "s"}, {"B", "u", ""}};
  EXPECT_TRUE(format_web_context("q", two).ends_with("### WEB 1: A\nURL: \ns\n\n### WEB 2: B\nURL: u\n\n\n"));
}

}  // namespace

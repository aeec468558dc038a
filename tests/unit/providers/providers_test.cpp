/*
 * Sends chat requests for three providers to a fake HTTP server and checks both what goes out and
 * what comes back. The suite setup points the providers' base addresses at that server; each test
 * then scripts an answer for a path, makes the call, and compares the resulting string or the
 * recorded request. Success and failure both end up as text, so the tables can hold either in one
 * column. The server is shared by the tests, so a test that redirects the addresses must put them
 * back before it ends.
 */
#include "providers/providers.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "fakes/fake_http.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "support/async.hpp"
#include "support/fake_provider_suite.hpp"
#include "util/test_seams.hpp"

namespace quenza {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::run_sync;
using namespace std::chrono_literals;

enum class Provider { OpenAI, Anthropic, Google };

constexpr const char* kOpenAiPath = "/v1/chat/completions";
constexpr const char* kAnthropicPath = "/v1/messages";

// The variables are set first and the endpoints reloaded once afterwards, so one reload picks up
// all three. The last setenv argument replaces a value that is already there, which lets the same
// function redirect the providers and later restore them.
void point_providers_at(const std::string& base) {
  for (const char* name : {"QUENZA_OPENAI_BASE_URL", "QUENZA_ANTHROPIC_BASE_URL", "QUENZA_GOOGLE_BASE_URL"})
    setenv(name, base.c_str(), 1);
  net::reload_endpoints_for_tests();
}

class Providers : public quenza::testing::FakeProviderSuite {
 protected:
  static void SetUpTestSuite() {
    start_fake_providers({"QUENZA_OPENAI_BASE_URL", "QUENZA_ANTHROPIC_BASE_URL", "QUENZA_GOOGLE_BASE_URL"});
  }

  // Only Google's path depends on the model, which is percent-encoded into a single segment: "a/b
  // c" becomes "a%2Fb%20c". For the other two the model travels in the body and the argument is
  // ignored.
  static std::string path_of(Provider p, const std::string& model = "m") {
    if (p == Provider::OpenAI) return kOpenAiPath;
    if (p == Provider::Anthropic) return kAnthropicPath;
    return "/v1beta/models/" + net::encode_path_segment(model) + ":generateContent";
  }

  // The reply text as "ok:<text>", or the failure text.
  static std::string call(Provider p, std::string model = "m", std::string key = "KEY-SECRET",
                          std::uint32_t max = 5) {
    // The task is both created and run inside the try, so an Error from either step becomes text.
    // The "ok:" prefix keeps an empty reply ("ok:") apart from an empty failure text. Exceptions
    // of other types are not caught here and fail the test.
    try {
      Task<std::string> task = p == Provider::OpenAI      ? chat_openai(key, model, "Hi", max)
                               : p == Provider::Anthropic ? chat_anthropic(key, model, "Hi", max)
                                                          : chat_google(key, model, "Hi", max);
      return "ok:" + run_sync(std::move(task));
    } catch (const Error& e) {
      return e.what();
    }
  }

};

TEST_F(Providers, RequestBodiesAndHeaders) {
  struct Case {
    Provider provider;
    std::string model;
    std::uint32_t max;
    // Compared as text, not as parsed JSON, so spacing and key order count. The keys stand in
    // alphabetical order at each level.
    std::string body;
    // Only the headers listed are checked; an empty list leaves just the content type to verify.
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // A limit of 0 is sent as 0 and not dropped as if it were unset.
  const std::vector<Case> cases = {
      {Provider::OpenAI, "m", 5,
       R"({"max_tokens":5,"messages":[{"content":"Hi","role":"user"}],"model":"m","temperature":0.7})",
       {{"authorization", "Bearer KEY-SECRET"}}},
      {Provider::OpenAI, "m", 0,
       R"({"max_tokens":0,"messages":[{"content":"Hi","role":"user"}],"model":"m","temperature":0.7})",
       {}},
      // Reasoning models take max_completion_tokens and no temperature.
      {Provider::OpenAI, "o3-mini", 5,
       R"({"max_completion_tokens":5,"messages":[{"content":"Hi","role":"user"}],"model":"o3-mini"})", {}},
      {Provider::Anthropic, "claude-x", 5,
       R"({"max_tokens":5,"messages":[{"content":"Hi","role":"user"}],"model":"claude-x"})",
       {{"x-api-key", "KEY-SECRET"}, {"anthropic-version", "2023-06-01"}}},
      {Provider::Google, "gemini-2.5-flash", 5,
       R"({"contents":[{"parts":[{"text":"Hi"}]}],"generationConfig":{"maxOutputTokens":5}})",
       {{"x-goog-api-key", "KEY-SECRET"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Clears the earlier cases' requests, so the single recorded request belongs to this case.
    server().reset();
    // The result is dropped on purpose: no answer is scripted here, and only the outgoing request
    // matters.
    call(c.provider, c.model, "KEY-SECRET", c.max);
    auto seen = server().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, path_of(c.provider, c.model));
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    for (const auto& [name, value] : c.headers) EXPECT_EQ(seen[0].header(name), value) << name;
  }
}

TEST_F(Providers, GoogleModelIsOneEncodedSegmentAndKeyNeverInAddress) {
  // The answer is registered under the encoded path, so "boom" comes back only if the slash and
  // the space were both escaped. An unescaped slash would split the model into two segments.
  server().on("POST", "/v1beta/models/a%2Fb%20c:generateContent",
              FakeAnswer{.status = 500, .body = R"({"error":{"message":"boom"}})"});
  EXPECT_EQ(call(Provider::Google, "a/b c"), "Google HTTP 500 Internal Server Error: boom");
  auto seen = server().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target.find("KEY-SECRET"), std::string::npos);
  // The key goes in a header, so the target needs no query string at all.
  EXPECT_EQ(seen[0].target.find('?'), std::string::npos);
}

TEST_F(Providers, ReplyWalk) {
  struct Case {
    Provider provider;
    std::string body;
    std::string want;
  };
  // An empty string is a valid reply and whitespace is kept untouched, while a missing, null or
  // wrongly typed step gives the "empty content" failure. For Anthropic only the first content
  // block counts: a text block after a tool_use block is not looked for.
  const std::vector<Case> cases = {
      {Provider::OpenAI, R"({"choices":[{"message":{"content":""}}]})", "ok:"},
      {Provider::OpenAI, R"({"choices":[{"message":{"content":"\n\n Hello \n\n"}}]})", "ok:\n\n Hello \n\n"},
      {Provider::OpenAI, R"({"choices":[]})", "OpenAI returned empty content"},
      {Provider::OpenAI, R"({"choices":[{"message":{"content":null}}]})", "OpenAI returned empty content"},
      {Provider::OpenAI, R"({"choices":{"message":{"content":"x"}}})", "OpenAI returned empty content"},
      {Provider::Anthropic, R"({"content":[{"type":"text","text":"Yo"}]})", "ok:Yo"},
      {Provider::Anthropic, R"({"content":[{"type":"tool_use","id":"t"},{"type":"text","text":"late"}]})",
       "Anthropic returned empty content"},
      {Provider::Anthropic, R"({"content":[{"text":42}]})", "Anthropic returned empty content"},
      {Provider::Google, R"({"candidates":[{"content":{"parts":[{"text":"G"}]}}]})", "ok:G"},
      {Provider::Google, R"({"candidates":[{"finishReason":"SAFETY"}]})", "Google returned empty content"},
      {Provider::Google, R"({"candidates":[{"content":{"parts":[]}}]})", "Google returned empty content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Cases for the same provider share a path, so each registration has to take over from the one
    // before it.
    server().on("POST", path_of(c.provider), FakeAnswer{.body = c.body});
    EXPECT_EQ(call(c.provider), c.want);
  }
}

TEST_F(Providers, StatusFailures) {
  struct Case {
    Provider provider;
    unsigned status;
    std::string body;
    std::string want;
  };
  // The detail after the colon is error.message when that is a string. Otherwise it is the whole
  // body written again without spaces and with sorted keys: the 429 case goes in as z, error, a
  // and comes out as a, error, z, because its message is the number 7.
  const std::vector<Case> cases = {
      {Provider::OpenAI, 401, R"({"error":{"message":"Invalid key"}})", "OpenAI HTTP 401 Unauthorized: Invalid key"},
      {Provider::Anthropic, 401, R"({"error":{"message":"Invalid key","type":"auth"}})",
       "Anthropic HTTP 401 Unauthorized: Invalid key"},
      {Provider::Google, 401, R"({"error":{"message":"Invalid key"}})", "Google HTTP 401 Unauthorized: Invalid key"},
      {Provider::OpenAI, 400, R"({ "detail" : "bad" })", R"(OpenAI HTTP 400 Bad Request: {"detail":"bad"})"},
      {Provider::OpenAI, 429, R"({"z":1,"error":{"message":7},"a":[true]})",
       R"(OpenAI HTTP 429 Too Many Requests: {"a":[true],"error":{"message":7},"z":1})"},
      {Provider::Anthropic, 599, R"({"x":1})", R"(Anthropic HTTP 599 <unknown status code>: {"x":1})"},
      // A body that is not JSON fails bare, whatever the status.
      {Provider::OpenAI, 502, "<html><body>Bad gateway</body></html>", "error decoding response body"},
      {Provider::Google, 200, "not json", "error decoding response body"},
      {Provider::Anthropic, 200, "", "error decoding response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server().on("POST", path_of(c.provider), FakeAnswer{.status = c.status, .body = c.body});
    EXPECT_EQ(call(c.provider), c.want);
  }
}

TEST_F(Providers, NoAnswerStallAndRefusedConnection) {
  // Shortens the wait, so that a silent server fails after 300 ms instead of the normal timeout.
  net::testing::set_timeout_override(300ms);
  // Kept for the expected messages and for pointing the providers back at the end.
  const std::string base = server().base_url();
  for (Provider p : {Provider::OpenAI, Provider::Anthropic, Provider::Google}) {
    const std::string name = p == Provider::OpenAI ? "OpenAI" : p == Provider::Anthropic ? "Anthropic" : "Google";
    SCOPED_TRACE(name);
    server().on("POST", path_of(p), FakeAnswer{.never_answer = true});
    std::string silent = call(p);
    EXPECT_EQ(silent, name + " request failed: error sending request for url (" + base + path_of(p) + ")");
    EXPECT_EQ(silent.find("KEY-SECRET"), std::string::npos);

    // Here the answer starts and then stops partway, so the failure comes while reading the body
    // and its text names neither provider nor address. The OpenAI-shaped body serves all three
    // because it never arrives whole.
    server().on("POST", path_of(p), FakeAnswer{.body = R"({"choices":[]})", .stall_after = 3});
    EXPECT_EQ(call(p), "request or response body error");
  }

  // A port nobody listens on.
  std::string refused_base;
  {
    // The server lives only to the end of this block. Its destructor gives up the port, while the
    // copied address remains usable as one that refuses connections.
    FakeHttpServer gone;
    refused_base = gone.base_url();
  }
  point_providers_at(refused_base);
  std::string refused = call(Provider::Google);
  // Restored straight after the call and ahead of the check, so later tests reach the shared
  // server again.
  point_providers_at(base);
  EXPECT_EQ(refused, "Google request failed: error sending request for url (" + refused_base +
                         path_of(Provider::Google) + ")");
}

}  // namespace
}  // namespace quenza

/*
 * Checks the usage report, whose rows come in a fixed order: openai, anthropic, google, tavily.
 * Tests write keys into the settings table of a temporary database, call fetch_provider_usage by
 * name and compare the rows as JSON. The OpenAI and Tavily checks send real requests, which reach
 * a fake server through base URLs from the environment; the Anthropic and Google rows depend on
 * the key alone. How a Tavily answer turns into a row is also tested directly, without a request.
 */
#include "providers/provider_usage.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "db/migrations.hpp"
#include "commands/registry.hpp"
#include "workspace/settings.hpp"
#include "fakes/fake_http.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "shell/app.hpp"
#include "support/async.hpp"
#include "support/fake_provider_suite.hpp"
#include "support/temp_env.hpp"
#include "util/test_seams.hpp"

namespace quenza {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::run_sync;
using namespace std::chrono_literals;

const char* kUnset = R"({"provider":"P","keySet":false,"ok":false,"summary":"No key configured",)"
                     R"("detail":null,"used":null,"limit":null,"remaining":null,"unit":null})";

std::string unset_text(const std::string& provider) {
  std::string s = kUnset;
  // The quotes are part of the search, so only the three characters of the placeholder value are
  // replaced.
  return s.replace(s.find("\"P\""), 3, "\"" + provider + "\"");
}

class ProviderUsage : public quenza::testing::FakeProviderSuite {
 protected:
  static void SetUpTestSuite() { start_fake_providers({"QUENZA_OPENAI_BASE_URL", "QUENZA_TAVILY_BASE_URL"}); }
  // The migrations create the settings table, so they must run before a test calls set_key.
  void SetUp() override {
    FakeProviderSuite::SetUp();
    reset_pool_for_tests();
    auto c = sql::Connection::open(db_path(app));
    apply_migrations(c);
  }
  void TearDown() override {
    FakeProviderSuite::TearDown();
    reset_pool_for_tests();
  }

  // Written straight into the table: the fixture is the settings row, not
  // the command that saves it.
  void set_key(const std::string& key, const std::string& value) {
    auto c = sql::Connection::open(db_path(app));
    // REPLACE lets a test store the same key twice, as KeyOnlyRows does.
    c.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)").bind_all(key, value).run();
  }
  Json report() {
    CallOutcome out = run_sync(call_command(app, "fetch_provider_usage", Json::object()));
    // ASSERT cannot be used in a function that returns a value, so after a failure the error is
    // printed and the test goes on with whatever value came back.
    EXPECT_TRUE(out.ok) << out.error;
    return out.value;
  }
  testing::TempHome home;
  App app;
};

TEST_F(ProviderUsage, NoKeysGivesFourUnsetRows) {
  const std::string want = "[" + unset_text("openai") + "," + unset_text("anthropic") + "," +
                           unset_text("google") + "," + unset_text("tavily") + "]";
  EXPECT_EQ(dump_json(report()), want);
  set_key("openai_api_key", "k");
  {
    auto c = sql::Connection::open(db_path(app));
    // A key was stored just before, so the same four unset rows now show that a failing read of
    // the settings is reported as having no keys, not as an error.
    c.exec("DROP TABLE settings");
  }
  EXPECT_EQ(dump_json(report()), want);
  // Without a key a provider is not contacted at all.
  EXPECT_EQ(server().request_count(), 0u);
}

TEST_F(ProviderUsage, KeyOnlyRows) {
  // Space, tab and no-break space together still count as no key.
  set_key("anthropic_api_key", " \t\u00a0 ");
  set_key("google_api_key", "anything");
  Json rows = report();
  EXPECT_EQ(dump_json(rows[1]), unset_text("anthropic"));
  // Any text passes as a Google key: "ok" here means only that a key is set, since no request is
  // made to check it.
  EXPECT_EQ(dump_json(rows[2]),
            R"({"provider":"google","keySet":true,"ok":true,"summary":"Key set — usage only in Google AI Studio / Cloud",)"
            R"("detail":"Gemini API keys do not expose remaining quota through a simple usage endpoint.",)"
            R"("used":null,"limit":null,"remaining":null,"unit":null})");
  set_key("anthropic_api_key", "a");
  EXPECT_EQ(dump_json(report()[1]),
            R"({"provider":"anthropic","keySet":true,"ok":true,"summary":"Key set — usage only in Anthropic Console",)"
            R"("detail":"Anthropic does not expose remaining credits on a standard API key.",)"
            R"("used":null,"limit":null,"remaining":null,"unit":null})");
  EXPECT_EQ(server().request_count(), 0u);
}

TEST_F(ProviderUsage, OpenAiCheck) {
  // The spaces must be gone before the key reaches the Authorization header, checked below.
  set_key("openai_api_key", "  sk-SECRET ");
  std::string body;
  // Each "é" takes two bytes in UTF-8, so the limit of 240 is shown to count characters: a cut at
  // 240 bytes would leave only 120 of them.
  for (int i = 0; i < 300; ++i) body += "é";
  server().on("GET", "/v1/models", FakeAnswer{.status = 401, .body = body});
  Json row = report()[0];
  EXPECT_EQ(row["summary"], "Key check failed (401 Unauthorized)");
  std::string want_detail;
  for (int i = 0; i < 240; ++i) want_detail += "é";
  EXPECT_EQ(row["detail"], want_detail);
  EXPECT_EQ(row["keySet"], true);
  EXPECT_EQ(row["ok"], false);
  auto seen = server().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/models");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-SECRET");
  EXPECT_EQ(seen[0].body, "");

  // Registering the route again replaces its answer for the next request.
  server().on("GET", "/v1/models", FakeAnswer{.body = R"({"data":[]})"});
  EXPECT_EQ(dump_json(report()[0]),
            R"({"provider":"openai","keySet":true,"ok":true,"summary":"Key valid — remaining $ not available via this key type",)"
            R"("detail":"OpenAI only exposes spend/usage via an Admin API key (org owners). Check balance at platform.openai.com/settings/organization/billing.",)"
            R"("used":null,"limit":null,"remaining":null,"unit":null})");

  net::testing::set_timeout_override(300ms);
  server().on("GET", "/v1/models", FakeAnswer{.never_answer = true});
  // When no answer comes, the error text goes into the summary and the detail stays null; an error
  // status, by contrast, puts the body into the detail.
  EXPECT_EQ(dump_json(report()[0]),
            R"({"provider":"openai","keySet":true,"ok":false,"summary":"Key check failed: error sending request for url ()" +
                server().base_url() + R"j(/v1/models)","detail":null,"used":null,"limit":null,"remaining":null,"unit":null})j");
}

TEST_F(ProviderUsage, TavilyRows) {
  struct Case { std::string body; std::string want; };
  // What is left is limit minus usage and never below zero: 1000 - 150 = 850, but 1000 - 1200
  // gives 0. Rounding affects only the text, so 12.6 reads as 13 while "used" keeps 12.6. The
  // key's own figures come before the account's, each for itself: usage 5 wins over 9, the absent
  // limit falls back to 20, and 15 are left. A number given as text counts as absent. A missing
  // plan name becomes "plan", but an empty one stays empty.
  const std::vector<Case> cases = {
      {R"({"key":{"usage":150,"limit":1000},"account":{"current_plan":"Researcher"}})",
       R"j("summary":"850 credits left (150 / 1000 used · Researcher)","detail":null,"used":150.0,"limit":1000.0,"remaining":850.0,"unit":"credits"})j"},
      {R"({"key":{"usage":1200,"limit":1000}})",
       R"j("summary":"0 credits left (1200 / 1000 used · plan)","detail":null,"used":1200.0,"limit":1000.0,"remaining":0.0,"unit":"credits"})j"},
      {R"({"account":{"plan_usage":12.6}})",
       R"j("summary":"13 credits used this cycle · plan (unlimited)","detail":null,"used":12.6,"limit":null,"remaining":null,"unit":"credits"})j"},
      {R"({"key":{"limit":50},"account":{"current_plan":""}})",
       R"j("summary":"Key OK · ","detail":null,"used":null,"limit":50.0,"remaining":null,"unit":"credits"})j"},
      {R"({"key":{"usage":"150","limit":1000},"account":{"current_plan":7}})",
       R"j("summary":"Key OK · plan","detail":null,"used":null,"limit":1000.0,"remaining":null,"unit":"credits"})j"},
      {R"({"key":{"usage":5},"account":{"plan_usage":9,"plan_limit":20}})",
       R"j("summary":"15 credits left (5 / 20 used · plan)","detail":null,"used":5.0,"limit":20.0,"remaining":15.0,"unit":"credits"})j"},
      {"not json", R"("summary":"Key OK · plan","detail":null,"used":null,"limit":null,"remaining":null,"unit":"credits"})"},
      {R"({"key":[1],"account":"x"})",
       R"j("summary":"Key OK · plan","detail":null,"used":null,"limit":null,"remaining":null,"unit":"credits"})j"},
  };
  // Shared by all cases, even a body that is not JSON: an unreadable answer still leaves the key
  // valid.
  const std::string head = R"({"provider":"tavily","keySet":true,"ok":true,)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(dump_json(tavily_usage_row(c.body)), head + c.want);
  }
}

TEST_F(ProviderUsage, TavilyThroughTheService) {
  set_key("tavily_api_key", "tv-SECRET");
  server().on("GET", "/usage",
              FakeAnswer{.body = R"({"key":{"usage":150,"limit":1000},"account":{"current_plan":"Researcher"}})"});
  Json row = report()[3];
  EXPECT_EQ(row["summary"], "850 credits left (150 / 1000 used · Researcher)");
  // at() throws if no request was recorded, so a missing call fails the test cleanly.
  EXPECT_EQ(server().requests().at(0).header("authorization"), "Bearer tv-SECRET");

  server().on("GET", "/usage", FakeAnswer{.status = 500, .body = std::string(250, 'x')});
  row = report()[3];
  EXPECT_EQ(row["summary"], "Usage API 500 Internal Server Error");
  // The error body is cut to 200 characters here, not to the 240 of the OpenAI row.
  EXPECT_EQ(row["detail"], std::string(200, 'x'));
  EXPECT_EQ(row["ok"], false);
}

// Each answer is held until both requests have arrived: checks run one
// after the other would time out instead.
TEST_F(ProviderUsage, ChecksOverlap) {
  set_key("openai_api_key", "o");
  set_key("tavily_api_key", "t");
  // Bounds the wait, so checks that do not overlap fail after about three seconds instead of
  // hanging.
  net::testing::set_timeout_override(3s);
  server().on("GET", "/v1/models", FakeAnswer{.body = "{}", .hold_until_requests = 2});
  server().on("GET", "/usage", FakeAnswer{.body = R"({"key":{"usage":1}})", .hold_until_requests = 2});
  Json rows = report();
  EXPECT_EQ(rows[0]["ok"], true) << rows[0]["summary"];
  // A usage figure without any limit is worded as unlimited, and the unit stays plural even for 1.
  EXPECT_EQ(rows[3]["summary"], "1 credits used this cycle · plan (unlimited)");
}

}  // namespace
}  // namespace quenza

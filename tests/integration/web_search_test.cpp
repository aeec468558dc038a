// search_web through the running binary's command bridge, against a
// loopback fake of the search service.
#include <gtest/gtest.h>

#include "fakes/fake_http.hpp"
#include "support/app_process.hpp"

using namespace quenza::testing;
using quenza::Json;

TEST(WebSearchBridge, SettingsKeyAndBody) {
  FakeHttpServer tavily;
  tavily.on("POST", "/search", FakeAnswer{.body = R"({"results":[{"title":"T","url":"https://x.test","content":"c"}]})"});
  AppProcess app(AppOptions{.env = {"QUENZA_TAVILY_BASE_URL=" + tavily.base_url()}});
  auto save = [&](const std::string& key, const std::string& value) {
    ASSERT_EQ(app.post_ipc("save_setting", {{"key", key}, {"value", value}}), Json::parse(R"({"ok":null})"));
  };
  // With a usable key saved as well, the refusal can only come from the switch: "TRUE" does not
  // count as "true".
  save("web_search_enabled", "TRUE");
  save("tavily_api_key", " k ");
  EXPECT_EQ(app.post_ipc("search_web", {{"query", "q"}}),
            Json({{"error", "Web search is not enabled. Turn it on to search the public web."}}));
  save("web_search_enabled", "true");
  // A key made of blanks counts as no key.
  save("tavily_api_key", "   ");
  EXPECT_EQ(app.post_ipc("search_web", {{"query", "q"}}),
            Json({{"error", "Web search needs a Tavily API key. Add it in Settings → Providers."}}));
  save("tavily_api_key", " k ");
  // Blanks around the query and the key are cut before sending: "  q  " goes out as "q" and " k "
  // as "k".
  Json reply = app.post_ipc("search_web", {{"query", "  q  "}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"]["hits"], Json::parse(R"([{"title":"T","url":"https://x.test","snippet":"c"}])"));
  // One request in all shows that the two refused searches never reached the service, and makes
  // requests()[0] valid.
  ASSERT_EQ(tavily.request_count(), 1u);
  EXPECT_EQ(tavily.requests()[0].body,
            R"({"api_key":"k","include_answer":false,"max_results":5,"query":"q","search_depth":"basic"})");
}

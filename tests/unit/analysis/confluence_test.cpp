// The Confluence page fetch against loopback fakes of a Confluence site.
#include <gtest/gtest.h>

#include "analysis/confluence.hpp"
#include "fakes/fake_http.hpp"
#include "net/http_client.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/outcome.hpp"
#include "util/test_seams.hpp"

using namespace quenza;
using quenza::testing::CommandEnv;
using quenza::testing::FakeAnswer;
using quenza::testing::FakeHttpServer;
using quenza::testing::run_sync;

namespace {

// Serves one page from a loopback site and fetches it through the app. A failure comes back as
// text starting with "error: ", so success and failure are both checked by comparing strings.
class ConfluenceFetch : public ::testing::Test {
 protected:
  // Clears the timeout set by ClientFailures, so that it does not carry over into later tests.
  void TearDown() override { net::testing::set_timeout_override(std::nullopt); }
  std::string fetch(const std::string& url) {
    return quenza::testing::outcome([&] { return run_sync(fetch_confluence_content(env.app(), url)); });
  }
  void page(FakeAnswer a) { site.on("GET", "/wiki/page", std::move(a)); }
  std::string page_url() const { return site.base_url() + "/wiki/page"; }

  FakeHttpServer site;
  CommandEnv env;
};

// Tags act as spaces, and runs of white space shrink to one with the ends trimmed. A lone closing
// bracket is dropped as well, while entities and the text inside a script element stay as they
// are.
TEST(ConfluenceMarkup, TagSwitchAndJoin) {
  const std::pair<const char*, const char*> cases[] = {
      {"a<b>c</b>d", "a c d"}, {"x > y", "x y"},          {"<p><br/></p>", ""},
      {"&amp; <i>x", "&amp; x"}, {"  one\n\ttwo  ", "one two"}, {"<script>var a;</script>", "var a;"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(strip_page_markup(in), want);
  }
}

TEST_F(ConfluenceFetch, PageTextAndStatus) {
  page({.headers = {{"Content-Type", "text/html"}}, .body = "<h1>Title</h1><p>Body text</p>"});
  EXPECT_EQ(fetch(page_url()), "Title Body text");

  // The bytes E9 and E8 are é and è in ISO-8859-1 but not valid UTF-8 here, so the result shows
  // that the declared charset is used.
  page({.headers = {{"Content-Type", "text/html; charset=ISO-8859-1"}}, .body = "caf\xE9 <b>cr\xE8me</b>"});
  EXPECT_EQ(fetch(page_url()), "café crème");

  std::string long_body = "<html>";
  for (int i = 0; i < 100; ++i) long_body += "ü<b>x</b>";
  page({.status = 403, .headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = long_body});
  std::string head;
  std::size_t pos = 0, n = 0;
  // The error quotes the first 200 characters of the raw body, not bytes. The opening tag gives 6,
  // 21 full repeats of 9 give 189, and 5 more end at the x; with 22 two-byte letters that makes
  // 222 bytes.
  while (n < 200) {
    std::size_t len = (static_cast<unsigned char>(long_body[pos]) >= 0x80) ? 2 : 1;
    head += long_body.substr(pos, len);
    pos += len;
    ++n;
  }
  EXPECT_EQ(fetch(page_url()), "error: HTTP 403 Forbidden: " + head);
}

TEST_F(ConfluenceFetch, TokenOnlyForTheConfiguredOrigin) {
  FakeHttpServer other;
  other.on("GET", "/wiki/page", FakeAnswer{.headers = {{"Content-Type", "text/html"}}, .body = "other"});
  page({.headers = {{"Content-Type", "text/html"}}, .body = "ok"});
  // Looks at the latest request only, and is also false when there was none, so each use follows a
  // fetch whose text has been checked.
  auto auth_seen = [](const FakeHttpServer& s) {
    auto requests = s.requests();
    return !requests.empty() && requests.back().header("Authorization").has_value();
  };

  env.set_setting("confluence_token", "secret-token");
  EXPECT_EQ(fetch(page_url()), "ok");
  EXPECT_FALSE(auth_seen(site)) << "no base URL";

  // Same origin, with the host and scheme in another case.
  env.set_setting("confluence_base_url", "HTTP://127.0.0.1:" + std::to_string(site.port()) + "/wiki");
  EXPECT_EQ(fetch(page_url()), "ok");
  ASSERT_TRUE(auth_seen(site));
  EXPECT_EQ(site.requests().back().header("Authorization"), "Bearer secret-token");

  EXPECT_EQ(fetch(other.base_url() + "/wiki/page"), "other");
  EXPECT_FALSE(auth_seen(other)) << "another port";

  // The first request goes to the configured origin, where the token applies; the check is that it
  // is not carried along to the other port.
  site.on("GET", "/wiki/moved",
          FakeAnswer{.status = 302, .headers = {{"Location", other.base_url() + "/wiki/page"}}, .body = ""});
  EXPECT_EQ(fetch(site.base_url() + "/wiki/moved"), "other");
  EXPECT_FALSE(auth_seen(other)) << "after a redirect to another port";

  // The base URL is still set and matches, so only the empty token can account for the missing
  // header.
  env.set_setting("confluence_token", "");
  EXPECT_EQ(fetch(page_url()), "ok");
  EXPECT_FALSE(auth_seen(site)) << "empty token";
}

TEST_F(ConfluenceFetch, ClientFailures) {
  page({.never_answer = true});
  // Without a short limit the silent server would hold the test until the client's own timeout.
  net::testing::set_timeout_override(std::chrono::milliseconds(200));
  EXPECT_EQ(fetch(page_url()), "error: error sending request for url (" + page_url() + ")");
  EXPECT_EQ(fetch("file:///etc/hostname"), "error: builder error");
  // Plain http is refused here while the loopback pages above load over it, and the builder error
  // sets this apart from a request that failed in sending.
  EXPECT_EQ(fetch("http://example.com/wiki/page"), "error: builder error");
}

}  // namespace

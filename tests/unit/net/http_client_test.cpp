/*
 * Exercises the HTTP client against a local fake server, along with the pure text helpers for
 * status lines, URL redaction and path encoding. A typical test registers an answer for a method
 * and path, builds a request from the server's base URL, drives the coroutine send() to its end
 * with run_sync, and then compares the response or the requests the server recorded. Failures are
 * compared as text through outcome(). Tests that need a short limit install it with a scoped
 * override, which has to stay alive for as long as the requests run.
 */
#include "net/http_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "fakes/fake_http.hpp"
#include "support/async.hpp"
#include "util/test_seams.hpp"

namespace quenza::net {
namespace {

using quenza::testing::FakeAnswer;
using quenza::testing::FakeHttpServer;
using quenza::testing::run_sync;
using namespace std::chrono_literals;

// The destructor sets the override back to none, not to an earlier value, so two of these must not
// be nested.
struct TimeoutOverride {
  explicit TimeoutOverride(std::chrono::milliseconds t) { testing::set_timeout_override(t); }
  ~TimeoutOverride() { testing::set_timeout_override(std::nullopt); }
};

// The failure text of a request, or "ok <status>".
std::string outcome(HttpRequest request, BodyFailure mode = BodyFailure::Throw) {
  try {
    HttpResponse r = run_sync(send(std::move(request), mode));
    return fmt::format("ok {}", r.status);
  } catch (const HttpError& e) {
    // Only HttpError becomes text; an exception of another type leaves the function and fails the
    // test.
    return e.what();
  }
}

// Binding to port 0 makes the system choose a free port, so no fixed number can clash with a
// running service. Once the acceptor is gone nothing listens there, which gives FailureTexts a
// refused connection.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();  // closed again when the acceptor goes
}

TEST(HttpStatus, ReasonPhrases) {
  struct Case { int code; std::string_view want; };
  // 299 and 599 have no registered phrase and get the placeholder, so the text is never just a
  // bare number.
  for (const Case& c : {Case{200, "200 OK"}, Case{401, "401 Unauthorized"}, Case{429, "429 Too Many Requests"},
                        Case{500, "500 Internal Server Error"}, Case{502, "502 Bad Gateway"},
                        Case{418, "418 I'm a teapot"}, Case{599, "599 <unknown status code>"},
                        Case{299, "299 <unknown status code>"}}) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(status_text(c.code), c.want);
  }
}

TEST(HttpText, RedactAndEncode) {
  // The whole query is cut, not just the value of the key, and the fragment goes as well.
  EXPECT_EQ(redact_url("https://h/v1/m:generateContent?key=SECRET"), "https://h/v1/m:generateContent");
  EXPECT_EQ(redact_url("http://127.0.0.1:9/a#frag"), "http://127.0.0.1:9/a");
  EXPECT_EQ(encode_path_segment("gemini-2.5-flash"), "gemini-2.5-flash");
  // A space becomes %20 and not "+", and the percent sign itself is encoded as %25, so the segment
  // decodes back to the same text.
  EXPECT_EQ(encode_path_segment("a/b c?d:e%"), "a%2Fb%20c%3Fd%3Ae%25");
}

TEST(HttpClient, SendsRequestAndReadsResponse) {
  FakeHttpServer server;
  // The route is named without a query, yet it answers /echo?x=1: the fake matches on the path,
  // while the recorded target keeps the query.
  server.on("POST", "/echo", FakeAnswer{.status = 201, .headers = {{"X-Reply", "yes"}}, .body = "hello"});
  HttpRequest req{.method = "POST",
                  .url = server.base_url() + "/echo?x=1",
                  .headers = {{"Authorization", "Bearer k", true}, {"Content-Type", "application/json"}},
                  .body = R"({"a":1})",
                  .timeout = 5s};
  HttpResponse r = run_sync(send(std::move(req)));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "hello");
  // The header was set as X-Reply, so this also checks that lookup ignores case.
  EXPECT_EQ(r.header("x-reply"), "yes");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/echo?x=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // An Expect header would ask the server for an interim answer before the body is sent; the
  // client must not add one.
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
}

TEST(HttpClient, UnknownRouteOfFakeAnswers599WithPath) {
  FakeHttpServer server;
  HttpRequest req{.url = server.base_url() + "/nowhere", .timeout = 5s};
  HttpResponse r = run_sync(send(std::move(req)));
  // To send() an unusual status is still a response; it does not throw for it.
  EXPECT_EQ(r.status, 599);
  EXPECT_EQ(r.body, "/nowhere");
}

TEST(HttpClient, FailureTexts) {
  FakeHttpServer server;
  server.on("GET", "/silent", FakeAnswer{.never_answer = true});
  server.on("GET", "/stall", FakeAnswer{.body = std::string(100, 'x'), .stall_after = 10});
  server.on("GET", "/loop", FakeAnswer{.status = 302, .headers = {{"Location", "/loop"}}});
  // Stands in for the 120 s each request asks for, so the silent and stalled routes fail quickly.
  TimeoutOverride quick(300ms);
  std::string base = server.base_url();
  std::string refused = fmt::format("http://127.0.0.1:{}/v1/x?key=SECRET", closed_port());
  struct Case { std::string url; std::string want; };
  // The text tells how far a request got: no connection or no answer names the redacted URL, a
  // body that stops midway gives the body error, and a URL that is refused up front gives "builder
  // error".
  for (const Case& c : {
           Case{base + "/silent?key=SECRET", "error sending request for url (" + base + "/silent)"},
           Case{refused, "error sending request for url (" + redact_url(refused) + ")"},
           Case{base + "/stall", "request or response body error"},
           Case{base + "/loop", "error following redirect"},
           Case{"http://example.com/x", "builder error"},  // plain http beyond loopback
           Case{"ftp://127.0.0.1/x", "builder error"},
           Case{"not a url", "builder error"},
       }) {
    SCOPED_TRACE(c.url);
    HttpRequest req{.url = c.url, .timeout = 120s};
    std::string got = outcome(std::move(req));
    EXPECT_EQ(got, c.want);
    // Checked apart from the wording, so a changed message still may not carry the key from the
    // query.
    EXPECT_EQ(got.find("SECRET"), std::string::npos);
  }
}

TEST(HttpClient, StalledBodyCanBeReadAsEmpty) {
  FakeHttpServer server;
  server.on("GET", "/stall", FakeAnswer{.status = 401, .body = std::string(100, 'x'), .stall_after = 10});
  TimeoutOverride quick(300ms);
  HttpRequest req{.url = server.base_url() + "/stall", .timeout = 12s};
  // With BodyFailure::Empty the status survives a failed body. The 10 bytes that did arrive are
  // dropped: the body is "", not ten x's.
  HttpResponse r = run_sync(send(std::move(req), BodyFailure::Empty));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "");
}

TEST(HttpClient, FollowsRedirectToFinalAnswer) {
  FakeHttpServer server;
  // The Location is a bare path, so the client has to resolve it against the URL it asked for.
  server.on("GET", "/old", FakeAnswer{.status = 301, .headers = {{"Location", "/new"}}});
  server.on("GET", "/new", FakeAnswer{.body = "here"});
  HttpRequest req{.url = server.base_url() + "/old", .timeout = 5s};
  HttpResponse r = run_sync(send(std::move(req)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "here");
}

TEST(HttpClient, MultipartBody) {
  FakeHttpServer server;
  // No route is registered for /upload and the answer is ignored; only what the server recorded
  // matters here.
  HttpRequest req{.method = "POST", .url = server.base_url() + "/upload", .timeout = 5s};
  req.parts.push_back(MultipartPart{.name = "model", .data = "whisper-1"});
  req.parts.push_back(MultipartPart{.name = "file", .data = "RIFF", .filename = "a.wav", .content_type = "audio/wav"});
  run_sync(send(std::move(req)));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].header("content-type")->starts_with("multipart/form-data; boundary="));
  // A part without file name and content type has just its name line before the blank line.
  EXPECT_NE(seen[0].body.find("name=\"model\"\r\n\r\nwhisper-1\r\n"), std::string::npos);
  EXPECT_NE(seen[0].body.find("name=\"file\"; filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\nRIFF"),
            std::string::npos);
}

// The request keeps work on the awaiting executor: run() returns only once
// the answer has been delivered.
TEST(HttpClient, InFlightRequestKeepsIoContextRunning) {
  FakeHttpServer server;
  server.on("GET", "/slow", FakeAnswer{.body = "done", .delay = 200ms});
  asio::io_context io;
  std::optional<std::string> body;
  std::string url = server.base_url() + "/slow";
  // The coroutine uses url and body by reference, so both must outlive io.run().
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        HttpRequest req{.url = url, .timeout = 5s};
        HttpResponse r = co_await send(std::move(req));
        body = r.body;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(body, "done");
}

TEST(HttpClient, ConcurrentRequestsOverlap) {
  FakeHttpServer server;
  server.on("GET", "/both", FakeAnswer{.body = "ok", .hold_until_requests = 8});
  TimeoutOverride bound(5s);
  // The futures are awaited on the test thread, which does not run the shared io context itself,
  // so workers must be running before the first get().
  Runtime::get().start_workers();
  std::vector<std::future<HttpResponse>> futures;
  for (int i = 0; i < 8; ++i) {
    HttpRequest req{.url = server.base_url() + "/both", .timeout = 5s};
    futures.push_back(asio::co_spawn(Runtime::get().io(), send(std::move(req)), asio::use_future));
  }
  // Each answer is held until eight requests have arrived, so requests sent one by one would time
  // out, and get() would rethrow that error here.
  for (auto& f : futures) EXPECT_EQ(f.get().status, 200);
}

}  // namespace
}  // namespace quenza::net

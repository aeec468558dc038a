#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenza::testing {

// One request as the fake server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // path with query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string path() const;  // target without the query
  // The first header of that name (ASCII case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// A scripted answer.
struct FakeAnswer {
  unsigned status = 200;
  // Sent as given; Content-Type application/json is added when none is named.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait this long after reading the request before answering.
  std::chrono::milliseconds delay{0};
  // Answer only once the server has received this many requests in all
  // (lets a test prove that requests overlap without timing them).
  std::size_t hold_until_requests = 0;
  // Read the request, then send nothing until the server stops.
  bool never_answer = false;
  // Send the head (announcing the whole body's length) and only this many
  // bytes of the body, then go silent until the server stops.
  std::optional<std::size_t> stall_after;
};

// A loopback HTTP/1.1 server on 127.0.0.1 (port chosen by the system) with
// its own thread. Routes are matched by method and path (query ignored);
// an unknown route answers 599 with the path as body. Every request is
// recorded before it is answered.
//
//   FakeHttpServer server;
//   server.on("POST", "/v1/chat/completions", {.status = 401, .body = R"({"error":...})"});
//   setenv("QUENZA_OPENAI_BASE_URL", server.base_url().c_str(), 1);
//   ... server.requests()[0].body ...
class FakeHttpServer {
 public:
  using Responder = std::function<FakeAnswer(const RecordedRequest&)>;

  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::uint16_t port() const;

  // Answers every request of the route the same way (replacing an earlier
  // script of that route). The method "*" matches any method; a path ending
  // in '*' matches every path that begins with the rest, when no route
  // names the path itself.
  void on(std::string method, std::string path, FakeAnswer answer);
  // Answers by calling `responder` (on the server thread) for each request.
  void on(std::string method, std::string path, Responder responder);
  // Answers the route's requests in turn; the last answer repeats.
  void on_sequence(std::string method, std::string path, std::vector<FakeAnswer> answers);

  // Forgets routes and recorded requests.
  void reset();

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `n` requests were received; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  class Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

// An OpenAI embeddings reply to `request`: one vector of 1536 floats per
// input, as the real model returns, the same vector for every text.
FakeAnswer embedding_vectors(const RecordedRequest& request);

}  // namespace quenza::testing

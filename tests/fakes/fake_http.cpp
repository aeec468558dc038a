/*
 * Runs a scripted HTTP server on one background thread, with a coroutine for each connection. The
 * test thread installs routes keyed by "METHOD path"; session reads one request, record stores it
 * and picks the answer, and session then applies the delay, hold or stall before writing. Routes
 * and recorded requests are shared between both threads under m_mutex. A new request wakes waiters
 * in two ways: m_changed for test threads blocked in wait_for, and m_signal for coroutines holding
 * back an answer.
 */
#include "fakes/fake_http.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quenza::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Compares ASCII letters without regard to case. The casts matter because std::tolower is
// undefined for negative values, which a plain char can hold.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Holds either a responder or a non-empty list of answers; record tries the responder first. With
// neither, the index computed from answers.size() - 1 would wrap around.
struct Route {
  std::vector<FakeAnswer> answers;  // used in turn, the last repeats
  std::size_t next = 0;
  FakeHttpServer::Responder responder;
};

std::string head_text(const FakeAnswer& a) {
  std::string head = fmt::format("HTTP/1.1 {} Fake\r\n", a.status);
  bool has_type = false;
  for (const auto& [name, value] : a.headers) {
    has_type = has_type || iequals(name, "content-type");
    head += fmt::format("{}: {}\r\n", name, value);
  }
  if (!has_type) head += "Content-Type: application/json\r\n";
  // The length is that of the whole body even when session will send only part of it, so a stalled
  // answer leaves the client waiting for the rest. "Connection: close" matches session, which
  // serves a single request per connection.
  head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", a.body.size());
  return head;
}

}  // namespace

// Without a "?" find returns npos, and substr then yields the whole target.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

class FakeHttpServer::Impl {
 public:
  Impl() : m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), m_signal(m_io) {
    // The timer is never meant to expire: waiting on it ends through cancel() in record, and the
    // expiry stays in force for the next wait.
    m_signal.expires_at(asio::steady_timer::time_point::max());
    m_port = m_acceptor.local_endpoint().port();
    // Queued before the thread starts, because run() returns at once when the io_context has no
    // work. The acceptor is already listening by now, so a client may connect as soon as the
    // constructor returns.
    asio::co_spawn(m_io, accept_loop(), asio::detached);
    m_thread = std::thread([this] { m_io.run(); });
  }

  ~Impl() {
    // Stopping abandons coroutines parked in wait_forever, which would otherwise keep run() busy
    // and the join below blocked.
    m_io.stop();
    m_thread.join();
  }

  std::uint16_t port() const { return m_port; }

  void set_route(std::string key, Route route) {
    std::lock_guard lock(m_mutex);
    // Replaces the whole route, so a sequence set again starts from its first answer.
    m_routes[std::move(key)] = std::move(route);
  }

  void reset() {
    std::lock_guard lock(m_mutex);
    m_routes.clear();
    m_requests.clear();
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= n; });
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await m_acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(m_io, session(std::move(socket)), asio::detached);
    }
  }

  // Records the request and picks its answer (599 with the path when no
  // route matches).
  FakeAnswer record(RecordedRequest request) {
    std::unique_lock lock(m_mutex);
    // Stored before the route lookup, so requests that end in a 599 are counted and can be
    // inspected too.
    m_requests.push_back(request);
    m_changed.notify_all();
    m_signal.cancel();  // wakes answers held for a request count
    auto it = m_routes.find(request.method + " " + request.path());
    if (it == m_routes.end()) it = m_routes.find("* " + request.path());
    // A route whose path ends in '*' takes every path that begins with the rest.
    for (auto r = m_routes.begin(); it == m_routes.end() && r != m_routes.end(); ++r) {
      const std::string& key = r->first;
      if (key.ends_with('*') && (request.method + " " + request.path()).starts_with(key.substr(0, key.size() - 1)))
        it = r;
    }
    if (it == m_routes.end()) {
      FakeAnswer missing{.status = 599, .headers = {{"Content-Type", "text/plain"}}, .body = request.path()};
      return missing;
    }
    Route& route = it->second;
    if (route.responder) {
      // The responder is copied and the lock released before the call, so it may call requests()
      // or on() on this server without deadlocking, and replacing its route meanwhile does not
      // destroy it.
      auto responder = route.responder;
      lock.unlock();
      return responder(request);
    }
    // With two answers the index runs 0, 1, 1, 1: next keeps counting, and the minimum holds it at
    // the last entry.
    const FakeAnswer& answer = route.answers[std::min(route.next, route.answers.size() - 1)];
    ++route.next;
    return answer;
  }

  asio::awaitable<void> wait_forever() {
    asio::steady_timer forever(m_io, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    try {
      beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      // The parser's default limit for a request body is 1 MiB; this raises it to 512 MiB so that
      // large uploads are read in full.
      parser.body_limit(512ull * 1024 * 1024);
      co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
      auto& msg = parser.get();
      RecordedRequest request;
      request.method = std::string(msg.method_string());
      request.target = std::string(msg.target());
      for (const auto& field : msg) request.headers.emplace_back(field.name_string(), field.value());
      request.body = msg.body();
      FakeAnswer answer = record(std::move(request));

      if (answer.delay.count() > 0) {
        asio::steady_timer timer(m_io, answer.delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      // This request is already counted, so a value of 1 does not wait. The count is checked again
      // after each wake-up because one cancel() stands for one new request. Check, wait and cancel
      // all happen on the server thread, so no wake-up falls between the check and the wait.
      // Cancelling reports an error, which redirect_error keeps from being thrown.
      while (request_count() < answer.hold_until_requests) {
        boost::system::error_code ignored;
        co_await m_signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      if (answer.never_answer) co_await wait_forever();

      std::string head = head_text(answer);
      if (answer.stall_after) {
        // A limit beyond the body's size sends all of it, and 0 sends the head alone. Either way
        // the socket stays open in this suspended coroutine.
        std::string part = head + answer.body.substr(0, *answer.stall_after);
        co_await asio::async_write(socket, asio::buffer(part), asio::use_awaitable);
        co_await wait_forever();
      }
      std::string whole = head + answer.body;
      co_await asio::async_write(socket, asio::buffer(whole), asio::use_awaitable);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    } catch (const std::exception&) {
      // The client went away; nothing to answer.
    }
  }

  std::size_t request_count() const {
    std::lock_guard lock(m_mutex);
    return m_requests.size();
  }

  asio::io_context m_io;
  tcp::acceptor m_acceptor;
  asio::steady_timer m_signal;
  std::uint16_t m_port = 0;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::map<std::string, Route> m_routes;
  std::vector<RecordedRequest> m_requests;
  std::thread m_thread;
};

FakeHttpServer::FakeHttpServer() : m_impl(std::make_unique<Impl>()) {}
FakeHttpServer::~FakeHttpServer() = default;

std::string FakeHttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }
std::uint16_t FakeHttpServer::port() const { return m_impl->port(); }

void FakeHttpServer::on(std::string method, std::string path, FakeAnswer answer) {
  Route route;
  route.answers.push_back(std::move(answer));
  m_impl->set_route(method + " " + path, std::move(route));
}

void FakeHttpServer::on(std::string method, std::string path, Responder responder) {
  Route route;
  route.responder = std::move(responder);
  m_impl->set_route(method + " " + path, std::move(route));
}

void FakeHttpServer::on_sequence(std::string method, std::string path, std::vector<FakeAnswer> answers) {
  // An empty script becomes one default answer, status 200 with an empty body, which keeps the
  // list non-empty for record.
  if (answers.empty()) answers.emplace_back();
  Route route;
  route.answers = std::move(answers);
  m_impl->set_route(method + " " + path, std::move(route));
}

void FakeHttpServer::reset() { m_impl->reset(); }
std::vector<RecordedRequest> FakeHttpServer::requests() const { return m_impl->requests(); }
std::size_t FakeHttpServer::request_count() const { return m_impl->requests().size(); }

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return m_impl->wait_for(n, timeout);
}

FakeAnswer embedding_vectors(const RecordedRequest& request) {
  // For a JSON array this is the number of inputs; a single string counts as one. Text that is not
  // JSON throws, and inside a responder session catches that and closes the connection without
  // answering.
  std::size_t n = nlohmann::json::parse(request.body)["input"].size();
  std::string one = "[";
  // The values repeat every 97 places, from 0.000000 up to 0.096000, so the vector is the same on
  // each run.
  for (int i = 0; i < 1536; ++i) one += (i ? "," : "") + std::to_string(0.001 * (i % 97));
  one += "]";
  std::string body = R"({"data":[)";
  for (std::size_t i = 0; i < n; ++i)
    body += (i ? "," : "") + std::string(R"({"index":)") + std::to_string(i) + R"(,"embedding":)" + one + "}";
  return FakeAnswer{.body = body + "]}"};
}

}  // namespace quenza::testing

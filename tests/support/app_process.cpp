#include "support/app_process.hpp"
#include "support/test_paths.hpp"

#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace quenza::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kIoTimeout = 60s;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast keeps bytes above 127 from reaching tolower as negative values, for which
           // its behaviour is undefined.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool has(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

// Runs one coroutine on a private io_context until it ends or `timeout`
// passes (then the socket owner's close ends it).
template <class T>
T run_on(asio::io_context& ioc, asio::awaitable<T> task, std::chrono::milliseconds timeout,
         const std::function<void()>& on_timeout) {
  // co_spawn only queues the coroutine; its result or exception lands in the future once the
  // context runs below.
  auto future = asio::co_spawn(ioc, std::move(task), asio::use_future);
  // A context that ran out of work in an earlier call stays stopped. Without the restart, run_for
  // would return at once and the second request on a connection would look like a timeout.
  ioc.restart();
  ioc.run_for(timeout);
  if (future.wait_for(0s) != std::future_status::ready) {
    // Closing the socket makes the pending operation fail. The second run then lets the coroutine
    // unwind, so that its frame no longer refers to the stream or buffer when the caller goes on.
    on_timeout();
    ioc.restart();
    ioc.run();
    future.wait();
    throw std::runtime_error("timed out");
  }
  // Rethrows what the coroutine threw, so connection and protocol errors reach the caller
  // unchanged; "timed out" stands only for the limit given to run_on.
  return future.get();
}

}  // namespace

// Returns the first match, ignoring case. A missing header and an empty one both give "", so
// has_header is needed to tell them apart.
std::string HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

bool HttpReply::has_header(std::string_view name) const { return has(headers, name); }

// ---------------------------------------------------------------- HTTP

struct HttpConnection::Impl {
  std::uint16_t port;
  std::chrono::seconds timeout = kIoTimeout;
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  // Outlives a single exchange because a read may take in bytes beyond the current reply, and
  // those belong to the next one on the same connection.
  beast::flat_buffer buffer;
  bool connected = false;

  asio::awaitable<HttpReply> exchange(std::string method, std::string target, HeaderList headers,
                                      std::string body) {
    // The connection is opened on first use and again after a reply that ended keep-alive;
    // otherwise requests share one socket.
    if (!connected) {
      stream.expires_after(timeout);
      co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                    asio::use_awaitable);
      connected = true;
    }
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    if (!has(headers, "Host")) req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    // insert keeps repeated names, so a caller can send the same header twice.
    for (const auto& [k, v] : headers) req.insert(k, v);
    req.body() = std::move(body);
    // An empty POST still gets "Content-Length: 0", while an empty GET gets no length. A
    // Content-Length from the caller is sent as given, even if it differs from the body's size.
    if (!has(headers, "Content-Length") && (!req.body().empty() || method == "POST"))
      req.prepare_payload();
    stream.expires_after(timeout);
    http::request_serializer<http::string_body> serializer(req);
    co_await http::async_write(stream, serializer, asio::use_awaitable);
    http::response_parser<http::string_body> parser;
    // Lifts the parser's default size limit, which would turn a large reply into an error.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A reply to HEAD may announce a length but carries no body; without skip the read would wait
    // for bytes that never come.
    if (method == "HEAD") parser.skip(true);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    auto res = parser.release();
    HttpReply reply;
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) reply.headers.emplace_back(field.name_string(), field.value());
    reply.body = std::move(res.body());
    if (!res.keep_alive()) {
      beast::error_code ec;
      stream.socket().close(ec);
      connected = false;
    }
    co_return reply;
  }
};

HttpConnection::HttpConnection(std::uint16_t port, std::chrono::seconds timeout)
    : m_impl(std::make_unique<Impl>()) {
  m_impl->port = port;
  m_impl->timeout = timeout;
}

HttpConnection::~HttpConnection() = default;

HttpReply HttpConnection::request(const std::string& method, const std::string& target,
                                  const HeaderList& headers, std::string body) {
  // The outer limit is 5 s longer than the stream's own deadline, so a connect that hangs is ended
  // by the stream first and reports its own error.
  return run_on(m_impl->ioc, m_impl->exchange(method, target, headers, std::move(body)),
                m_impl->timeout + 5s, [this] { m_impl->stream.close(); });
}

BridgeClient::BridgeClient(std::uint16_t port, std::string token)
    : m_port(port), m_token(std::move(token)) {}

HttpReply BridgeClient::http_request(const std::string& method, const std::string& target,
                                     const HeaderList& headers, std::string body) const {
  HttpConnection connection(m_port);
  return connection.request(method, target, headers, std::move(body));
}

HttpReply BridgeClient::http_get(const std::string& target, const HeaderList& headers) const {
  return http_request("GET", target, headers);
}

Json BridgeClient::post_ipc(const std::string& cmd, const Json& args) const {
  // The command travels as {"cmd": ..., "args": ...} with the token in a header. Any status but
  // 200 becomes an exception that carries the reply's body.
  Json body = {{"cmd", cmd}, {"args", args}};
  HttpReply reply = http_request(
      "POST", "/ipc", {{"X-Quenza-Token", m_token}, {"Content-Type", "application/json"}},
      dump_json(body));
  if (reply.status != 200)
    throw std::runtime_error(fmt::format("/ipc answered {}: {}", reply.status, reply.body));
  return Json::parse(reply.body);
}

// ---------------------------------------------------------------- events

struct EventClient::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;

  void abort() { beast::get_lowest_layer(ws).close(); }
};

EventClient::EventClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

EventClient::~EventClient() {
  // run_on throws if the closing handshake takes more than 5 s, and no exception may leave a
  // destructor.
  try {
    run_on(
        m_impl->ioc,
        [](Impl* impl) -> asio::awaitable<void> {
          // A failed close changes nothing: the connection goes away anyway.
          [[maybe_unused]] auto [ec] = co_await impl->ws.async_close(
              websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        }(m_impl.get()),
        5s, [this] { m_impl->abort(); });
  } catch (...) {
  }
}

void EventClient::send(const Json& message) {
  std::string text = dump_json(message);
  run_on(
      m_impl->ioc,
      [](Impl* impl, std::string t) -> asio::awaitable<void> {
        co_await impl->ws.async_write(asio::buffer(t), asio::use_awaitable);
      }(m_impl.get(), std::move(text)),
      kIoTimeout, [this] { m_impl->abort(); });
}

// A timeout closes the connection through abort, so the client can't be used after a receive that
// timed out.
Json EventClient::receive(std::chrono::milliseconds timeout) {
  std::string text = run_on(
      m_impl->ioc,
      [](Impl* impl) -> asio::awaitable<std::string> {
        co_await impl->ws.async_read(impl->buffer, asio::use_awaitable);
        std::string t = beast::buffers_to_string(impl->buffer.data());
        // Empties the buffer, or the next message would be appended to this one and the text would
        // not parse.
        impl->buffer.consume(impl->buffer.size());
        co_return t;
      }(m_impl.get()),
      timeout, [this] { m_impl->abort(); });
  return Json::parse(text);
}

void EventClient::listen(const std::string& event) {
  send(Json{{"listen", event}});
  // The acknowledgement has to be the very next message: an event that arrives before it makes
  // this throw.
  Json ack = receive();
  Json want = {{"ack", "listen"}, {"event", event}};
  if (ack != want) throw std::runtime_error("unexpected answer to listen: " + dump_json(ack));
}

void EventClient::on_ping(std::function<void()> seen) {
  // The callback is run by a read in progress, so pings are noticed only while receive is waiting.
  // Close and pong frames reach it too and are passed over.
  m_impl->ws.control_callback([seen = std::move(seen)](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) seen();
  });
}

std::unique_ptr<EventClient> BridgeClient::connect_events(const HeaderList& headers,
                                                          std::string target) const {
  auto impl = std::make_unique<EventClient::Impl>();
  HeaderList all = headers;
  // The token is added for "/events" alone and never replaces one from the caller, so another
  // target, or a token of the caller's choice, goes out as asked.
  if (!has(all, "X-Quenza-Token") && target == "/events") all.emplace_back("X-Quenza-Token", m_token);
  std::uint16_t port = m_port;
  run_on(
      impl->ioc,
      [](EventClient::Impl* c, std::uint16_t p, HeaderList h, std::string t) -> asio::awaitable<void> {
        auto& lowest = beast::get_lowest_layer(c->ws);
        lowest.expires_after(kIoTimeout);
        co_await lowest.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p),
                                      asio::use_awaitable);
        c->ws.set_option(websocket::stream_base::decorator([h](websocket::request_type& req) {
          // set replaces, so of two headers with the same name the last one is sent, unlike in
          // HttpConnection.
          for (const auto& [k, v] : h) req.set(k, v);
        }));
        std::string host = fmt::format("127.0.0.1:{}", p);
        co_await c->ws.async_handshake(host, t, asio::use_awaitable);
        // The 60 s deadline was for connecting. Left in place, it would cut off a stream that
        // stays open longer; from here on run_on limits each call.
        lowest.expires_never();
      }(impl.get(), port, std::move(all), std::move(target)),
      kIoTimeout + 5s, [&impl] { impl->abort(); });
  // The EventClient is made after the handshake has succeeded, so its destructor always has an
  // opened WebSocket to close.
  return std::unique_ptr<EventClient>(new EventClient(std::move(impl)));
}

// ---------------------------------------------------------------- process

std::optional<std::pair<std::uint16_t, std::string>> parse_address_line(std::string_view line) {
  constexpr std::string_view prefix = "Quenza is running at http://127.0.0.1:";
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  constexpr std::string_view query = "/?code=";
  auto slash = line.find(query);
  // A position of 0 means that no digits stand before the query.
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  unsigned port = 0;
  // Builds the port digit by digit: "8123" gives 8, 81, 812, 8123.
  for (char c : line.substr(0, slash)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  std::string code(line.substr(slash + query.size()));
  // The code is the whole rest of the line, so one trailing character makes 33 and the line is
  // refused.
  if (port == 0 || port > 65535 || code.size() != 32) return std::nullopt;
  return std::make_pair(static_cast<std::uint16_t>(port), code);
}

std::string exchange_page_code(std::uint16_t port, const std::string& code) {
  HttpConnection connection(port);
  HttpReply reply = connection.request("POST", "/page-code", {{"Content-Type", "application/json"}},
                                       dump_json(Json{{"code", code}}));
  if (reply.status != 200)
    throw std::runtime_error(fmt::format("/page-code answered {}: {}", reply.status, reply.body));
  return Json::parse(reply.body).at("secret").get<std::string>();
}

AppProcess::AppProcess(Options options) {
  if (options.home) {
    m_home = *options.home;
  } else {
    m_temp = std::make_unique<TempDir>();
    m_home = m_temp->path();
  }
  std::filesystem::create_directories(m_home / "data");

  ChildOptions child;
  // Port 0 leaves the choice of a free port to the system; the real number is taken from the
  // printed address.
  child.argv = {QUENZA_BINARY, "--headless", "--port", "0"};
  child.argv.insert(child.argv.end(), options.args.begin(), options.args.end());
  child.env = {"HOME=" + m_home.string(), "XDG_DATA_HOME=" + (m_home / "data").string()};
  child.env.insert(child.env.end(), options.env.begin(), options.env.end());
  child.stderr_file = m_home / "quenza-stderr.log";
  child.new_session = options.new_session;
  m_child = std::make_unique<ChildProcess>(std::move(child));

  std::optional<std::pair<std::uint16_t, std::string>> address;
  // The predicate stores its match in `address`, which stays empty if no line fits. That is what
  // is checked next, not the result of the wait.
  m_child->wait_for_line([&](std::string_view line) { return (address = parse_address_line(line)).has_value(); },
                         options.start_timeout);
  if (!address) {
    std::string err = stderr_text();
    std::string out = stdout_text();
    // The destructor doesn't run for an object whose constructor throws, so the child is stopped
    // here.
    stop();
    throw std::runtime_error("the app printed no address line; stdout: " + out + "\nstderr: " + err);
  }
  m_port = address->first;
  const std::string first_code = address->second;
  m_token = exchange_page_code(m_port, first_code);
  // The exchange used up the printed address: the app prints the next one
  // before it answers.
  std::optional<std::pair<std::uint16_t, std::string>> fresh;
  m_child->wait_for_line(
      [&](std::string_view line) {
        fresh = parse_address_line(line);
        // The line with the used code also parses, hence the comparison.
        return fresh && fresh->second != first_code;
      },
      options.start_timeout);
  // `fresh` may still hold the first address after a failed wait, so testing for emptiness alone
  // isn't enough.
  if (!fresh || fresh->second == first_code) {
    std::string out = stdout_text();
    stop();
    throw std::runtime_error("the app printed no fresh address after the exchange; stdout: " + out);
  }
  // This URL carries the second code, which is still unspent; requests through m_client use the
  // secret instead.
  m_url = fmt::format("http://127.0.0.1:{}/?code={}", m_port, fresh->second);
  m_client = std::make_unique<BridgeClient>(m_port, m_token);
}

AppProcess::~AppProcess() { stop(); }

std::string AppProcess::stdout_text() const { return m_child->stdout_text(); }

std::string AppProcess::stderr_text() const { return m_child->stderr_text(); }

void AppProcess::stop() { m_child->stop(); }

}  // namespace quenza::testing

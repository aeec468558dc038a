// The command bridge over real loopback sockets: a BridgeServer in this
// process with test handlers for a few command names of later subsystems.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "commands/registry.hpp"
#include "shell/app.hpp"
#include "shell/bridge_server.hpp"
#include "shell/events.hpp"
#include "support/app_process.hpp"
#include "support/async.hpp"
#include "support/temp_env.hpp"
#include "support/dispatch.hpp"
#include "support/log_capture.hpp"
#include "support/many_keys.hpp"

namespace quenza {
namespace {

using testing::BridgeClient;
using testing::HeaderList;
using testing::HttpReply;

std::atomic<int> g_calls{0};

// search_web echoes its query, or fails with it when it starts with "fail:".
Task<Json> echo_handler(App&, const Args& args) {
  ++g_calls;
  std::string query = args.text("query");
  if (query.starts_with("fail:")) throw Error(query.substr(5));
  co_return Json{{"query", query}, {"n", 1}};
}

// get_rag_status returns only once two calls of it run at the same time (or
// after a long safety time-out, reporting that it ran alone).
struct Rendezvous {
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(Runtime::get().io());
  asio::steady_timer gate{strand};
  int running = 0;
};
Rendezvous* g_rendezvous = nullptr;

Task<Json> rendezvous_handler(App&, const Args&) {
  ++g_calls;
  Rendezvous& r = *g_rendezvous;
  co_await asio::post(r.strand, asio::use_awaitable);
  if (++r.running == 2) {
    r.gate.cancel();
    co_return Json("together");
  }
  r.gate.expires_after(std::chrono::seconds(60));
  auto [ec] = co_await r.gate.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return Json(ec == asio::error::operation_aborted ? "together" : "alone");
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    Runtime::get().start_workers();
    g_calls = 0;
    server.set_dispatch(testing::dispatch_on(commands));
    server.bind();
    server.start();
    client = std::make_unique<BridgeClient>(server.port(), server.secret());
  }

  std::string host() const { return fmt::format("127.0.0.1:{}", server.port()); }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", server.port()); }

  HttpReply post(const std::string& body, HeaderList headers) {
    headers.emplace_back("Content-Type", "application/json");
    return client->http_request("POST", "/ipc", headers, body);
  }

  testing::TempHome home;
  App app;
  Dispatcher commands = testing::dispatcher_with(
      {{"search_web", echo_handler}, {"get_rag_status", rendezvous_handler}});
  BridgeServer server{app};
  std::unique_ptr<BridgeClient> client;
};

TEST_F(Bridge, AnswersWithTheEnvelope) {
  EXPECT_EQ(client->post_ipc("search_web", {{"query", "qux"}}),
            Json::parse(R"({"ok": {"query": "qux", "n": 1}})"));
  EXPECT_EQ(client->post_ipc("search_web", {{"query", "fail:No results — try again"}}),
            Json::parse(R"({"error": "No results — try again"})"));
  EXPECT_EQ(client->post_ipc("search_web", Json::object()),
            Json::parse(R"({"error": "invalid args `query` for command `search_web`: command search_web missing required key query"})"));
  EXPECT_EQ(client->post_ipc("Search_web", {{"query", "x"}}),
            Json::parse(R"({"error": "Command Search_web not found"})"));
  EXPECT_EQ(client->post_ipc("plugin:sql|load", {{"db", "sqlite:quenza.db"}}),
            Json::parse(R"({"error": "Command plugin:sql|load not found"})"));
  EXPECT_EQ(g_calls, 2);
  // An absent args object counts as {}.
  HttpReply reply = post(R"({"cmd": "search_web"})", {{"X-Quenza-Token", server.secret()}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
}

// The sockets this process accepted on `port` (not the listening one), by
// their descriptors in /proc/self/fd.
std::vector<int> accepted_sockets(std::uint16_t port) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port)
      continue;
    int listening = 0;
    socklen_t flag_size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_size) == 0 && !listening) out.push_back(fd);
  }
  return out;
}

TEST_F(Bridge, AcceptedSocketsSendSmallFramesAtOnce) {
  auto events = client->connect_events();
  testing::HttpConnection keep_alive(server.port());
  HttpReply reply = keep_alive.request("POST", "/ipc", {{"X-Quenza-Token", server.secret()}, {"Content-Type", "application/json"}},
                                       R"({"cmd": "search_web", "args": {"query": "q"}})");
  ASSERT_EQ(reply.status, 200);
  std::vector<int> sockets = accepted_sockets(server.port());
  // The /events socket and the kept HTTP connection.
  ASSERT_GE(sockets.size(), 2u);
  for (int fd : sockets) {
    int nodelay = 0;
    socklen_t size = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
    EXPECT_EQ(nodelay, 1) << "descriptor " << fd;
  }
}

TEST_F(Bridge, RefusesMalformedBodies) {
  struct Case {
    std::string body;
    std::string text;
  };
  for (const Case& c : {
           Case{"not json", "Request body is not valid JSON"},
           Case{"[1, 2]", "Request body must be a JSON object {\"cmd\": \"<name>\", \"args\": {…}}"},
           Case{R"("search_web")", "Request body must be a JSON object {\"cmd\": \"<name>\", \"args\": {…}}"},
           Case{R"({"args": {}})", "Field \"cmd\" must be a string"},
           Case{R"({"cmd": 7, "args": {}})", "Field \"cmd\" must be a string"},
           Case{R"({"cmd": "search_web", "args": ["q"]})", "Field \"args\" must be a JSON object"},
           Case{R"({"cmd": "search_web", "args": null})", "Field \"args\" must be a JSON object"},
       }) {
    SCOPED_TRACE(c.body);
    HttpReply reply = post(c.body, {{"X-Quenza-Token", server.secret()}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, c.text);
  }
  EXPECT_EQ(g_calls, 0);
}

TEST_F(Bridge, RefusedRequestsReachNoHandler) {
  const std::string body = R"({"cmd": "search_web", "args": {"query": "x"}})";
  const std::string token = server.secret();
  struct Case {
    const char* what;
    HeaderList headers;
    int status;
  };
  std::vector<Case> cases = {
      {"no secret", {}, 401},
      {"wrong secret", {{"X-Quenza-Token", std::string(64, 'a')}}, 401},
      {"secret of another port's cookie", {{"Cookie", "quenza_1=" + token}}, 401},
      {"secret in our own port's cookie", {{"Cookie", fmt::format("quenza_{}={}", server.port(), token)}}, 401},
      {"secret in the query", {}, 401},
      {"repeated host", {{"X-Quenza-Token", token}, {"Host", host()}, {"Host", host()}}, 400},
      {"repeated host, the second foreign", {{"X-Quenza-Token", token}, {"Host", host()}, {"Host", "evil.example"}}, 400},
      {"repeated origin", {{"X-Quenza-Token", token}, {"Origin", origin()}, {"Origin", "http://evil.example"}}, 400},
      {"foreign host", {{"X-Quenza-Token", token}, {"Host", "evil.example:80"}}, 403},
      {"our port on another name", {{"X-Quenza-Token", token}, {"Host", "127.0.0.2:" + std::to_string(server.port())}}, 403},
      {"foreign origin", {{"X-Quenza-Token", token}, {"Origin", "http://evil.example"}}, 403},
      {"origin of another port", {{"X-Quenza-Token", token}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"opaque origin", {{"X-Quenza-Token", token}, {"Origin", "null"}}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(post(body, c.headers).status, c.status);
  }
  HeaderList upgrade = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                        {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  EXPECT_EQ(client->http_request("GET", "/events", upgrade).status, 401);
  EXPECT_EQ(client->http_request("GET", "/events?ticket=" + std::string(64, 'c'), upgrade).status, 401);
  EXPECT_EQ(client->http_request("POST", "/ipc?token=" + token, {}, body).status, 401);
  EXPECT_EQ(g_calls, 0);

  // Our own origin, under either loopback name, is accepted.
  for (const std::string& name : {std::string("127.0.0.1"), std::string("localhost")}) {
    std::string own = fmt::format("{}:{}", name, server.port());
    HttpReply ok = post(body, {{"X-Quenza-Token", token}, {"Host", own}, {"Origin", "http://" + own}});
    EXPECT_EQ(ok.status, 200) << name;
  }
  EXPECT_EQ(g_calls, 2);
}

TEST_F(Bridge, RefusesBodiesOverTheLimit) {
  HttpReply reply = client->http_request(
      "POST", "/ipc",
      {{"X-Quenza-Token", server.secret()},
       {"Content-Length", std::to_string(BridgeServer::kBodyLimit + 1)}});
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(g_calls, 0);

  // A body past the HTTP library's own 1 MB default is read and dispatched
  // (a body near 64 MiB is the benchmark's job: too slow for a sanitizer build).
  std::string query(3 * 1024 * 1024, 'A');
  Json answer = client->post_ipc("search_web", {{"query", query}});
  EXPECT_EQ(answer["ok"]["query"].get_ref<const std::string&>().size(), query.size());
}

TEST_F(Bridge, LargeBodiesOfManyKeysAreAnsweredSeveralAtOnce) {
  // 100,000 keys in 1.1 MB each, more bodies than are parsed at once: the
  // others wait their turn and every one is answered.
  const std::string keys = testing::many_keys_members(100000);
  std::vector<std::string> answers(5);
  std::vector<std::thread> senders;
  for (std::size_t n = 0; n < answers.size(); ++n)
    senders.emplace_back([&, n] {
      std::string body = R"({"cmd":"search_web","args":{)" + keys + fmt::format(R"("query":"q{}"}}}})", n);
      answers[n] = post(body, {{"X-Quenza-Token", server.secret()}}).body;
    });
  for (auto& t : senders) t.join();
  for (std::size_t n = 0; n < answers.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(answers[n], dump_json(Json{{"ok", {{"query", fmt::format("q{}", n)}, {"n", 1}}}}));
  }
}

TEST_F(Bridge, CallsRunConcurrently) {
  Rendezvous rendezvous;
  g_rendezvous = &rendezvous;
  Json first, second;
  std::thread other([&] { first = client->post_ipc("get_rag_status", {{"projectId", "p"}}); });
  second = client->post_ipc("get_rag_status", {{"projectId", "p"}});
  other.join();
  EXPECT_EQ(first, Json::parse(R"({"ok": "together"})"));
  EXPECT_EQ(second, Json::parse(R"({"ok": "together"})"));
}

TEST_F(Bridge, EventsReachEveryListeningWindowInOrder) {
  auto a = client->connect_events({{"Origin", origin()}});
  auto b = client->connect_events();
  a->listen("tick");
  b->listen("tick");
  a->listen("other");
  a->send(Json{{"unlisten", "other"}});
  EXPECT_EQ(a->receive(), Json::parse(R"({"ack": "unlisten", "event": "other"})"));
  a->send(Json{{"shout", "x"}});
  EXPECT_EQ(a->receive(),
            Json::parse(R"({"error": "Expected {\"listen\": \"<event>\"} or {\"unlisten\": \"<event>\"}"})"));

  testing::run_sync([this]() -> Task<void> {
    for (int i = 0; i < 100; ++i) {
      app.emit("other", Json{{"skip", i}});
      app.emit("tick", Json{{"i", i}});
    }
    co_return;
  }());
  for (auto* socket : {a.get(), b.get()}) {
    for (int i = 0; i < 100; ++i) {
      Json got = socket->receive();
      ASSERT_EQ(got, (Json{{"event", "tick"}, {"payload", {{"i", i}}}}));
    }
  }
}

TEST_F(Bridge, EmitToReachesOnlyThatWindow) {
  std::string orb_secret = server.add_window_secret("talk-orb");
  EXPECT_EQ(server.label_for_secret(orb_secret), "talk-orb");
  EXPECT_EQ(server.label_for_secret(server.secret()), "main");
  auto main_socket = client->connect_events();
  auto orb_socket = BridgeClient(server.port(), orb_secret).connect_events();
  main_socket->listen("talk-orb-cmd");
  orb_socket->listen("talk-orb-cmd");
  main_socket->listen("marker");
  server.events().emit_to("talk-orb", "talk-orb-cmd", Json{{"cmd", "stop"}});
  server.events().emit_to("main", "marker", Json(1));
  EXPECT_EQ(orb_socket->receive(), Json::parse(R"({"event": "talk-orb-cmd", "payload": {"cmd": "stop"}})"));
  // The main window's next frame is the marker: the orb's event passed it by.
  EXPECT_EQ(main_socket->receive(), Json::parse(R"({"event": "marker", "payload": 1})"));

  server.remove_window_secret("talk-orb");
  EXPECT_EQ(server.label_for_secret(orb_secret), std::nullopt);
}

TEST_F(Bridge, PluginCallsCarryTheWindowLabel) {
  std::vector<std::string> seen;
  std::mutex mutex;
  server.set_plugin_handler(
      [&](const std::string& label, const std::string& cmd, const Json& args) -> Task<CallOutcome> {
        {
          std::lock_guard lock(mutex);
          seen.push_back(label + " " + cmd);
        }
        CallOutcome outcome;
        outcome.ok = true;
        outcome.value = args;
        co_return outcome;
      });
  std::string orb_secret = server.add_window_secret("talk-orb");
  EXPECT_EQ(client->post_ipc("plugin:app|version", {{"a", 1}}), Json::parse(R"({"ok": {"a": 1}})"));
  BridgeClient(server.port(), orb_secret).post_ipc("plugin:window|hide");
  EXPECT_EQ(seen, (std::vector<std::string>{"main plugin:app|version", "talk-orb plugin:window|hide"}));
}

TEST_F(Bridge, PageAddressCarriesTheSecretAndNoCookie) {
  HttpReply bad = client->http_get("/?window=talk-orb&token=" + std::string(64, '0'));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "Unauthorized: invalid token");

  std::string orb = server.add_window_secret("talk-orb");
  for (const std::string& target :
       {"/?token=" + server.secret(), "/?window=talk-orb&token=" + orb, std::string("/"),
        std::string("/index.html")}) {
    SCOPED_TRACE(target);
    HttpReply page = client->http_get(target);
    EXPECT_EQ(page.status, 200);
    EXPECT_FALSE(page.has_header("Set-Cookie"));
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
    // No other page may frame ours.
    EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
    EXPECT_NE(page.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  }
  EXPECT_EQ(client->http_get("/nope.js").header("X-Frame-Options"), "DENY");
  EXPECT_EQ(post("{}", {}).header("X-Frame-Options"), "DENY");
}

// The code of a page address "http://127.0.0.1:<port>/?code=<code>".
std::string code_of(const std::string& url, std::uint16_t port) {
  const std::string prefix = fmt::format("http://127.0.0.1:{}/?code=", port);
  EXPECT_TRUE(url.starts_with(prefix)) << url;
  return url.substr(std::min(prefix.size(), url.size()));
}

HttpReply trade_code(const BridgeClient& client, const std::string& code, HeaderList headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return client.http_request("POST", std::string(BridgeServer::kPageCodePath), headers,
                             dump_json(Json{{"code", code}}));
}

// A printed address carries a code, not the secret; its page is served
// without spending it; the code buys the secret once, and the newest
// address announced is always one that works.
TEST_F(Bridge, PageCodesBuyTheSecretOnce) {
  std::vector<std::string> announced;
  std::mutex mutex;
  server.set_address_announcer([&](const std::string& url) {
    std::lock_guard lock(mutex);
    announced.push_back(url);
  });
  const std::string url = server.page_url();
  EXPECT_EQ(url.find(server.secret()), std::string::npos);
  const std::string code = code_of(url, server.port());
  EXPECT_EQ(code.size(), 32u);
  EXPECT_EQ(client->http_get("/?code=" + code).status, 200);

  HttpReply good = trade_code(*client, code, {{"Origin", origin()}});
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.header("Content-Type"), "application/json");
  EXPECT_EQ(good.header("Cache-Control"), "no-store");
  EXPECT_FALSE(good.has_header("Set-Cookie"));
  EXPECT_EQ(Json::parse(good.body), (Json{{"secret", server.secret()}}));
  std::vector<std::string> seen;
  {
    std::lock_guard lock(mutex);
    seen = announced;
  }
  ASSERT_EQ(seen.size(), 1u);
  const std::string fresh = code_of(seen[0], server.port());
  EXPECT_NE(fresh, code);

  struct Case {
    const char* what;
    std::string code;
    std::string_view text;
  };
  for (const Case& c : std::vector<Case>{{"spent", code, BridgeSecrets::kPageCodeSpent},
                                         {"unknown", std::string(32, '0'), BridgeSecrets::kPageCodeUnknown},
                                         {"the secret", server.secret(), BridgeSecrets::kPageCodeUnknown}}) {
    SCOPED_TRACE(c.what);
    HttpReply refused = trade_code(*client, c.code);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, c.text);
  }
  // The fresh address was still good: nothing more was announced.
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(announced.size(), 1u);
  }
  EXPECT_EQ(Json::parse(trade_code(*client, fresh).body), (Json{{"secret", server.secret()}}));

  // Without the secret /ipc and /events stay shut, code or not.
  const std::string body = R"({"cmd": "search_web", "args": {"query": "x"}})";
  EXPECT_EQ(post(body, {}).status, 401);
  EXPECT_EQ(post(body, {{"X-Quenza-Token", fresh}}).status, 401);
  EXPECT_EQ(client->http_request("POST", "/ipc?code=" + fresh, {{"Content-Type", "application/json"}}, body).status,
            401);
  HeaderList upgrade = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                        {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  EXPECT_EQ(client->http_request("GET", "/events?ticket=" + fresh, upgrade).status, 401);
  EXPECT_EQ(g_calls, 0);
}

// A browser tab's trade ({"session": true}) never shows the secret: it gets
// a key for its session storage and a session cookie the page cannot read,
// and only the two together open /ipc. The cookie alone, which the browser
// also sends to every other loopback port, opens nothing; the browser's next
// tab keeps the cookie and gets a key of its own; a tool's trade still
// gets the secret.
TEST_F(Bridge, ATabsTradeGivesAPageSessionAndNeverTheSecret) {
  auto tab_trade = [&](const std::string& code, HeaderList headers) {
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Origin", origin());
    return client->http_request("POST", std::string(BridgeServer::kPageCodePath), headers,
                                dump_json(Json{{"code", code}, {"session", true}}));
  };
  const std::string name = fmt::format("quenza-session-{}", server.port());
  HttpReply traded = tab_trade(code_of(server.page_url(), server.port()), {});
  ASSERT_EQ(traded.status, 200) << traded.body;
  EXPECT_EQ(traded.body.find(server.secret()), std::string::npos);
  const std::string key = Json::parse(traded.body).at("session").get<std::string>();
  const std::string set_cookie = traded.header("Set-Cookie");
  EXPECT_EQ(set_cookie.find(server.secret()), std::string::npos);
  ASSERT_TRUE(set_cookie.starts_with(name + "=")) << set_cookie;
  EXPECT_NE(set_cookie.find("; HttpOnly"), std::string::npos) << set_cookie;
  EXPECT_NE(set_cookie.find("; SameSite=Strict"), std::string::npos) << set_cookie;
  EXPECT_NE(set_cookie.find("; Path=/"), std::string::npos) << set_cookie;
  // A session cookie: the browser forgets it when it closes.
  EXPECT_EQ(set_cookie.find("Expires"), std::string::npos) << set_cookie;
  EXPECT_EQ(set_cookie.find("Max-Age"), std::string::npos) << set_cookie;
  const std::string cookie = set_cookie.substr(name.size() + 1, set_cookie.find(';') - name.size() - 1);
  const std::string jar = name + "=" + cookie;

  const std::string body = R"({"cmd": "search_web", "args": {"query": "x"}})";
  struct Case {
    const char* what;
    HeaderList headers;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"key and cookie", {{"X-Quenza-Token", key}, {"Cookie", "other=1; " + jar}, {"Origin", origin()}}, 200},
           {"key alone", {{"X-Quenza-Token", key}}, 401},
           {"cookie alone", {{"Cookie", jar}, {"Origin", origin()}}, 401},
           {"cookie as the key", {{"X-Quenza-Token", cookie}, {"Cookie", jar}}, 401},
           {"key with another port's cookie",
            {{"X-Quenza-Token", key}, {"Cookie", fmt::format("quenza-session-{}={}", server.port() + 1, cookie)}}, 401},
           {"key and cookie from another loopback page",
            {{"X-Quenza-Token", key}, {"Cookie", jar}, {"Origin", "http://127.0.0.1:1"}}, 403}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(post(body, c.headers).status, c.status);
  }
  // The next tab of the same browser keeps its cookie; both keys work.
  HttpReply second = tab_trade(code_of(server.page_url(), server.port()), {{"Cookie", jar}});
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string second_key = Json::parse(second.body).at("session").get<std::string>();
  EXPECT_NE(second_key, key);
  EXPECT_EQ(second.header("Set-Cookie").substr(0, jar.size()), jar);
  EXPECT_EQ(post(body, {{"X-Quenza-Token", key}, {"Cookie", jar}}).status, 200);
  EXPECT_EQ(post(body, {{"X-Quenza-Token", second_key}, {"Cookie", jar}}).status, 200);
  // A refused tab trade sets no cookie; a tool's trade still buys the secret.
  HttpReply spent = tab_trade(std::string(32, '0'), {});
  EXPECT_EQ(spent.status, 401);
  EXPECT_FALSE(spent.has_header("Set-Cookie"));
  HttpReply tool = trade_code(*client, code_of(server.page_url(), server.port()));
  EXPECT_EQ(Json::parse(tool.body), (Json{{"secret", server.secret()}}));
  EXPECT_FALSE(tool.has_header("Set-Cookie"));
}

TEST_F(Bridge, PageCodeExchangesAreCheckedLikeEveryRequest) {
  const std::string code = code_of(server.page_url(), server.port());
  struct Case {
    const char* what;
    HeaderList headers;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"foreign host", {{"Host", "evil.example:80"}}, 403},
           {"our port on another name", {{"Host", "127.0.0.2:" + std::to_string(server.port())}}, 403},
           {"repeated host", {{"Host", host()}, {"Host", host()}}, 400},
           {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
           {"origin of another port", {{"Origin", "http://127.0.0.1:1"}}, 403},
           {"opaque origin", {{"Origin", "null"}}, 403},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trade_code(*client, code, c.headers).status, c.status);
  }
  HeaderList json = {{"Content-Type", "application/json"}};
  const std::string path(BridgeServer::kPageCodePath);
  EXPECT_EQ(client->http_get(path).status, 405);
  HttpReply malformed = client->http_request("POST", path, json, code);
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, R"(Request body must be a JSON object {"code": "<code>"})");
  EXPECT_EQ(client->http_request("POST", path, json, R"({"code": 1})").status, 400);
  EXPECT_EQ(client->http_request("POST", path, json, std::string(5000, ' ')).status, 413);
  // None of these spent the code, which still works from our own origin.
  HttpReply good = trade_code(*client, code, {{"Host", host()}, {"Origin", origin()}});
  EXPECT_EQ(good.status, 200);

  // Only loopback's 127.0.0.1 listens: another address of the same port
  // is refused before any request.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in other{};
  other.sin_family = AF_INET;
  other.sin_port = htons(server.port());
  inet_pton(AF_INET, "127.0.0.2", &other.sin_addr);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
  ::close(fd);
}

TEST(BridgePageCodes, AnExpiredCodeIsRefusedAndTheNextAddressAnnounced) {
  Runtime::get().start_workers();
  testing::TempHome home;
  App app;
  BridgeOptions options;
  options.page_code_lifetime = std::chrono::milliseconds(0);
  BridgeServer server(app, options);
  std::vector<std::string> announced;
  std::mutex mutex;
  server.set_address_announcer([&](const std::string& url) {
    std::lock_guard lock(mutex);
    announced.push_back(url);
  });
  server.start();
  const std::string url = server.page_url();
  BridgeClient client(server.port(), "");
  HttpReply refused = trade_code(client, code_of(url, server.port()));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, BridgeSecrets::kPageCodeExpired);
  std::lock_guard lock(mutex);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_NE(announced[0], url);
  EXPECT_EQ(announced[0].find(server.secret()), std::string::npos);
}

TEST_F(Bridge, EventTicketsOpenOneSocketOnce) {
  Json answer = client->post_ipc("bridge:event_ticket");
  ASSERT_TRUE(answer["ok"].is_string());
  std::string ticket = answer["ok"].get<std::string>();
  EXPECT_EQ(ticket.size(), 64u);
  EXPECT_NE(ticket, server.secret());

  // The ticket opens /events without any secret, as the window that asked.
  auto socket = BridgeClient(server.port(), "").connect_events({{"Origin", origin()}},
                                                               "/events?ticket=" + ticket);
  socket->listen("marker");
  server.events().emit_to("main", "marker", Json(1));
  EXPECT_EQ(socket->receive(), Json::parse(R"({"event": "marker", "payload": 1})"));
  // Once only, and never for /ipc.
  EXPECT_THROW(BridgeClient(server.port(), "").connect_events({}, "/events?ticket=" + ticket),
               std::exception);
  EXPECT_EQ(post(R"({"cmd": "search_web", "args": {"query": "x"}})", {})
                .status,
            401);

  std::string orb_secret = server.add_window_secret("talk-orb");
  BridgeClient orb_client(server.port(), orb_secret);
  std::string orb_ticket = orb_client.post_ipc("bridge:event_ticket")["ok"].get<std::string>();
  auto orb = BridgeClient(server.port(), "").connect_events({}, "/events?ticket=" + orb_ticket);
  orb->listen("talk-orb-cmd");
  server.events().emit_to("talk-orb", "talk-orb-cmd", Json("stop"));
  EXPECT_EQ(orb->receive(), Json::parse(R"({"event": "talk-orb-cmd", "payload": "stop"})"));

  // A closed window's tickets go with its secret.
  std::string stale = orb_client.post_ipc("bridge:event_ticket")["ok"].get<std::string>();
  server.remove_window_secret("talk-orb");
  EXPECT_THROW(BridgeClient(server.port(), "").connect_events({}, "/events?ticket=" + stale),
               std::exception);
}

TEST_F(Bridge, DeepArgumentsAreRefusedBeforeAnyHandler) {
  std::string deep = R"({"cmd": "plugin:app|version", "args": {"a": )" + std::string(150000, '[') +
                     std::string(150000, ']') + "}}";
  HttpReply reply = post(deep, {{"X-Quenza-Token", server.secret()}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Request body is nested deeper than 256 levels");
  EXPECT_EQ(client->post_ipc("search_web", {{"query", "still here"}})["ok"]["query"], "still here");
}

TEST_F(Bridge, EventSocketsAreBounded) {
  auto socket = client->connect_events();
  socket->send(Json{{"listen", std::string(257, 'a')}});
  EXPECT_EQ(socket->receive(),
            Json::parse(R"({"error": "Event names must be non-empty and use only letters, digits, '-', '/', ':' and '_'"})"));
  for (std::size_t i = 0; i < EventHub::kListenLimit; ++i) socket->listen(fmt::format("e{}", i));
  socket->send(Json{{"listen", "one-too-many"}});
  EXPECT_EQ(socket->receive(), Json::parse(R"({"error": "At most 256 events per socket"})"));
  // Listening again to a name it has is no new listen.
  socket->listen("e0");
  EXPECT_EQ(server.events().listener_count("e0"), 1u);

  // A socket that stops reading is closed once its queue passes the limit.
  auto idle = client->connect_events();
  idle->listen("flood");
  EXPECT_EQ(server.events().connection_count(), 2u);
  const Json payload(std::string(1 << 20, 'x'));
  for (int i = 0; i < 64 && server.events().listener_count("flood") > 0; ++i)
    app.emit("flood", payload);
  // The server closes it; its end reaches the hub when the read loop stops.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.events().listener_count("flood") > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_EQ(server.events().listener_count("flood"), 0u);
  EXPECT_EQ(server.events().connection_count(), 1u);
}

// One event too big for any window is refused on its own, and the socket
// stays; a burst of many pieces reaches a window that reads on.
TEST_F(Bridge, OversizedEventsAreRefusedWithoutDroppingTheSocket) {
  testing::LogCapture log({"quenza_lib::bridge"});
  auto socket = client->connect_events();
  socket->listen("big");
  socket->listen("marker");
  app.emit("big", Json(std::string(EventHub::kFrameLimit + 1, 'x')));
  app.emit("marker", Json(1));
  EXPECT_EQ(socket->receive(), Json::parse(R"({"event": "marker", "payload": 1})"));
  EXPECT_EQ(log.matching("event big not sent: its 4194333 bytes pass the 4194304 bytes one event may take").size(),
            1u);

  // 20 MiB of pieces at once, far more than one event may take, nearly all
  // of it unread when the last piece is queued.
  const std::string piece(EventHub::kPieceBytes, 'y');
  testing::run_sync([&]() -> Task<void> {
    for (int i = 0; i < 40; ++i) app.emit("big", Json{{"i", i}, {"text", piece}});
    co_return;
  }());
  for (int i = 0; i < 40; ++i) {
    Json got = socket->receive();
    ASSERT_EQ(got["payload"]["i"], i);
    ASSERT_EQ(got["payload"]["text"].get<std::string>().size(), piece.size());
  }
  EXPECT_EQ(server.events().connection_count(), 1u);
  EXPECT_TRUE(log.matching("event socket dropped").empty());
}

// A page that only listens is pinged and answers, so it stays connected
// past the idle limit many times over.
TEST(BridgeLimits, ListeningSocketsArePingedAndStayOpen) {
  Runtime::get().start_workers();
  testing::TempHome home;
  App app;
  BridgeOptions options;
  options.event_idle_limit = std::chrono::seconds(4);
  BridgeServer server(app, options);
  server.start();
  BridgeClient client(server.port(), server.secret());
  auto socket = client.connect_events();
  socket->listen("late");
  std::atomic<int> pings{0};
  // Four pings: twice the idle limit without a word from the page.
  socket->on_ping([&] {
    if (++pings == 4) app.emit("late", Json("still here"));
  });
  EXPECT_EQ(socket->receive(std::chrono::seconds(120)), Json::parse(R"({"event": "late", "payload": "still here"})"));
  EXPECT_EQ(pings, 4);
  EXPECT_EQ(server.events().connection_count(), 1u);
}

TEST(BridgeLimits, SilentConnectionsAreCappedAndTimedOut) {
  Runtime::get().start_workers();
  testing::TempHome home;
  App app;
  auto silent = [&](std::uint16_t port) {
    auto socket = std::make_unique<asio::ip::tcp::socket>(Runtime::get().io());
    socket->connect({asio::ip::make_address("127.0.0.1"), port});
    // A guard against a test that would otherwise hang.
    timeval limit{20, 0};
    setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket;
  };
  auto closed_by_server = [](asio::ip::tcp::socket& socket) {
    char byte;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  };

  // Past the cap the oldest silent connections make room, and a caller with
  // the secret still gets through.
  BridgeOptions capped;
  capped.unproven_limit = 3;
  capped.header_deadline = std::chrono::seconds(60);
  BridgeServer server(app, capped);
  server.start();
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
  for (int i = 0; i < 5; ++i) sockets.push_back(silent(server.port()));
  EXPECT_TRUE(closed_by_server(*sockets[0]));
  EXPECT_TRUE(closed_by_server(*sockets[1]));
  BridgeClient client(server.port(), server.secret());
  EXPECT_EQ(client.post_ipc("search_web", {{"query", "x"}}),
            Json::parse(R"({"error": "Command search_web not found"})"));

  // A connection that sends no head is closed at the deadline.
  BridgeOptions hurried;
  hurried.header_deadline = std::chrono::milliseconds(200);
  BridgeServer quick(app, hurried);
  quick.start();
  auto slow = silent(quick.port());
  asio::write(*slow, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  EXPECT_TRUE(closed_by_server(*slow));
}

// A started bridge answering search_web whose large bodies may add up to
// `total` bytes at once.
struct TightBridge {
  explicit TightBridge(std::size_t total) : server(app, options(total)) {
    server.set_dispatch(testing::dispatch_on(commands));
    server.bind();
    server.start();
  }
  static BridgeOptions options(std::size_t total) {
    BridgeOptions tight;
    tight.large_bodies_total = total;
    return tight;
  }
  // The workers run before anything else is made, as in the other tests.
  int workers = [] {
    Runtime::get().start_workers();
    return 0;
  }();
  testing::TempHome home;
  App app;
  Dispatcher commands = testing::dispatcher_with({{"search_web", echo_handler}});
  BridgeServer server;
};

// Large bodies sent side by side beyond what may be held at once wait their
// turn: every one is answered, in full.
TEST(BridgeLimits, LargeBodiesBeyondTheTotalWaitTheirTurn) {
  TightBridge bridge(3u * 1024 * 1024);
  BridgeServer& server = bridge.server;
  const std::string query(2 * 1024 * 1024, 'q');
  std::vector<Json> answers(4);
  std::vector<std::thread> senders;
  for (std::size_t n = 0; n < answers.size(); ++n)
    senders.emplace_back([&, n] {
      BridgeClient client(server.port(), server.secret());
      answers[n] = client.post_ipc("search_web", {{"query", query + std::to_string(n)}});
    });
  for (auto& t : senders) t.join();
  for (std::size_t n = 0; n < answers.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(answers[n]["ok"]["query"], query + std::to_string(n));
  }
}

// A body within the size limit whose parsed value alone would pass the
// total of large bodies (an array of small numbers takes some sixteen times
// its text) is refused before it is parsed; a string as large still goes.
TEST(BridgeLimits, BodiesOfManySmallValuesAreRefusedUnparsed) {
  TightBridge bridge(8u * 1024 * 1024);
  BridgeServer& server = bridge.server;
  g_calls = 0;
  BridgeClient client(server.port(), server.secret());
  std::string numbers = R"({"cmd":"search_web","args":{"query":"q","pad":[)";
  for (int i = 0; i < 1024 * 1024; ++i) numbers += "1,";
  numbers += "1]}}";
  HttpReply refused = client.http_request(
      "POST", "/ipc", {{"X-Quenza-Token", server.secret()}, {"Content-Type", "application/json"}}, numbers);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Request body too large once parsed (limit 8 MiB)");
  EXPECT_EQ(g_calls, 0);
  const std::string query(4 * 1024 * 1024, 'q');
  EXPECT_EQ(client.post_ipc("search_web", {{"query", query}})["ok"]["query"], query);
}

TEST_F(Bridge, KeepsConnectionsAliveAndAnswersOtherRoutes) {
  testing::HttpConnection connection(server.port());
  HeaderList auth = {{"X-Quenza-Token", server.secret()}};
  for (int i = 0; i < 3; ++i) {
    HttpReply reply = connection.request("POST", "/ipc", auth,
                                         R"({"cmd": "search_web", "args": {"query": "k"}})");
    EXPECT_EQ(reply.status, 200);
  }
  EXPECT_EQ(connection.request("GET", "/nope.js", auth).status, 404);
  EXPECT_EQ(connection.request("GET", "/events", auth).status, 400);
  EXPECT_EQ(client->http_request("GET", "/ipc", auth).status, 405);
  EXPECT_EQ(g_calls, 3);
}

}  // namespace
}  // namespace quenza

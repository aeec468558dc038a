#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace quenza::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  HeaderList headers;
  std::string body;
  // The first header of that name (any case), or "".
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// A WebSocket on /events.
class EventClient {
 public:
  ~EventClient();
  void send(const Json& message);
  // The next message; throws std::runtime_error on time-out or close.
  Json receive(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends {"listen": event} and waits for its acknowledgement.
  void listen(const std::string& event);
  // Called for each ping of the server, which arrives (and is answered)
  // while receive() waits.
  void on_ping(std::function<void()> seen);

 private:
  friend class BridgeClient;
  struct Impl;
  explicit EventClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// One keep-alive HTTP connection to the bridge.
class HttpConnection {
 public:
  // `timeout` bounds one whole request and its answer.
  explicit HttpConnection(std::uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(60));
  ~HttpConnection();
  // Sends Host 127.0.0.1:<port> unless `headers` has one; a Content-Length
  // given in `headers` is sent as it is (the body may then be shorter).
  HttpReply request(const std::string& method, const std::string& target,
                    const HeaderList& headers = {}, std::string body = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Requests to a bridge on 127.0.0.1 (our own process or a child).
class BridgeClient {
 public:
  BridgeClient(std::uint16_t port, std::string token);

  std::uint16_t port() const { return m_port; }
  const std::string& token() const { return m_token; }

  // One request on a fresh connection; adds no secret.
  HttpReply http_request(const std::string& method, const std::string& target,
                         const HeaderList& headers = {}, std::string body = {}) const;
  HttpReply http_get(const std::string& target, const HeaderList& headers = {}) const;

  // POST /ipc with X-Quenza-Token; the parsed envelope ({"ok": ...} or
  // {"error": "..."}). Throws std::runtime_error for any status but 200.
  Json post_ipc(const std::string& cmd, const Json& args = Json::object()) const;

  // /events with X-Quenza-Token (plus `headers`); another `target`
  // ("/events?ticket=...") sends no secret of its own. Throws when refused.
  std::unique_ptr<EventClient> connect_events(const HeaderList& headers = {},
                                              std::string target = "/events") const;

 private:
  std::uint16_t m_port;
  std::string m_token;
};

// POST /page-code {"code": <code>}: the secret the code is exchanged for.
// Throws std::runtime_error with the answer for any status but 200.
std::string exchange_page_code(std::uint16_t port, const std::string& code);

struct AppOptions {
  std::vector<std::string> args;  // after --headless --port 0
  std::vector<std::string> env;   // "KEY=VALUE", override the inherited ones
  std::optional<std::filesystem::path> home;  // default: a fresh temporary folder
  std::chrono::seconds start_timeout{90};
  // Start the app as the leader of a session of its own (see ChildOptions).
  bool new_session = false;
};

// The real binary started with --headless --port 0 in a temporary HOME and
// XDG_DATA_HOME; the constructor waits for its address line, exchanges its
// code for the secret as a page would, and waits for the fresh address the
// app then prints (url()).
class AppProcess {
 public:
  using Options = AppOptions;


  explicit AppProcess(Options options = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;

  std::uint16_t port() const { return m_port; }
  const std::string& token() const { return m_token; }
  const std::string& url() const { return m_url; }
  const std::filesystem::path& home() const { return m_home; }
  std::filesystem::path data_dir() const { return m_home / "data" / "com.velmora.quenza"; }
  pid_t pid() const { return m_child->pid(); }
  const BridgeClient& client() const { return *m_client; }

  Json post_ipc(const std::string& cmd, const Json& args = Json::object()) const {
    return m_client->post_ipc(cmd, args);
  }
  HttpReply http_get(const std::string& target, const HeaderList& headers = {}) const {
    return m_client->http_get(target, headers);
  }
  HttpReply http_request(const std::string& method, const std::string& target,
                         const HeaderList& headers = {}, std::string body = {}) const {
    return m_client->http_request(method, target, headers, std::move(body));
  }

  std::string stdout_text() const;
  std::string stderr_text() const;
  // Kills the process group and waits for it.
  void stop();
  // Sends `signal` to the app alone and waits for its end.
  void signal_and_wait(int signal) { m_child->signal_and_wait(signal); }

 private:
  std::unique_ptr<TempDir> m_temp;
  std::filesystem::path m_home;
  std::unique_ptr<ChildProcess> m_child;
  std::uint16_t m_port = 0;
  std::string m_token;
  std::string m_url;
  std::unique_ptr<BridgeClient> m_client;
};

// Parses "Quenza is running at http://127.0.0.1:<port>/?code=<code>" into the
// port and the code.
std::optional<std::pair<std::uint16_t, std::string>> parse_address_line(std::string_view line);

}  // namespace quenza::testing

#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge_secrets.hpp"
#include "shell/dispatch.hpp"
#include "util/runtime.hpp"
#include "util/json.hpp"

namespace quenza {

class App;
class EventHub;
struct AssetTable;

struct BridgeOptions {
  std::uint16_t port = 0;  // 0: any free port
  // The page's development server (e.g. "http://127.0.0.1:5173"): its
  // origin is accepted too.
  std::optional<std::string> dev_url;
  // The front end to serve; nullptr: the one compiled in.
  const AssetTable* assets = nullptr;
  // Connections that have not shown a secret yet: at most this many are
  // kept (the oldest is closed for a new one), and each gets this long to
  // send a request head.
  std::size_t unproven_limit = 64;
  std::chrono::milliseconds header_deadline{10'000};
  // How long a page address's code stays good when nobody exchanges it.
  std::chrono::milliseconds page_code_lifetime{BridgeSecrets::kPageCodeLifetime};
  // The /ipc bodies over 1 MiB that are read, parsed and served at once add
  // up to at most this many bytes (by their announced length; one without
  // counts at the per-request limit). A further one waits for room, so that
  // several uploads side by side are answered one after another instead of
  // holding gigabytes together.
  std::size_t large_bodies_total = 128u * 1024 * 1024;
  // An event socket on which nothing arrives for this long is closed. The
  // server pings it after half this time of silence, and a page's pong is
  // an arrival: a window that is only listening stays connected.
  std::chrono::milliseconds event_idle_limit{300'000};
};

// The command bridge on 127.0.0.1: POST /ipc, the /events WebSocket, the
// page-code exchange and the embedded front end. Every request needs our own
// Host and Origin; /ipc needs a window secret in X-Quenza-Token, /events that
// header or a one-time ticket; nothing is accepted before start().
//
// No address carries a secret, since a browser keeps every address it
// visits in its history. A page address carries a single-use code instead,
// exchanged once with POST /page-code: {"code": "<code>"} (a tool) is
// answered {"secret": "<secret>"}; {"code": "<code>", "session": true} (the
// page of a browser tab) is answered {"session": "<key>"} with a session
// cookie: the tab keeps the key in its session storage, so a reload goes on
// working, and the key counts as the main window's secret only beside that
// cookie (see BridgeSecrets::PageSession). A refused code answers 401 with
// the reason. A native window is handed its secret by the window host.
class BridgeServer {
 public:
  using Options = BridgeOptions;
  // Runs a call addressed to a shell plug-in ("plugin:..."), for the window
  // `label` that sent it.
  using PluginHandler = std::function<Task<CallOutcome>(const std::string& label,
                                                        const std::string& cmd, const Json& args)>;

  // Wires app.emit to the event hub.
  BridgeServer(App& app, Options options = {});
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds 127.0.0.1 and listens without accepting; returns the port.
  // Throws quenza::Error "Could not listen on 127.0.0.1:<port>: <reason>".
  std::uint16_t bind();
  // Begins accepting on the runtime's io_context.
  void start();
  // Stops accepting and closes every connection (also done on destruction).
  void stop();

  std::uint16_t port() const;
  // A page address for a browser tab, "http://127.0.0.1:<port>/?code=<code>",
  // with a new code that is good once, for Options::page_code_lifetime.
  std::string page_url();
  // The main window's secret: 256 random bits in hex.
  std::string secret() const;

  // A new secret bound to `label` (replacing an earlier one of that label);
  // "main" keeps its secret and gets it back.
  std::string add_window_secret(std::string label);
  void remove_window_secret(std::string_view label);
  // The window label a secret belongs to.
  std::optional<std::string> label_for_secret(std::string_view secret) const;

  // The hooks are set before start().
  // Runs the page's named commands. Default: "Command <cmd> not found".
  void set_dispatch(Dispatch dispatch);
  // Default: "Command <cmd> not found".
  void set_plugin_handler(PluginHandler handler);
  // Written as data-theme into the page document's <html> tag.
  void set_theme_provider(std::function<std::string()> provider);
  // Further connect-src origins of the content-security policy.
  void set_connect_sources_provider(std::function<std::vector<std::string>()> provider);
  // Given a fresh page address whenever the newest one page_url() gave out
  // can no longer be used (it was exchanged, or an exchange found it
  // expired), before that exchange is answered: so the newest address
  // announced is always one that works.
  void set_address_announcer(std::function<void(const std::string& url)> announce);

  EventHub& events();

  // The request-body limit of /ipc (larger bodies answer 413).
  static constexpr std::size_t kBodyLimit = 64u * 1024 * 1024;
  // Answered by the bridge itself: a one-time ticket (valid 30 s) that opens
  // /events as the calling window, "/events?ticket=<ticket>".
  static constexpr std::string_view kEventTicketCommand = "bridge:event_ticket";
  static constexpr std::string_view kPageCodePath = "/page-code";

 private:
  struct Impl;
  std::shared_ptr<Impl> m_impl;
};

}  // namespace quenza

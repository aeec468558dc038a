// Shell commands through the real bridge on loopback: the permission set, the
// per-window secrets, the SQL, file-system and link plug-ins, device storage
// and the dialog queue.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "net/endpoints.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_server.hpp"
#include "shell/device_storage.hpp"
#include "shell/dialogs.hpp"
#include "shell/events.hpp"
#include "shell/permissions.hpp"
#include "shell/sql_plugin.hpp"
#include "shell/windows.hpp"
#include "support/app_process.hpp"
#include "support/temp_env.hpp"
#include "util/test_seams.hpp"

using namespace quenza;
using quenza::testing::BridgeClient;
using quenza::testing::TempDir;
using quenza::testing::TempHome;

namespace {

// Records the addresses `open` hands to the launcher instead of starting one.
struct LaunchLog {
  // The bridge may run the launcher on another thread than the one the test reads the list from.
  std::mutex mutex;
  std::vector<std::string> urls;
  // Hands out a copy made under the lock, so comparing it needs no lock.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return urls;
  }
};

// One running shell: bridge, shell commands and their plug-ins, in-process.
struct Shell {
  // The bridge is made first because the services need its event hub, and the plug-in handler is
  // set before the bridge starts, so no request finds it missing. `launches` is kept by reference
  // and has to outlive this object. Without `queue` there is no file of scripted dialog answers.
  Shell(App& app, SqlPlugin& sql, LaunchLog& launches, std::optional<std::filesystem::path> queue = {}) {
    Runtime::get().start_workers();
    bridge = std::make_unique<BridgeServer>(app);
    ShellServices services;
    services.storage = std::make_shared<DeviceStorage>(DeviceStorage::file_in(app.data_dir()));
    services.dialogs = std::make_shared<Dialogs>(std::move(queue));
    services.windows = make_headless_windows();
    services.sql = &sql;
    services.launcher = [&launches](const std::string& url) {
      std::lock_guard lock(launches.mutex);
      launches.urls.push_back(url);
    };
    // A plain pointer into the bridge, which this object owns together with the commands that use
    // it.
    EventHub* hub = &bridge->events();
    services.emit_to = [hub](const std::string& label, const std::string& event, const Json& payload) {
      hub->emit_to(label, event, payload);
    };
    shell = std::make_unique<ShellCommands>(app, std::move(services));
    // Captures `this`, so a Shell has to stay where it was built.
    bridge->set_plugin_handler([this](const std::string& label, const std::string& cmd, const Json& args) {
      return shell->shell_invoke(label, cmd, args);
    });
    bridge->bind();
    bridge->start();
  }
  // The members are destroyed in reverse order, the commands before the bridge. Stopping the
  // bridge first keeps a late request from reaching commands that are gone.
  ~Shell() { bridge->stop(); }

  BridgeClient main() const { return BridgeClient(bridge->port(), bridge->secret()); }
  // Registers a secret for the label. The bridge knows the calling window by its secret, so this
  // client's calls arrive as that window's.
  BridgeClient window(const std::string& label) const {
    return BridgeClient(bridge->port(), bridge->add_window_secret(label));
  }

  std::unique_ptr<BridgeServer> bridge;
  std::unique_ptr<ShellCommands> shell;
};

class ShellCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { sql.start(app); }

  // Comes first so that the app is built inside the temporary home and destroyed before it.
  TempHome home;
  App app;
  SqlPlugin sql;
  LaunchLog launches;
};

// The two reply shapes of a command; comparing with them checks the whole reply.
Json ok(const Json& value) { return Json{{"ok", value}}; }
Json error(const std::string& text) { return Json{{"error", text}}; }

}  // namespace

TEST_F(ShellCommandsTest, ListedKeyAnswersBothPageWindows) {
  Shell shell(app, sql, launches);
  BridgeClient main = shell.main(), orb = shell.window("talk-orb");
  for (const BridgeClient* client : {&main, &orb}) {
    EXPECT_EQ(client->post_ipc("plugin:app|version"), ok("0.1.0"));
    EXPECT_EQ(client->post_ipc("plugin:app|name"), ok("Quenza"));
    EXPECT_EQ(client->post_ipc("plugin:app|identifier"), ok("com.velmora.quenza"));
    // Browser mode: one page window, no second window.
    EXPECT_EQ(client->post_ipc("plugin:app|supports_multiple_windows"), ok(false));
  }
}

TEST_F(ShellCommandsTest, RefusedCallsNeverReachTheirHandlers) {
  Shell shell(app, sql, launches);
  const Json open_args = {{"path", "https://example.org"}};

  // No known secret: the bridge refuses before any command runs.
  BridgeClient stranger(shell.bridge->port(), std::string(64, 'a'));
  Json body = {{"cmd", "plugin:shell|open"}, {"args", open_args}};
  // Posted by hand, since the test needs the HTTP status: a refusal at this level is no command
  // error.
  auto reply = stranger.http_request("POST", "/ipc", {{"Content-Type", "application/json"}}, dump_json(body));
  EXPECT_EQ(reply.status, 401);

  // A window outside the permission set.
  EXPECT_EQ(shell.window("settings").post_ipc("plugin:shell|open", open_args),
            error("Window settings has no shell permissions"));

  // Keys outside the set, from main.
  for (const char* key : {"plugin:fs|remove", "plugin:sql|execute", "plugin:shell|kill", "plugin:app|quit"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(shell.main().post_ipc(key, open_args), error(fmt::format("Command {} is not allowed", key)));
  }
  // The arguments held an address that `open` accepts, so an empty list shows the refusal came
  // before the handler.
  EXPECT_TRUE(launches.taken().empty());
}

TEST_F(ShellCommandsTest, SqlSelectOnlyReads) {
  Shell shell(app, sql, launches);
  BridgeClient main = shell.main();
  EXPECT_EQ(main.post_ipc("plugin:sql|load", {{"db", "sqlite:quenza.db"}}), ok("sqlite:quenza.db"));
  auto count = [&] {
    Json rows = main.post_ipc("plugin:sql|select",
                              {{"db", "sqlite:quenza.db"}, {"query", "SELECT count(*) AS n FROM settings"}});
    return rows.at("ok").at(0).at("n");
  };
  Json before = count();
  // `select` looks at what the statement does, not at the command's name: an INSERT is refused and
  // the count stays the same.
  Json insert = main.post_ipc("plugin:sql|select", {{"db", "sqlite:quenza.db"},
                                                    {"query", "INSERT INTO settings (key, value) VALUES (?1, ?2)"},
                                                    {"values", {"theme", "dark"}}});
  EXPECT_EQ(insert, error("only read-only statements are allowed"));
  EXPECT_EQ(count(), before);
  // The name has the same form as the one loaded above; it is refused because it is another
  // database.
  EXPECT_EQ(main.post_ipc("plugin:sql|load", {{"db", "sqlite:other.db"}}),
            error("database sqlite:other.db is not available"));
}

TEST_F(ShellCommandsTest, FileSystemScopeRefusesEveryPath) {
  Shell shell(app, sql, launches);
  BridgeClient main = shell.main(), orb = shell.window("talk-orb");
  // An absolute path, the app's own database, a relative path and an empty one: nothing is open to
  // the page, not even the app's data directory.
  for (std::string path : {std::string("/etc/hostname"), (app.data_dir() / "quenza.db").string(),
                           std::string("notes/a.md"), std::string("")}) {
    SCOPED_TRACE(path);
    for (const BridgeClient* client : {&main, &orb}) {
      EXPECT_EQ(client->post_ipc("plugin:fs|read_file", {{"path", path}}),
                error("Path is outside the file-system scope: " + path));
      EXPECT_EQ(client->post_ipc("plugin:fs|write_text_file", {{"path", path}, {"data", "x"}}),
                error("Path is outside the file-system scope: " + path));
    }
  }
  EXPECT_EQ(main.post_ipc("plugin:shell|spawn", {{"program", "sh"}, {"args", {"-c", "true"}}}),
            error("No program may be started from the page"));
}

TEST_F(ShellCommandsTest, OpenAcceptsOnlyWebAndMailAddresses) {
  Shell shell(app, sql, launches);
  BridgeClient main = shell.main();
  // Other schemes first, then an https address without "//", one without a host, a bare path, and
  // a host with a space.
  for (const char* url : {"file:///some/file", "javascript:alert(1)", "data:text/html,x", "https:example.org",
                          "https://", "/relative", "https://exa mple.org"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(main.post_ipc("plugin:shell|open", {{"path", url}}),
              error("Only http, https and mailto addresses can be opened"));
  }
  EXPECT_TRUE(launches.taken().empty());
  // The scheme is matched without regard to case, but the address is handed on exactly as given,
  // as the list below shows.
  for (const char* url : {"https://example.org", "HTTP://example.org/a?b#c", "mailto:team@example.org"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(main.post_ipc("plugin:shell|open", {{"path", url}}), ok(nullptr));
  }
  EXPECT_EQ(launches.taken(),
            (std::vector<std::string>{"https://example.org", "HTTP://example.org/a?b#c", "mailto:team@example.org"}));
}

TEST_F(ShellCommandsTest, DeviceStorageSurvivesARestartInAPrivateFile) {
  // The bytes E2 80 94 are one dash in UTF-8, so the value also shows that text beyond ASCII
  // survives the file.
  const std::string token = "cp-token-\xE2\x80\x94-1";
  {
    // Lives only in this block: the Shell built after it has to read everything from the file.
    Shell shell(app, sql, launches);
    BridgeClient main = shell.main();
    EXPECT_EQ(main.post_ipc("plugin:storage|set", {{"key", "quenza-cp-token-v1"}, {"value", token}}), ok(nullptr));
    EXPECT_EQ(main.post_ipc("plugin:storage|set", {{"key", "quenza-theme"}, {"value", "midnight"}}), ok(nullptr));
    // Stored and removed again, so it must be missing from the list after the restart.
    EXPECT_EQ(main.post_ipc("plugin:storage|set", {{"key", "quenza-analysis-logs-p1"}, {"value", "[]"}}), ok(nullptr));
    EXPECT_EQ(main.post_ipc("plugin:storage|remove", {{"key", "quenza-analysis-logs-p1"}}), ok(nullptr));
    EXPECT_EQ(main.post_ipc("plugin:storage|set", {{"key", "other"}, {"value", "x"}}),
              error("Unknown device storage key: other"));
  }
  Shell restarted(app, sql, launches);
  // Read from the other window: storage belongs to the app, not to one window.
  EXPECT_EQ(restarted.window("talk-orb").post_ipc("plugin:storage|read_all"),
            ok(Json{{"quenza-cp-token-v1", token}, {"quenza-theme", "midnight"}}));
  EXPECT_EQ(quenza::testing::file_mode(DeviceStorage::file_in(app.data_dir())), 0600);
  EXPECT_EQ(DeviceStorage(DeviceStorage::file_in(app.data_dir())).theme(), "midnight");
}

TEST_F(ShellCommandsTest, DialogQueueAnswersInOrder) {
  TempDir fixture;
  std::string picked = (fixture / "a.md").string();
  std::filesystem::path queue = fixture / "dialogs.json";
  // Written before the Shell is built, which is given the path. Each dialog call takes the next
  // answer: the first picks a file, `null` gives a save without a path, and the "error" entry
  // makes the message call fail with its text.
  quenza::testing::write_file(
      queue, dump_json(Json::array({Json{{"open", {picked}}}, Json{{"save", nullptr}}, Json{{"error", "No portal"}}})));
  Shell shell(app, sql, launches, queue);
  BridgeClient main = shell.main();
  Json open_args = {{"options", {{"multiple", true}, {"filters", {{{"name", "Knowledge files"}, {"extensions", {"md", "pdf"}}}}}}}};
  EXPECT_EQ(main.post_ipc("plugin:dialog|open", open_args), ok(Json::array({picked})));
  EXPECT_EQ(main.post_ipc("plugin:dialog|save", {{"options", {{"defaultPath", "a.txt"}}}}), ok(nullptr));
  EXPECT_EQ(main.post_ipc("plugin:dialog|message", {{"message", "Hi"}}), error("No portal"));
  // A fourth call finds the queue used up and fails instead of showing a real dialog.
  EXPECT_EQ(main.post_ipc("plugin:dialog|open"), error("The test dialog queue is empty"));
}

TEST_F(ShellCommandsTest, OrbEventsReachMainInEmitOrder) {
  Shell shell(app, sql, launches);
  auto events = shell.main().connect_events();
  // Main listens before the orb emits, and the counter `n` makes a lost or reordered event
  // visible.
  events->listen("talk-orb-cmd");
  BridgeClient orb = shell.window("talk-orb");
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(orb.post_ipc("plugin:event|emit", {{"event", "talk-orb-cmd"}, {"payload", {{"type", "toggleMute"}, {"n", i}}}}),
              ok(nullptr));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(events->receive(), (Json{{"event", "talk-orb-cmd"}, {"payload", {{"type", "toggleMute"}, {"n", i}}}}));
  EXPECT_EQ(orb.post_ipc("plugin:event|emit", {{"event", "bad name!"}}),
            error("Event names must be non-empty and use only letters, digits, '-', '/', ':' and '_'"));
}

TEST_F(ShellCommandsTest, BrowserModeHasNoWindows) {
  Shell shell(app, sql, launches);
  BridgeClient main = shell.main();
  Json orb = {{"options", {{"label", "talk-orb"}, {"url", "/?window=talk-orb"}}}};
  EXPECT_EQ(main.post_ipc("plugin:webview|create_webview_window", orb),
            error("Windows are not available in browser mode"));
  // The label is judged before the mode: this request gets the label error though no window could
  // be opened here either.
  Json other = {{"options", {{"label", "popup"}, {"url", "/?window=talk-orb"}}}};
  EXPECT_EQ(main.post_ipc("plugin:webview|create_webview_window", other),
            error("Only the window \"talk-orb\" can be created"));
  EXPECT_EQ(main.post_ipc("plugin:window|outer_size"), error("Windows are not available in browser mode"));
  const std::string no_menu = "Menus need the desktop window; none is open in browser mode";
  Json menu = {{"items", {{{"text", "File"}, {"items", {{{"id", "a"}, {"text", "A"}}}}}}}};
  EXPECT_EQ(main.post_ipc("plugin:menu|new", menu), error(no_menu));
  // No menu was ever made, yet the answer is the missing window, not an unknown `rid`.
  EXPECT_EQ(main.post_ipc("plugin:menu|set_as_app_menu", {{"rid", 1}}), error(no_menu));
}

// The page fetches the version file from the address the shell names, and
// the page's connect rule lets exactly that origin through.
TEST_F(ShellCommandsTest, DownloadSiteIsTheConfiguredOne) {
  // The variable takes effect when the endpoints are reloaded, so both steps come before the
  // Shell.
  setenv("QUENZA_DOWNLOAD_URL", "http://127.0.0.1:9/site", 1);
  net::reload_endpoints_for_tests();
  Shell shell(app, sql, launches);
  EXPECT_EQ(shell.main().post_ipc("plugin:app|download_site"), ok("http://127.0.0.1:9/site"));
  auto sources = default_connect_sources();
  // The source is an origin, so the path "/site" is gone: scheme, host and port remain.
  EXPECT_NE(std::find(sources.begin(), sources.end(), "http://127.0.0.1:9"), sources.end());
  // Puts the default back for the tests that follow in this process.
  unsetenv("QUENZA_DOWNLOAD_URL");
  net::reload_endpoints_for_tests();
}

// The desktop windows under a real X display (Xvfb): the main window's
// geometry, the talk-orb window made through the web-view command, and the
// page policies that need a live web view (downloads, the microphone,
// dropped files).
// Skipped without a display, without xdotool/xwininfo/xprop, or in builds
// without WebKitGTK.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "support/async.hpp"
#include "support/child_process.hpp"
#include "support/process_run.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"

#ifdef QUENZA_HAVE_WINDOW
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "fakes/fake_http.hpp"
#include "shell/app.hpp"
#include "shell/gtk_invoke.hpp"
#include "shell/permissions.hpp"
#include "shell/window_gtk.hpp"
#endif

using namespace quenza;
using quenza::testing::run_process;

namespace {

#ifdef QUENZA_HAVE_WINDOW
// The drop test needs files dragged from another program: this same binary,
// started with QUENZA_TEST_DRAG_SOURCE=<file URI>, shows a small window named
// "Drag Source" at (1500, 100) offering that URI as text/uri-list, and does
// nothing else until it is killed.
void run_drag_source(const char* uri) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drag Source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), 1500, 100);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  auto offer = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
    gchar* uris[] = {static_cast<gchar*>(uri), nullptr};
    gtk_selection_data_set_uris(data, uris);
  };
  g_signal_connect(box, "drag-data-get", G_CALLBACK(offer), const_cast<char*>(uri));
  gtk_widget_show_all(window);
  gtk_main();
  std::_Exit(0);
}

const bool drag_source_started = [] {
  if (const char* uri = std::getenv("QUENZA_TEST_DRAG_SOURCE")) run_drag_source(uri);
  return false;
}();
#endif

bool have_tool(const std::string& name) {
  return run_process("/bin/sh", {"-c", "command -v " + name}).status == 0;
}

// xwininfo's "Width: N" / "Height: N" of the window with that exact name.
std::optional<std::pair<int, int>> window_size(const std::string& name) {
  auto r = run_process("xwininfo", {"-name", name});
  if (r.status != 0) return std::nullopt;
  std::smatch w, h;
  if (!std::regex_search(r.out, w, std::regex(R"(Width: (\d+))")) ||
      !std::regex_search(r.out, h, std::regex(R"(Height: (\d+))")))
    return std::nullopt;
  return std::pair(std::stoi(w[1]), std::stoi(h[1]));
}

// Polls until `done` holds (the display answers asynchronously); false after
// the deadline.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // poll interval
  }
  return done();
}

std::vector<std::string> window_ids(const std::string& name) {
  auto r = run_process("xdotool", {"search", "--name", "^" + name + "$"});
  std::vector<std::string> ids;
  std::string line;
  for (char c : r.out) {
    if (c == '\n') {
      if (!line.empty()) ids.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return ids;
}

#ifdef QUENZA_HAVE_WINDOW
// Skips unless a display and the X tools are there; opens the display.
#define REQUIRE_DISPLAY()                                                 \
  do {                                                                    \
    const char* display = std::getenv("DISPLAY");                         \
    if (!display || !*display) GTEST_SKIP() << "no DISPLAY";              \
    for (const char* tool : {"xdotool", "xwininfo", "xprop"})             \
      if (!have_tool(tool)) GTEST_SKIP() << tool << " missing";           \
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);                    \
    setenv("GSETTINGS_BACKEND", "memory", 1);                             \
    int argc = 0;                                                         \
    char** argv = nullptr;                                                \
    ASSERT_TRUE(gtk_open_display(&argc, &argv));                          \
  } while (0)

// Runs the window host on `page` (served by a loopback fake) and `checks`
// on a thread of their own while the GTK loop runs; the main window is
// closed afterwards, whatever failed.
void run_host(quenza::testing::FakeHttpServer& page, GtkHostOptions options,
              const std::function<void(GtkWindows&)>& checks) {
  options.page_origin = page.base_url();
  std::string base = page.base_url();
  options.window_url = [base](const std::string& label) {
    return base + (label == "main" ? "/" : "/?window=talk-orb");
  };
  options.issue_secret = [](const std::string& label) { return "secret-" + label; };
  if (!options.launcher) options.launcher = [](const std::string&) {};
  auto host = std::make_shared<GtkWindows>(options);
  std::thread worker;
  host->run([&] {
    worker = std::thread([&] {
      checks(*host);
      quenza::testing::run_sync(host->window_command("main", "close", Json::object()));
    });
  });
  worker.join();
}

// The value the page reported as "/result?<name>=<value>", once it has.
std::optional<std::string> page_result(quenza::testing::FakeHttpServer& page, const std::string& name) {
  for (const auto& r : page.requests()) {
    auto at = r.target.find("?" + name + "=");
    if (at != std::string::npos) return r.target.substr(at + name.size() + 2);
  }
  return std::nullopt;
}

// Waits for the microphone dialog (a second window titled "Quenza") and
// presses `key` in it; false when none shows.
bool answer_microphone_dialog(const char* key) {
  // A dialog just answered may still be listed while it goes away.
  static std::string answered;
  std::string dialog;
  bool shown = wait_until([&] {
    auto ids = window_ids("Quenza");
    if (ids.size() < 2 || ids.back() == answered) return false;
    dialog = ids.back();
    return true;
  });
  if (!shown) return false;
  run_process("xdotool", {"windowfocus", "--sync", dialog});
  run_process("xdotool", {"key", key});
  answered = dialog;
  return true;
}
#endif

}  // namespace

TEST(WindowGtk, MainWindowAndTalkOrb) {
#ifndef QUENZA_HAVE_WINDOW
  GTEST_SKIP() << "built without WebKitGTK";
#else
  REQUIRE_DISPLAY();
  quenza::testing::TempHome home;
  quenza::testing::FakeHttpServer page;
  page.on("GET", "/", {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<html><body>Quenza</body></html>"});
  GtkHostOptions options;
  options.data_dir = home.app_data_dir();
  run_host(page, options, [&](GtkWindows& windows) {
    GtkWindows* host = &windows;
    EXPECT_TRUE(wait_until([] { return window_size("Quenza") == std::pair(1440, 900); }));
    auto main_ids = window_ids("Quenza");
    ASSERT_EQ(main_ids.size(), 1u);
    run_process("xdotool", {"windowsize", main_ids[0], "800", "500"});
    // The window may pass through the requested size before GTK puts its
    // minimum back.
    wait_until(
        [] {
          auto s = window_size("Quenza");
          return s && *s != std::pair(1440, 900) && s->first >= 900 && s->second >= 600;
        },
        std::chrono::seconds(5));
    auto size = window_size("Quenza");
    ASSERT_TRUE(size);
    EXPECT_GE(size->first, 900);
    EXPECT_GE(size->second, 600);

    Json orb = {{"options", {{"label", "talk-orb"}, {"url", "/?window=talk-orb"}, {"width", 340}, {"height", 460}}}};
    Json first = quenza::testing::run_sync(host->create_webview("main", orb));
    EXPECT_EQ(first, (Json{{"label", "talk-orb"}, {"created", true}}));
    EXPECT_TRUE(wait_until([] { return window_size("Quenza Talk") == std::pair(340, 460); }));
    auto hints = run_process("xprop", {"-name", "Quenza Talk", "_MOTIF_WM_HINTS"});
    // flags, functions, decorations: decorations 0 means no frame.
    EXPECT_NE(hints.out.find("0x2, 0x0, 0x0"), std::string::npos) << hints.out;
    EXPECT_EQ(quenza::testing::run_sync(host->window_command("talk-orb", "is_decorated", Json::object())), Json(false));

    quenza::testing::run_sync(host->window_command("talk-orb", "hide", Json::object()));
    Json second = quenza::testing::run_sync(host->create_webview("main", orb));
    EXPECT_EQ(second, (Json{{"label", "talk-orb"}, {"created", false}}));
    EXPECT_EQ(window_ids("Quenza Talk").size(), 1u);
    EXPECT_EQ(quenza::testing::run_sync(host->window_command("talk-orb", "is_visible", Json::object())), Json(true));

    Json other = {{"options", {{"label", "popup"}, {"url", "/?window=talk-orb"}}}};
    try {
      quenza::testing::run_sync(host->create_webview("main", other));
      ADD_FAILURE() << "a window labelled popup was made";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Only the window \"talk-orb\" can be created");
    }
  });
#endif
}

// The app itself on a display: it opens the window module beside it and
// shows its main window, which a headless start never loads.
TEST(WindowGtk, TheAppOpensItsWindowModuleOnADisplay) {
#ifndef QUENZA_HAVE_WINDOW
  GTEST_SKIP() << "built without WebKitGTK";
#else
  REQUIRE_DISPLAY();
  quenza::testing::TempDir home;
  quenza::testing::ChildOptions options;
  options.argv = {QUENZA_BINARY, "--port", "0"};
  options.env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string()};
  options.stderr_file = home.path() / "stderr.log";
  quenza::testing::ChildProcess app(std::move(options));
  EXPECT_TRUE(wait_until([] { return window_size("Quenza") == std::pair(1440, 900); }, std::chrono::seconds(60)))
      << app.stderr_text();
  std::string maps = quenza::testing::read_file("/proc/" + std::to_string(app.pid()) + "/maps");
  EXPECT_NE(maps.find("libquenza_window.so"), std::string::npos);
  EXPECT_NE(maps.find("libwebkit2gtk"), std::string::npos);
  app.stop();
#endif
}

// Each window's page finds its own secret in the value the host defines
// before the page's scripts run; neither address carries it.
TEST(WindowGtk, EachPageFindsItsSecretOutsideItsAddress) {
#ifndef QUENZA_HAVE_WINDOW
  GTEST_SKIP() << "built without WebKitGTK";
#else
  REQUIRE_DISPLAY();
  quenza::testing::TempHome home;
  quenza::testing::FakeHttpServer page;
  std::string html = R"(<html><body>Quenza<script>
const w = window.__QUENZA_WINDOW__;
const label = w ? w.label : "none";
fetch("/result?" + label + "_address=" + encodeURIComponent(location.pathname + location.search))
  .then(() => fetch("/result?" + label + "_secret=" + (w ? w.secret : "")));
</script></body></html>)";
  page.on("GET", "/", {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = html});
  page.on("GET", "/result", {.status = 204});
  auto result = [&](const std::string& name) { return page_result(page, name); };
  GtkHostOptions options;
  options.data_dir = home.app_data_dir();
  run_host(page, options, [&](GtkWindows& windows) {
    Json orb = {{"options", {{"label", "talk-orb"}, {"url", "/?window=talk-orb"}, {"width", 340}, {"height", 460}}}};
    quenza::testing::run_sync(windows.create_webview("main", orb));
    ASSERT_TRUE(wait_until([&] { return result("main_secret") && result("talk-orb_secret"); }));
    EXPECT_EQ(result("main_secret"), "secret-main");
    EXPECT_EQ(result("main_address"), "%2F");
    EXPECT_EQ(result("talk-orb_secret"), "secret-talk-orb");
    EXPECT_EQ(result("talk-orb_address"), "%2F%3Fwindow%3Dtalk-orb");
    EXPECT_EQ(result("none_address"), std::nullopt);
    for (const auto& request : page.requests())
      if (request.target.find("_secret=") == std::string::npos) {
        EXPECT_EQ(request.target.find("secret-"), std::string::npos) << request.target;
      }
  });
#endif
}

// Downloads land under unique names in the Downloads folder; the microphone
// is asked for once, video never; a clicked target=_blank link goes to the
// browser; the page never navigates to another origin.
TEST(WindowGtk, PageAddressesStayOffTheDisk) {
#ifndef QUENZA_HAVE_WINDOW
  GTEST_SKIP() << "built without WebKitGTK";
#else
  REQUIRE_DISPLAY();
  quenza::testing::TempHome home;
  setenv("XDG_CACHE_HOME", (home.home() / ".cache").c_str(), 1);
  quenza::testing::FakeHttpServer page;
  page.on("GET", "/", {.status = 200, .headers = {{"Content-Type", "text/html"}, {"Cache-Control", "max-age=600"}},
                       .body = "<html><body>Quenza<img src='/logo.png'></body></html>"});
  page.on("GET", "/logo.png", {.status = 200, .headers = {{"Content-Type", "image/png"}, {"Cache-Control", "max-age=600"}},
                               .body = "png"});
  const std::string secret(64, 'f');
  GtkHostOptions options;
  options.data_dir = home.app_data_dir();
  options.page_origin = page.base_url();
  std::string base = page.base_url();
  options.window_url = [base](const std::string&) { return base + "/"; };
  options.issue_secret = [secret](const std::string&) { return secret; };
  options.launcher = [](const std::string&) {};
  auto host = std::make_shared<GtkWindows>(options);
  std::thread worker;
  host->run([&] {
    worker = std::thread([&] {
      EXPECT_TRUE(page.wait_for_requests(2));
      quenza::testing::run_sync(host->window_command("main", "close", Json::object()));
    });
  });
  worker.join();
  host.reset();
  // Nothing the web view keeps on disk holds the secret it handed the page:
  // its data lives in memory only.
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home.home(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    SCOPED_TRACE(it->path().string());
    EXPECT_NE(it->path().filename(), "WebKitCache");
    if (it->is_regular_file()) {
      EXPECT_EQ(quenza::testing::read_file(it->path()).find(secret), std::string::npos);
    }
  }
  unsetenv("XDG_CACHE_HOME");
#endif
}

TEST(WindowGtk, PagePolicies) {
#ifndef QUENZA_HAVE_WINDOW
  GTEST_SKIP() << "built without WebKitGTK";
#else
  // HOME first: GLib reads it once, when GTK starts.
  quenza::testing::TempHome home;
  REQUIRE_DISPLAY();
  quenza::testing::FakeHttpServer page;
  quenza::testing::FakeHttpServer elsewhere;
  std::string html = R"(<html><body style="margin:0">
<a id="d" href="data:text/plain,hello" download="note.txt">note</a>
<a href="https://example.org/x" target="_blank" style="display:block;width:100vw;height:100vh">out</a>
<script>
const link = document.getElementById("d");
link.click();
async function ask(constraints) {
  try {
    const stream = await navigator.mediaDevices.getUserMedia(constraints);
    stream.getTracks().forEach((t) => t.stop());
    return "ok";
  } catch (e) {
    return e.name;
  }
}
(async () => {
  await fetch("/result?video=" + await ask({video: true}));
  await fetch("/result?audio=" + await ask({audio: true}));
  await fetch("/result?again=" + await ask({audio: true}));
  location.href = "AWAY";
  await fetch("/result?stayed=1");
})();
</script></body></html>)";
  html.replace(html.find("AWAY"), 4, elsewhere.base_url() + "/away");
  page.on("GET", "/", {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = html});
  page.on("GET", "/result", {.status = 204});
  elsewhere.on("GET", "/away", {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "away"});
  auto result = [&](const std::string& name) { return page_result(page, name); };

  std::filesystem::path downloads = home.home() / "Downloads";
  quenza::testing::write_file(downloads / "note.txt", "mine");

  GtkHostOptions options;
  options.data_dir = home.app_data_dir();
  options.mock_capture_devices = true;
  std::mutex mutex;
  std::vector<std::string> launched;
  options.launcher = [&](const std::string& url) {
    std::lock_guard lock(mutex);
    launched.push_back(url);
  };
  run_host(page, options, [&](GtkWindows&) {
    // A file of that name is already there and stays as it was.
    EXPECT_TRUE(wait_until([&] { return quenza::testing::read_file(downloads / "note (1).txt") == "hello"; }));
    EXPECT_EQ(quenza::testing::read_file(downloads / "note.txt"), "mine");

    ASSERT_TRUE(wait_until([&] { return result("video").has_value(); }));
    EXPECT_EQ(result("video"), "NotAllowedError");

    // The first audio request asks: a second window titled "Quenza".
    ASSERT_TRUE(answer_microphone_dialog("Return"));
    ASSERT_TRUE(wait_until([&] { return result("again").has_value(); }));
    EXPECT_EQ(result("audio"), "ok");
    EXPECT_EQ(result("again"), "ok");
    std::filesystem::path stored = home.app_data_dir() / "microphone-permission.json";
    EXPECT_EQ(Json::parse(quenza::testing::read_file(stored)), (Json{{"granted", true}}));
    EXPECT_EQ(quenza::testing::file_mode(stored), 0600);

    // The page went on after asking to leave (the other origin is checked
    // last, when a navigation let through would long have reached it).
    EXPECT_TRUE(wait_until([&] { return result("stayed").has_value(); }));

    // A click on the target=_blank link covering the page.
    auto size = window_size("Quenza");
    ASSERT_TRUE(size);
    run_process("xdotool", {"mousemove", "--sync", std::to_string(size->first / 2), std::to_string(size->second / 2)});
    run_process("xdotool", {"click", "1"});
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lock(mutex);
      return !launched.empty();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(launched, std::vector<std::string>{"https://example.org/x"});
    EXPECT_EQ(elsewhere.request_count(), 0u);
  });
#endif
}

// A refused microphone is asked for again at the next request, so that the
// user can change their mind; a granted one is kept and not asked again.
TEST(WindowGtk, MicrophoneAsksAgainAfterARefusal) {
#ifndef QUENZA_HAVE_WINDOW
  GTEST_SKIP() << "built without WebKitGTK";
#else
  quenza::testing::TempHome home;
  REQUIRE_DISPLAY();
  quenza::testing::FakeHttpServer page;
  std::string html = R"(<html><body><script>
async function ask() {
  try {
    const stream = await navigator.mediaDevices.getUserMedia({audio: true});
    stream.getTracks().forEach((t) => t.stop());
    return "ok";
  } catch (e) {
    return e.name;
  }
}
(async () => {
  if (location.pathname === "/") {
    await fetch("/result?first=" + await ask());
    // WebKit itself refuses a repeated request of the same page after a
    // "no"; the page asks again once it is loaded anew.
    location.replace("/again");
    return;
  }
  await fetch("/result?second=" + await ask());
  await fetch("/result?third=" + await ask());
})();
</script></body></html>)";
  page.on("GET", "/", {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = html});
  page.on("GET", "/again", {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = html});
  page.on("GET", "/result", {.status = 204});
  auto result = [&](const std::string& name) { return page_result(page, name); };

  GtkHostOptions options;
  options.data_dir = home.app_data_dir();
  options.mock_capture_devices = true;
  run_host(page, options, [&](GtkWindows&) {
    ASSERT_TRUE(answer_microphone_dialog("Escape"));
    ASSERT_TRUE(wait_until([&] { return result("first").has_value(); }));
    EXPECT_EQ(result("first"), "NotAllowedError");
    // The refusal is not final: the dialog shows again.
    ASSERT_TRUE(answer_microphone_dialog("Return"));
    ASSERT_TRUE(wait_until([&] { return result("second").has_value(); }));
    EXPECT_EQ(result("second"), "ok");
    // Granted is kept: the third request is answered without a dialog.
    ASSERT_TRUE(wait_until([&] { return result("third").has_value(); }));
    EXPECT_EQ(result("third"), "ok");
    EXPECT_EQ(Json::parse(quenza::testing::read_file(home.app_data_dir() / "microphone-permission.json")),
              (Json{{"granted", true}}));
  });
#endif
}

#ifdef QUENZA_HAVE_WINDOW
namespace {

// Absolute upper-left corner of the window with that exact name.
std::optional<std::pair<int, int>> window_origin(const std::string& name) {
  auto r = run_process("xwininfo", {"-name", name});
  std::smatch x, y;
  if (r.status != 0 || !std::regex_search(r.out, x, std::regex(R"(Absolute upper-left X:\s+(-?\d+))")) ||
      !std::regex_search(r.out, y, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")))
    return std::nullopt;
  return std::pair(std::stoi(x[1]), std::stoi(y[1]));
}

void pointer_to(std::pair<int, int> at) {
  run_process("xdotool", {"mousemove", "--sync", std::to_string(at.first), std::to_string(at.second)});
}

// With the first button held, moves in small steps, as a hand would.
void drag_to(std::pair<int, int> from, std::pair<int, int> to) {
  constexpr int kSteps = 12;
  for (int i = 1; i <= kSteps; ++i)
    pointer_to({from.first + (to.first - from.first) * i / kSteps,
                from.second + (to.second - from.second) * i / kSteps});
}

// Starts this binary as the drag source of `uri`.
pid_t start_drag_source(const std::string& uri) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.push_back("QUENZA_TEST_DRAG_SOURCE=" + uri);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string list = "--gtest_list_tests";
  char* argv[] = {self.data(), list.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

}  // namespace
#endif

// Files dragged from another program onto the main window reach its page as
// enter/over/drop events with absolute paths; a drag that goes back out
// ends with a leave.
TEST(WindowGtk, DroppedFiles) {
#ifndef QUENZA_HAVE_WINDOW
  GTEST_SKIP() << "built without WebKitGTK";
#else
  REQUIRE_DISPLAY();
  quenza::testing::TempHome home;
  std::filesystem::path file = home.home() / "notes with space.md";
  quenza::testing::write_file(file, "# Notes\n");
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  std::string file_uri = uri;
  g_free(uri);

  quenza::testing::FakeHttpServer page;
  page.on("GET", "/", {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<html><body>drop here</body></html>"});
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  auto seen = [&](const std::string& name) {
    std::lock_guard lock(mutex);
    return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.first == name; });
  };
  GtkHostOptions options;
  options.data_dir = home.app_data_dir();
  options.emit_to = [&](const std::string& label, const std::string& event, const Json& payload) {
    std::lock_guard lock(mutex);
    if (label == "main") events.emplace_back(event, payload);
  };

  // The source program, killed when the test ends.
  pid_t source = start_drag_source(file_uri);
  ASSERT_GT(source, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{source};

  run_host(page, options, [&](GtkWindows&) {
    ASSERT_TRUE(wait_until([] { return window_origin("Drag Source") && window_size("Quenza") == std::pair(1440, 900); }));
    auto src = *window_origin("Drag Source");
    auto main = *window_origin("Quenza");
    std::pair<int, int> grab{src.first + 100, src.second + 100};
    std::pair<int, int> over_page{main.first + 700, main.second + 400};

    // Let go over the page: enter, over..., drop with the file's path.
    pointer_to(grab);
    run_process("xdotool", {"mousedown", "1"});
    drag_to(grab, over_page);
    run_process("xdotool", {"mouseup", "1"});
    ASSERT_TRUE(wait_until([&] { return seen("quenza://drag-drop"); }));
    {
      std::lock_guard lock(mutex);
      ASSERT_GE(events.size(), 3u);
      EXPECT_EQ(events.front().first, "quenza://drag-enter");
      EXPECT_EQ(events.front().second["paths"], Json::array());
      EXPECT_EQ(events[1].first, "quenza://drag-over");
      EXPECT_EQ(events.back().first, "quenza://drag-drop");
      EXPECT_EQ(events.back().second["paths"], Json::array({file.string()}));
      EXPECT_TRUE(events.back().second["position"].contains("x"));
      for (const auto& e : events) EXPECT_NE(e.first, "quenza://drag-leave");
      events.clear();
    }

    // Back out before letting go: a leave, no drop.
    pointer_to(grab);
    run_process("xdotool", {"mousedown", "1"});
    drag_to(grab, over_page);
    ASSERT_TRUE(wait_until([&] { return seen("quenza://drag-over"); }));
    drag_to(over_page, grab);
    ASSERT_TRUE(wait_until([&] { return seen("quenza://drag-leave"); }));
    run_process("xdotool", {"mouseup", "1"});
    std::lock_guard lock(mutex);
    EXPECT_EQ(events.back().first, "quenza://drag-leave");
    for (const auto& e : events) EXPECT_NE(e.first, "quenza://drag-drop");
  });
#endif
}

#ifdef QUENZA_HAVE_WINDOW
namespace {

// Waits for the shown window of that title, gives it the keyboard and runs
// the xdotool input steps ({"key", "Return"}) against it.
using InputStep = std::pair<std::string, std::string>;
bool answer_window(const std::string& title, const std::vector<InputStep>& steps) {
  bool focused = wait_until([&] {
    auto shown = run_process("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
    std::string id = shown.out.substr(0, shown.out.find('\n'));
    if (id.empty()) return false;
    run_process("xdotool", {"windowfocus", "--sync", id});
    return run_process("xdotool", {"getwindowfocus", "getwindowname"}).out == title + "\n";
  });
  if (!focused) return false;
  for (const auto& [action, what] : steps) run_process("xdotool", {action, what});
  return true;
}

// The dialog's answer. A dialog that never answers ends the test process at
// once rather than leaving it blocked until the CTest time-out.
template <class T>
T answer_of(std::future<T>& answer, const std::string& title) {
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "the dialog \"%s\" gave no answer\n", title.c_str());
    std::_Exit(1);
  }
  return answer.get();
}

}  // namespace
#endif

// The desktop's own dialogs over the main window: OK and Escape of a
// message, a picker cancelled, the offered save name accepted. (Picking a
// file by typing into GTK's chooser is left out: its location completion
// races the keystrokes.)
TEST(WindowGtk, NativeDialogs) {
#ifndef QUENZA_HAVE_WINDOW
  GTEST_SKIP() << "built without WebKitGTK";
#else
  quenza::testing::TempHome home;
  REQUIRE_DISPLAY();
  std::filesystem::path notes = home.home() / "notes";
  quenza::testing::write_file(notes / "a.md", "# A\n");
  quenza::testing::FakeHttpServer page;
  page.on("GET", "/", {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<html></html>"});
  GtkHostOptions options;
  options.data_dir = home.app_data_dir();
  run_host(page, options, [&](GtkWindows& host) {
    std::shared_ptr<NativeDialogs> dialogs = host.dialogs();
    ASSERT_TRUE(wait_until([] { return window_size("Quenza").has_value(); }));

    for (const auto& [key, want] : {std::pair<std::string, bool>{"Return", true}, {"Escape", false}}) {
      MessageRequest request{.message = "Saved to the knowledge base", .title = "Notice", .cancel_label = "Cancel"};
      auto answer = std::async(std::launch::async, [&] { return dialogs->message("main", request); });
      EXPECT_TRUE(answer_window("Notice", {{"key", key}}));
      EXPECT_EQ(answer_of(answer, "Notice"), want) << key;
    }

    OpenRequest pick{.title = "Pick notes", .filters = {{"Markdown", {"md"}}}, .default_path = notes.string()};
    auto cancelled = std::async(std::launch::async, [&] { return dialogs->open("main", pick); });
    EXPECT_TRUE(answer_window("Pick notes", {{"key", "Escape"}}));
    EXPECT_EQ(answer_of(cancelled, "Pick notes"), Json(nullptr));

    SaveRequest save{.title = "Save as", .default_path = (notes / "out.md").string()};
    auto saved = std::async(std::launch::async, [&] { return dialogs->save("main", save); });
    EXPECT_TRUE(answer_window("Save as", {{"key", "Return"}}));
    EXPECT_EQ(answer_of(saved, "Save as"), Json((notes / "out.md").string()));
  });
#endif
}

#ifdef QUENZA_HAVE_WINDOW
namespace {

// The main window's menu bars and whether the first one sits above the page
// (GTK thread).
struct MenuLayout {
  int bars = 0;
  bool above_page = false;
};

MenuLayout menu_layout(GtkWindows& host) {
  return invoke_on_gtk([&host] {
    MenuLayout out;
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(host.find_window("main")));
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    GtkAllocation bar{}, page{};
    for (GList* c = children; c; c = c->next) {
      GtkWidget* child = GTK_WIDGET(c->data);
      if (GTK_IS_MENU_BAR(child)) {
        if (out.bars++ == 0) gtk_widget_get_allocation(child, &bar);
      } else if (WEBKIT_IS_WEB_VIEW(child)) {
        gtk_widget_get_allocation(child, &page);
      }
    }
    g_list_free(children);
    out.above_page = out.bars > 0 && bar.height > 1 && bar.y + bar.height <= page.y;
    return out;
  });
}

}  // namespace
#endif

// The page's menu through the two shell keys: shown above the page, its
// shortcut reaches the page as a menu event, and a second install replaces
// the first.
TEST(WindowGtk, AppMenu) {
#ifndef QUENZA_HAVE_WINDOW
  GTEST_SKIP() << "built without WebKitGTK";
#else
  quenza::testing::TempHome home;
  REQUIRE_DISPLAY();
  quenza::testing::FakeHttpServer page;
  page.on("GET", "/", {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<html><body>menu</body></html>"});
  std::mutex mutex;
  std::vector<Json> menu_events;
  GtkHostOptions options;
  options.data_dir = home.app_data_dir();
  options.emit_to = [&](const std::string& label, const std::string& event, const Json& payload) {
    std::lock_guard lock(mutex);
    if (label == "main" && event == "quenza://menu") menu_events.push_back(payload);
  };
  App app;
  Json description = {{"items",
                       {{{"text", "Quenza"}, {"items", {{{"item", "Hide"}}, {{"item", "Quit"}}}}},
                        {{"text", "Edit"}, {"items", {{{"item", "Undo"}}, {{"item", "Separator"}}, {{"item", "Copy"}}}}},
                        {{"text", "View"},
                         {"items",
                          {{{"id", "toggle-sidebar"}, {"text", "Toggle Sidebar"}, {"accelerator", "CmdOrCtrl+B"}},
                           {{"item", "Separator"}},
                           {{"item", "Fullscreen"}}}}}}}};
  run_host(page, options, [&](GtkWindows& host) {
    ShellServices services;
    services.windows = std::shared_ptr<WindowHost>(std::shared_ptr<WindowHost>(), &host);
    ShellCommands shell(app, std::move(services));
    auto install = [&] {
      CallOutcome made = quenza::testing::run_sync(shell.shell_invoke("main", "plugin:menu|new", description));
      EXPECT_TRUE(made.ok) << made.error;
      Json rid = {{"rid", made.value.value("rid", Json())}};
      CallOutcome set = quenza::testing::run_sync(shell.shell_invoke("main", "plugin:menu|set_as_app_menu", rid));
      EXPECT_TRUE(set.ok) << set.error;
    };
    ASSERT_TRUE(wait_until([] { return window_size("Quenza") == std::pair(1440, 900); }));
    install();
    EXPECT_TRUE(wait_until([&] { return menu_layout(host).above_page; }));

    ASSERT_TRUE(answer_window("Quenza", {{"key", "ctrl+b"}}));
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lock(mutex);
      return !menu_events.empty();
    }));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(menu_events, (std::vector<Json>{Json{{"id", "toggle-sidebar"}}}));
    }

    install();
    MenuLayout again = menu_layout(host);
    EXPECT_EQ(again.bars, 1);
    EXPECT_TRUE(wait_until([&] { return menu_layout(host).above_page; }));
  });
#endif
}

// The page's parking of the main window while the talk orb shows, in the
// page's own units: physical position and size read at scale 1, a logical
// move far off screen, then unminimize, show, logical size and position back.
TEST(WindowGtk, MainWindowParksOutOfSightAndComesBack) {
#ifndef QUENZA_HAVE_WINDOW
  GTEST_SKIP() << "built without WebKitGTK";
#else
  REQUIRE_DISPLAY();
  quenza::testing::TempHome home;
  quenza::testing::FakeHttpServer page;
  page.on("GET", "/", {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<html><body>Quenza</body></html>"});
  GtkHostOptions options;
  options.data_dir = home.app_data_dir();
  run_host(page, options, [&](GtkWindows& host) {
    auto call = [&](const char* name, Json args = Json::object()) {
      return quenza::testing::run_sync(host.window_command("main", name, std::move(args)));
    };
    auto logical = [](const char* a, const char* b, double x, double y) {
      return Json{{"value", {{"type", "Logical"}, {a, x}, {b, y}}}};
    };
    ASSERT_TRUE(wait_until([] { return window_size("Quenza").has_value(); }));
    call("set_position", logical("x", "y", 120, 80));
    ASSERT_TRUE(wait_until([] { return window_origin("Quenza") == std::pair(120, 80); }));
    auto before_origin = window_origin("Quenza");
    auto before_size = window_size("Quenza");

    double scale = call("scale_factor").get<double>();
    ASSERT_EQ(scale, 1.0);
    Json at = call("outer_position");
    Json size = call("outer_size");
    call("set_position", logical("x", "y", -20000, -20000));
    EXPECT_TRUE(wait_until([] {
      auto o = window_origin("Quenza");
      return o && o->first <= -19000 && o->second <= -19000;
    })) << "origin " << window_origin("Quenza").value_or(std::pair(0, 0)).first;

    call("unminimize");
    call("show");
    call("set_size", logical("width", "height", size["width"].get<double>() / scale, size["height"].get<double>() / scale));
    call("set_position", logical("x", "y", at["x"].get<double>() / scale, at["y"].get<double>() / scale));
    EXPECT_TRUE(wait_until([&] { return window_origin("Quenza") == before_origin; }));
    EXPECT_EQ(window_size("Quenza"), before_size);
  });
#endif
}

// What WebKitGTK offers the realtime talk's audio: whether a 24,000 Hz
// context is accepted (else the answer audio is played at the context's own
// rate, each chunk resampled) and whether the capture worklet loads from the
// page's own address.
TEST(WindowGtk, RealtimeAudioInTheWebView) {
#ifndef QUENZA_HAVE_WINDOW
  GTEST_SKIP() << "built without WebKitGTK";
#else
  REQUIRE_DISPLAY();
  quenza::testing::TempHome home;
  quenza::testing::FakeHttpServer page;
  std::string html = R"(<html><body><script>
(async () => {
  let accepted = "no", rate = 0;
  try {
    const c = new AudioContext({sampleRate: 24000});
    accepted = "yes";
    rate = c.sampleRate;
    c.close();
  } catch (e) {
    const c = new AudioContext();
    rate = c.sampleRate;
    c.close();
  }
  await fetch("/result?accepted=" + accepted);
  // The path the talk takes: direct where the context runs at 24 kHz.
  await fetch("/result?path=" + (Math.abs(rate - 24000) <= 1 ? "direct" : "resampled"));
  let worklet = "absent";
  if (typeof AudioWorkletNode === "function") {
    try {
      const c = new AudioContext();
      await c.audioWorklet.addModule("/worklet.js");
      new AudioWorkletNode(c, "probe");
      worklet = "loaded";
      c.close();
    } catch (e) {
      worklet = e.name;
    }
  }
  await fetch("/result?worklet=" + worklet);
})();
</script></body></html>)";
  page.on("GET", "/", {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = html});
  page.on("GET", "/worklet.js",
          {.status = 200,
           .headers = {{"Content-Type", "text/javascript"}},
           .body = "registerProcessor('probe', class extends AudioWorkletProcessor { process() { return true; } });"});
  page.on("GET", "/result", {.status = 204});
  auto result = [&](const std::string& name) { return page_result(page, name); };
  GtkHostOptions options;
  options.data_dir = home.app_data_dir();
  run_host(page, options, [&](GtkWindows&) {
    ASSERT_TRUE(wait_until([&] { return result("worklet").has_value(); }));
    ::testing::Test::RecordProperty("accepts_24khz", *result("accepted"));
    ::testing::Test::RecordProperty("capture_worklet", *result("worklet"));
    EXPECT_EQ(result("path"), result("accepted") == "yes" ? "direct" : "resampled");
    // Either node serves the capture; a refused module would mean the
    // page's own files are not allowed as worklet code.
    EXPECT_TRUE(result("worklet") == "loaded" || result("worklet") == "absent") << *result("worklet");
  });
#endif
}

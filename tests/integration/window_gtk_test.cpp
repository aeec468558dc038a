// The desktop windows under a real X display (Xvfb): the main window's
// geometry and the talk-orb window made through the web-view command.
// Skipped without a display, without xdotool/xwininfo/xprop, or in builds
// without WebKitGTK.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

#include "support/async.hpp"
#include "support/process_run.hpp"
#include "support/temp_env.hpp"

#ifdef QUENZA_HAVE_WINDOW
#include "fakes/fake_http.hpp"
#include "shell/window_gtk.hpp"
#endif

using namespace quenza;
using quenza::testing::run_process;

namespace {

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

}  // namespace

TEST(WindowGtk, MainWindowAndTalkOrb) {
#ifndef QUENZA_HAVE_WINDOW
  GTEST_SKIP() << "built without WebKitGTK";
#else
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no DISPLAY";
  for (const char* tool : {"xdotool", "xwininfo", "xprop"})
    if (!have_tool(tool)) GTEST_SKIP() << tool << " missing";
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  int argc = 0;
  char** argv = nullptr;
  ASSERT_TRUE(gtk_open_display(&argc, &argv));

  quenza::testing::TempHome home;
  quenza::testing::FakeHttpServer page;
  page.on("GET", "/", {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<html><body>Quenza</body></html>"});

  GtkHostOptions options;
  options.page_origin = page.base_url();
  std::string base = page.base_url();
  options.window_url = [base](const std::string& label, const std::string&) {
    return base + (label == "main" ? "/" : "/?window=talk-orb");
  };
  options.issue_secret = [](const std::string& label) { return "secret-" + label; };
  options.launcher = [](const std::string&) {};
  options.data_dir = home.app_data_dir();
  auto host = std::make_shared<GtkWindows>(options);

  std::thread checks;
  host->run([&] {
    checks = std::thread([&] {
      auto body = [&] {
      EXPECT_TRUE(wait_until([] { return window_size("Quenza") == std::pair(1440, 900); }));
      auto main_ids = window_ids("Quenza");
      ASSERT_EQ(main_ids.size(), 1u);
      run_process("xdotool", {"windowsize", main_ids[0], "800", "500"});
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
      };
      body();
      // Closing the main window ends the GTK loop, whatever failed above.
      quenza::testing::run_sync(host->window_command("main", "close", Json::object()));
    });
  });
  checks.join();
#endif
}

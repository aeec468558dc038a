#pragma once
// The desktop window as the app sees it, without GTK: the window module
// (libquenza_window.so, GTK 3 + WebKitGTK) is opened at run time, and only
// when a window is to be shown, so a headless start, --version and --help
// never load the toolkit and the web view.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/dialogs.hpp"
#include "shell/open_link.hpp"
#include "shell/windows.hpp"

namespace quenza {

struct GtkHostOptions {
  // The origin the page is served from ("http://127.0.0.1:<port>", or the
  // development server's); the main frame never leaves it and only pages of
  // it get the window secret and the microphone.
  std::string page_origin;
  // Issues the secret a window's page presents to the bridge (the bridge's
  // per-window secrets). Called once per created window.
  std::function<std::string(const std::string& label)> issue_secret;
  // The address a window loads, given its label: "/" for "main" and
  // "/?window=talk-orb" for the orb, under page_origin. It never carries the
  // secret (an address can end up in a history or a log): the page finds
  // its secret in the frozen `window.__QUENZA_WINDOW__` {label, secret} that
  // the host defines before any of the page's scripts runs, on pages of
  // page_origin only.
  std::function<std::string(const std::string& label)> window_url;
  // Forgets a window's secret when that window is gone (may be empty).
  std::function<void(const std::string& label)> forget_secret;
  // Delivers an event to the windows with one label (drag and drop).
  std::function<void(const std::string& label, const std::string& event, const Json& payload)>
      emit_to;
  // Opens http(s) links of new-window requests in the default browser.
  LinkLauncher launcher = launch_with_xdg_open;
  // PNG bytes of the window icon (the embedded 32 × 32 icon); may be empty.
  std::string icon_png;
  // Where the microphone answer is kept (the application data directory).
  std::filesystem::path data_dir;
  // WebKit's stand-in capture devices instead of real hardware; for tests on
  // machines without a microphone.
  bool mock_capture_devices = false;
};

// The windows of the module: the page windows, their dialogs and the loop.
class DesktopWindows : public WindowHost {
 public:
  // Main thread: runs the toolkit's loop. At its first ready moment the main
  // window is made (1440 × 900, minimum 900 × 600, "Quenza") and loads
  // window_url("main", ...), then `on_ready` runs (the setup hook). Returns
  // when the main window has been closed.
  virtual void run(std::function<void()> on_ready) = 0;
  // The dialogs shown over these windows.
  virtual std::shared_ptr<NativeDialogs> dialogs() = 0;
};

// What the module gives the app, through its one exported symbol.
struct WindowModule {
  // Opens the display. False when there is none; the caller then serves in
  // browser mode. Main thread only, before anything else of the toolkit.
  bool (*open_display)(int* argc, char*** argv) = nullptr;
  std::shared_ptr<DesktopWindows> (*make_windows)(GtkHostOptions options) = nullptr;
};

// The name of that symbol: a function without arguments giving the module's
// WindowModule (which lives as long as the process).
inline constexpr const char* kWindowModuleEntry = "quenza_window_module";
inline constexpr const char* kWindowModuleFile = "libquenza_window.so";

// Whether the environment names a display (X11 or Wayland); without one the
// window module is not even opened.
bool display_named();

// Opens the window module beside the running program, once; null when the
// build has none or it cannot be opened (logged), so the app serves in
// browser mode.
const WindowModule* load_window_module();

}  // namespace quenza

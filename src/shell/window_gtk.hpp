#pragma once
// The desktop window host on GTK 3 + WebKitGTK 4.1. Compiled only when the
// build found WebKitGTK (QUENZA_HAVE_WINDOW); no GTK header leaks from here.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/dialogs.hpp"
#include "shell/open_link.hpp"
#include "shell/windows.hpp"

struct _GtkWindow;

namespace quenza {

class App;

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

// Opens the display. False when there is none; the caller then serves in
// browser mode. Main thread only, before anything else of GTK.
bool gtk_open_display(int* argc, char*** argv);

class GtkWindows final : public WindowHost, public std::enable_shared_from_this<GtkWindows> {
 public:
  explicit GtkWindows(GtkHostOptions options);
  ~GtkWindows() override;

  // Main thread: runs the GTK loop. At its first ready moment the main
  // window is made (1440 × 900, minimum 900 × 600, "Quenza") and loads
  // window_url("main", ...), then `on_ready` runs (the setup hook). Returns when the main
  // window has been closed.
  void run(std::function<void()> on_ready);

  // The dialogs shown over these windows.
  std::shared_ptr<NativeDialogs> dialogs();

  bool supports_multiple_windows() const override { return true; }
  Task<Json> create_webview(std::string caller, Json args) override;
  Task<Json> window_command(std::string target, std::string name, Json args) override;
  Task<void> set_app_menu(AppMenu menu) override;

  // GTK thread only: the window with that label, or null.
  _GtkWindow* find_window(const std::string& label) const;

  class Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

// The GtkMessageDialog / GtkFileChooserNative dialogs; `parent_of` gives the
// window a dialog is shown over (GTK thread).
std::shared_ptr<NativeDialogs> make_gtk_dialogs(std::function<_GtkWindow*(const std::string&)> parent_of);

}  // namespace quenza

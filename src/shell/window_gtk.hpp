#pragma once
// The desktop window host on GTK 3 + WebKitGTK 4.1, in the window module
// (libquenza_window.so) that the app opens only when it shows a window.
// Compiled only when the build found WebKitGTK (QUENZA_HAVE_WINDOW); no GTK
// header leaks from here.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/dialogs.hpp"
#include "shell/window_module.hpp"
#include "shell/windows.hpp"

struct _GtkWindow;

namespace quenza {

class App;

// Opens the display. False when there is none; the caller then serves in
// browser mode. Main thread only, before anything else of GTK.
bool gtk_open_display(int* argc, char*** argv);

class GtkWindows final : public DesktopWindows, public std::enable_shared_from_this<GtkWindows> {
 public:
  explicit GtkWindows(GtkHostOptions options);
  ~GtkWindows() override;

  // Main thread: runs the GTK loop. At its first ready moment the main
  // window is made (1440 × 900, minimum 900 × 600, "Quenza") and loads
  // window_url("main", ...), then `on_ready` runs (the setup hook). Returns when the main
  // window has been closed.
  void run(std::function<void()> on_ready) override;

  // The dialogs shown over these windows.
  std::shared_ptr<NativeDialogs> dialogs() override;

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

// The window module's one exported symbol: what the app calls once it has
// opened libquenza_window.so.
#include "shell/window_gtk.hpp"

namespace quenza {
namespace {

std::shared_ptr<DesktopWindows> make_gtk_windows(GtkHostOptions options) {
  return std::make_shared<GtkWindows>(std::move(options));
}

const WindowModule kModule{gtk_open_display, make_gtk_windows};

}  // namespace
}  // namespace quenza

extern "C" __attribute__((visibility("default"))) const quenza::WindowModule* quenza_window_module() {
  return &quenza::kModule;
}

/*
 * A window host without windows: its commands and its menu call end in an error, so callers need
 * no separate path for browser mode.
 */
#include "shell/windows.hpp"

#include "util/error.hpp"

namespace quenza {

namespace {

class HeadlessWindows final : public WindowHost {
 public:
  bool supports_multiple_windows() const override { return false; }

  Task<Json> create_webview(std::string, Json args) override {
    // A wrong label or address is refused first, with its own text.
    check_webview_request(args);
    throw Error("Windows are not available in browser mode");
    co_return Json();
  }

  Task<Json> window_command(std::string, std::string, Json) override {
    throw Error("Windows are not available in browser mode");
    co_return Json();
  }

  Task<void> set_app_menu(AppMenu) override {
    throw Error(kNoMenuInBrowser);
    co_return;
  }
};

}  // namespace

std::shared_ptr<WindowHost> make_headless_windows() { return std::make_shared<HeadlessWindows>(); }

}  // namespace quenza

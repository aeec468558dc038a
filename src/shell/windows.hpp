#pragma once
#include <memory>
#include <string>

#include "shell/menu.hpp"
#include "util/runtime.hpp"
#include "util/json.hpp"

namespace quenza {

// The labels of the page windows; the second one is made by the page.
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kTalkOrbWindow = "talk-orb";
inline constexpr const char* kTalkOrbAddress = "/?window=talk-orb";

// The shell's windows as the page's window and web-view commands see them.
// The desktop host (window_gtk) and the browser-mode host (window_none)
// implement it.
class WindowHost {
 public:
  virtual ~WindowHost() = default;

  virtual bool supports_multiple_windows() const = 0;

  // plugin:webview|create_webview_window from the window `caller`. Only the
  // talk-orb window on our own page address can be made; a second call shows
  // the window that exists. Answers {"label": "talk-orb", "created": bool}.
  virtual Task<Json> create_webview(std::string caller, Json args) = 0;

  // plugin:window|<name> on the window labelled `target`: a query (its
  // value) or an action (null).
  virtual Task<Json> window_command(std::string target, std::string name, Json args) = 0;

  // Shows `menu` as the main window's menu bar, in place of an earlier one.
  // A click on a page item emits kMenuEvent {"id": ...} to the main window.
  virtual Task<void> set_app_menu(AppMenu menu) = 0;
};

inline constexpr const char* kMenuEvent = "quenza://menu";
inline constexpr const char* kNoMenuInBrowser =
    "Menus need the desktop window; none is open in browser mode";

// Browser mode: no windows; every window command and web-view creation
// fails with "Windows are not available in browser mode".
std::shared_ptr<WindowHost> make_headless_windows();

// Checks the page's create_webview_window arguments (flat or under
// "options"): the label must be "talk-orb" and the address our own
// "/?window=talk-orb". Throws Error with the refusal text. The window's other
// options are the shell's own (undecorated 340 × 460 and the rest), not the
// page's.
void check_webview_request(const Json& args);

}  // namespace quenza

namespace quenza {

// A position or size argument of a window action, in logical pixels.
struct LogicalPair {
  double a = 0;  // x or width
  double b = 0;  // y or height
};

// Reads args["value"] of set_position ({x, y}) or set_size ({width,
// height}), given as a plain object, as {"Logical": {...}} or
// {"Physical": {...}} (divided by `scale`), or with "type". Throws Error
// "invalid args `value` for command `plugin:window|<name>`: ..." otherwise.
LogicalPair read_position_arg(const Json& args, const std::string& name, double scale);
LogicalPair read_size_arg(const Json& args, const std::string& name, double scale);

// Reads args["value"] as a boolean (set_always_on_top).
bool read_bool_arg(const Json& args, const std::string& name);

}  // namespace quenza

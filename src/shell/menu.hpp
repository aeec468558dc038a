#pragma once
// The application menu the page hands to the shell, parsed and checked
// before any window toolkit sees it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace quenza {

// Modifier bits of a shortcut.
inline constexpr unsigned kMenuCtrl = 1, kMenuShift = 2, kMenuAlt = 4, kMenuSuper = 8;

struct MenuAccelerator {
  unsigned modifiers = 0;
  // The X key symbol name ("n", "comma", "1", "F11").
  std::string key;
  bool operator==(const MenuAccelerator&) const = default;
};

// The desktop's own items; `none` is an item of the page (it has an id).
enum class MenuRole {
  none, submenu, separator, quit, close_window, minimize, maximize, fullscreen,
  undo, redo, cut, copy, paste, select_all,
};

struct MenuEntry {
  MenuRole role = MenuRole::none;
  std::string id;    // page items only
  std::string text;  // shown label (the desktop's own for its items)
  std::optional<MenuAccelerator> accelerator;
  std::vector<MenuEntry> items;  // submenus only
};

struct AppMenu {
  std::vector<MenuEntry> submenus;
};

// Reads a shortcut as the page writes it ("CmdOrCtrl+Shift+N", "CmdOrCtrl+,";
// CmdOrCtrl is Ctrl here). nullopt when a part cannot be mapped.
std::optional<MenuAccelerator> parse_menu_accelerator(std::string_view text);

// Reads the page's menu: {"items": [submenu...]}, a submenu
// {"text", "items": [...]}, an item {"id", "text", "accelerator"?}, one of the
// desktop's own {"item": "Separator" | "Quit" | "CloseWindow" | "Minimize" |
// "Maximize" | "Fullscreen" | "Undo" | "Redo" | "Cut" | "Copy" | "Paste" |
// "SelectAll"}. "Hide", "HideOthers" and "ShowAll" have no counterpart on this
// desktop and are dropped, with the separators they leave doubled. Throws
// Error naming the first entry it refuses.
AppMenu parse_app_menu(const Json& description);

}  // namespace quenza

// The application menu description the page sends: shortcuts, the desktop's
// own items and the refusals.
#include <gtest/gtest.h>

#include "shell/menu.hpp"
#include "util/error.hpp"

using namespace quenza;

// A shortcut is a list of modifiers and one last key, joined by "+". It becomes a bit mask and a
// key name in the style of X11 keysyms, such as "comma" or "Return".
TEST(AppMenu, Shortcuts) {
  struct Case {
    const char* written;
    std::optional<MenuAccelerator> want;
  };
  // In "Ctrl++" the first plus separates and the second is the key, while "CmdOrCtrl+" ends
  // without a key and gives nullopt. Modifiers match in any case ("alt"), letters come out in
  // lower case, and one unknown modifier refuses the whole shortcut instead of being skipped.
  for (const Case& c : {
           Case{"CmdOrCtrl+N", MenuAccelerator{kMenuCtrl, "n"}},
           Case{"CmdOrCtrl+Shift+N", MenuAccelerator{kMenuCtrl | kMenuShift, "n"}},
           Case{"CmdOrCtrl+,", MenuAccelerator{kMenuCtrl, "comma"}},
           Case{"CmdOrCtrl+Shift+K", MenuAccelerator{kMenuCtrl | kMenuShift, "k"}},
           Case{"CmdOrCtrl+1", MenuAccelerator{kMenuCtrl, "1"}},
           Case{"Ctrl++", MenuAccelerator{kMenuCtrl, "plus"}},
           Case{"alt+F4", MenuAccelerator{kMenuAlt, "F4"}},
           Case{"Shift+Enter", MenuAccelerator{kMenuShift, "Return"}},
           Case{"CmdOrCtrl+Hyper+N", std::nullopt},
           Case{"CmdOrCtrl+F25", std::nullopt},
           Case{"CmdOrCtrl+é", std::nullopt},
           Case{"CmdOrCtrl+", std::nullopt},
           Case{"", std::nullopt},
       }) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(parse_menu_accelerator(c.written), c.want);
  }
}

TEST(AppMenu, DesktopItemsAndDroppedOnes) {
  // Entries come in two shapes: one with an "id" is the app's own and gets the role none, one with
  // "item" names a ready-made desktop item.
  Json description = {{"items",
                       {{{"text", "Quenza"},
                         {"items",
                          {{{"id", "about-quenza"}, {"text", "About Quenza"}},
                           {{"item", "Separator"}},
                           {{"id", "settings"}, {"text", "Settings…"}, {"accelerator", "CmdOrCtrl+,"}},
                           {{"item", "Separator"}},
                           {{"item", "Hide"}},
                           {{"item", "HideOthers"}},
                           {{"item", "ShowAll"}},
                           {{"item", "Separator"}},
                           {{"item", "Quit"}}}}},
                        {{"text", "Edit"}, {"items", {{{"item", "Copy"}}, {{"item", "SelectAll"}}}}}}}};
  AppMenu menu = parse_app_menu(description);
  ASSERT_EQ(menu.submenus.size(), 2u);
  const MenuEntry& app = menu.submenus[0];
  EXPECT_EQ(app.role, MenuRole::submenu);
  EXPECT_EQ(app.text, "Quenza");
  // Nine entries go in. Without the three dropped ones six are left, two of them neighbouring
  // separators; these merge into one, which makes five. The indexes below count in this shortened
  // list.
  std::vector<MenuRole> roles;
  for (const MenuEntry& e : app.items) roles.push_back(e.role);
  // The three macOS items go, and so does the separator they leave doubled.
  EXPECT_EQ(roles, (std::vector<MenuRole>{MenuRole::none, MenuRole::separator, MenuRole::none,
                                          MenuRole::separator, MenuRole::quit}));
  EXPECT_EQ(app.items[2].id, "settings");
  EXPECT_EQ(app.items[2].accelerator, (MenuAccelerator{kMenuCtrl, "comma"}));
  // The description gives Quit neither a text nor a shortcut, so the parser supplies both.
  EXPECT_EQ(app.items[4].text, "Quit");
  EXPECT_EQ(app.items[4].accelerator, (MenuAccelerator{kMenuCtrl, "q"}));
  EXPECT_EQ(menu.submenus[1].items[1].role, MenuRole::select_all);
  EXPECT_EQ(menu.submenus[1].items[1].text, "Select All");
}

TEST(AppMenu, Refusals) {
  // Wraps one item in a valid submenu, so that the refusal comes from the item and not from the
  // levels above it.
  auto sub = [](Json item) { return Json{{"items", {{{"text", "File"}, {"items", {item}}}}}}; };
  struct Case {
    const char* name;
    Json description;
    const char* error;
  };
  // "Services" is refused as unknown, unlike "Hide", which is known and dropped without an error.
  // The item at the top would be valid inside a submenu; the menu bar itself does not take it.
  for (const Case& c : {
           Case{"unknown desktop item", sub({{"item", "Services"}}), "Unknown menu item \"Services\""},
           Case{"unmappable shortcut", sub({{"id", "x"}, {"text", "Go"}, {"accelerator", "CmdOrCtrl+Hyper+G"}}),
                "Cannot map the shortcut \"CmdOrCtrl+Hyper+G\" of \"Go\""},
           Case{"item without id", sub({{"text", "Go"}}), "A menu item needs a non-empty \"id\""},
           Case{"item at the top", Json{{"items", {{{"id", "x"}, {"text", "Go"}}}}}, "The menu bar holds submenus only"},
           Case{"no list", Json{{"items", "File"}}, "A menu needs a list of submenus"},
       }) {
    SCOPED_TRACE(c.name);
    try {
      parse_app_menu(c.description);
      // Records the failure and goes on to the remaining cases, where FAIL would leave the test.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

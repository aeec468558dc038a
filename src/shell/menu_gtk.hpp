#pragma once
// The application menu as a GtkMenuBar. Included by the *_gtk.cpp files only.
#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/menu.hpp"

namespace quenza {

struct MenuBarParts {
  GtkWidget* bar = nullptr;          // not yet packed nor shown
  GtkAccelGroup* shortcuts = nullptr;  // attached to `window`; the caller owns a reference
};

// Builds the bar of `menu` for `window`, whose page is `view`. The desktop's
// own items act on them directly; a page item calls `on_item` with its id
// (on the GTK thread).
MenuBarParts build_menu_bar(const AppMenu& menu, GtkWindow* window, WebKitWebView* view,
                            std::function<void(const std::string& id)> on_item);

}  // namespace quenza

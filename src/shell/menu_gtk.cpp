/*
 * Turns a parsed AppMenu into GTK widgets and carries out its items when they are activated.
 * build_menu_bar attaches a new accelerator group to the window and lets fill walk the entries,
 * calling itself for the nested menu of each submenu. Every other item that is not a separator
 * gets its own ItemAction, which on_activate receives as signal data; all of them share one
 * MenuTarget with the window, the view and the page's callback.
 */
#include "shell/menu_gtk.hpp"

#include <memory>

namespace quenza {

namespace {

// window and view are plain pointers with no reference taken, so both must stay alive while an
// item can still be activated.
struct MenuTarget {
  GtkWindow* window;
  WebKitWebView* view;
  std::function<void(const std::string&)> on_item;
};

// id is a copy, so the AppMenu may go once the bar is built.
struct ItemAction {
  std::shared_ptr<MenuTarget> target;
  MenuRole role;
  std::string id;
};

bool window_state_has(GtkWindow* window, GdkWindowState state) {
  // There is no GdkWindow before the widget is realized; the state then counts as not set.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & state) != 0;
}

void on_activate(GtkMenuItem*, gpointer data) {
  const auto* action = static_cast<const ItemAction*>(data);
  GtkWindow* window = action->target->window;
  WebKitWebView* view = action->target->view;
  switch (action->role) {
    case MenuRole::none:
      if (action->target->on_item) action->target->on_item(action->id);
      break;
    case MenuRole::quit:
    case MenuRole::close_window:
      // The menu lives on the main window, whose closing ends the program.
      gtk_window_close(window);
      break;
    case MenuRole::minimize:
      gtk_window_iconify(window);
      break;
    case MenuRole::maximize:
      if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
      else
        gtk_window_maximize(window);
      break;
    // The state is asked for at each activation, not remembered, so a change made through the
    // window manager is followed as well.
    case MenuRole::fullscreen:
      if (window_state_has(window, GDK_WINDOW_STATE_FULLSCREEN))
        gtk_window_unfullscreen(window);
      else
        gtk_window_fullscreen(window);
      break;
    case MenuRole::undo:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case MenuRole::redo:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO);
      break;
    case MenuRole::cut:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case MenuRole::copy:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
      break;
    case MenuRole::paste:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case MenuRole::select_all:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    // fill connects no handler for these two.
    case MenuRole::submenu:
    case MenuRole::separator:
      break;
  }
}

GdkModifierType gdk_modifiers(unsigned modifiers) {
  unsigned out = 0;
  if (modifiers & kMenuCtrl) out |= GDK_CONTROL_MASK;
  if (modifiers & kMenuShift) out |= GDK_SHIFT_MASK;
  if (modifiers & kMenuAlt) out |= GDK_MOD1_MASK;
  if (modifiers & kMenuSuper) out |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(out);
}

void fill(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, GtkAccelGroup* shortcuts,
          const std::shared_ptr<MenuTarget>& target) {
  for (const MenuEntry& entry : entries) {
    if (entry.role == MenuRole::separator) {
      gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    if (entry.role == MenuRole::submenu) {
      GtkWidget* menu = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(menu), shortcuts);
      fill(GTK_MENU_SHELL(menu), entry.items, shortcuts, target);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
    } else {
      // The signal connection owns the action: the destroy callback below deletes it when the
      // handler goes away with the item, which also gives up its share of target.
      auto* action = new ItemAction{target, entry.role, entry.id};
      g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), action,
                            [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); },
                            GConnectFlags(0));
      if (entry.accelerator) {
        guint key = gdk_keyval_from_name(entry.accelerator->key.c_str());
        // A name GDK does not know yields GDK_KEY_VoidSymbol; the item then still works from the
        // menu, without a shortcut.
        if (key != GDK_KEY_VoidSymbol && key != 0)
          gtk_widget_add_accelerator(item, "activate", shortcuts, key,
                                     gdk_modifiers(entry.accelerator->modifiers), GTK_ACCEL_VISIBLE);
      }
    }
    gtk_menu_shell_append(shell, item);
  }
}

}  // namespace

MenuBarParts build_menu_bar(const AppMenu& menu, GtkWindow* window, WebKitWebView* view,
                            std::function<void(const std::string& id)> on_item) {
  MenuBarParts parts;
  parts.shortcuts = gtk_accel_group_new();
  gtk_window_add_accel_group(window, parts.shortcuts);
  // The actions made by fill keep target alive after this function returns; the last one deleted
  // frees it, and on_item with it.
  auto target = std::make_shared<MenuTarget>(MenuTarget{window, view, std::move(on_item)});
  parts.bar = gtk_menu_bar_new();
  fill(GTK_MENU_SHELL(parts.bar), menu.submenus, parts.shortcuts, target);
  return parts;
}

}  // namespace quenza

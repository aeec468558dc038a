/*
 * Hosts the page windows on GTK: the main window and the small talk orb, each a GtkWindow around a
 * WebKit view. Impl keeps them in a map by label; make_window adds an entry, and the GTK destroy
 * signal leads to forget, which removes it. The public coroutines may be awaited elsewhere, so
 * they hand their work to the GTK thread through run_blocking and invoke_on_gtk. run opens the
 * main window from inside the main loop and returns once that window is gone. Each page receives
 * its label and secret from a script injected before its own scripts run.
 */
#include "shell/window_gtk.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>

#include <fmt/format.h>

#include "shell/gtk_invoke.hpp"
#include "shell/menu_gtk.hpp"
#include "shell/webview_policy_gtk.hpp"
#include "util/error.hpp"

namespace quenza {

namespace {

// The minimum applies to the main window only; the orb has a fixed size.
constexpr int kMainWidth = 1440, kMainHeight = 900, kMainMinWidth = 900, kMainMinHeight = 600;
constexpr int kOrbWidth = 340, kOrbHeight = 460;

// Wayland gives a client no way to place its window or keep it on top, so the commands for this
// test the display and fail openly instead of doing nothing.
bool on_x11() { return GDK_IS_X11_DISPLAY(gdk_display_get_default()); }

}  // namespace

// One page window: a GtkWindow holding the web view.
struct PageWindow {
  // The widgets belong to GTK; of the pointers here only shortcuts holds a reference that set_menu
  // and forget must release.
  GtkWindows::Impl* host = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // The vertical box holding the menu bar (when the page set one) above the view.
  GtkBox* box = nullptr;
  GtkWidget* menu_bar = nullptr;
  GtkAccelGroup* shortcuts = nullptr;
  // Tracked here because GTK 3 can set this state but offers no call to read it back.
  bool always_on_top = false;
  bool minimized = false;
  // The last button press on the page, for start_dragging.
  bool have_press = false;
  guint press_button = 0;
  // Relative to the screen, not the window, as gtk_window_begin_move_drag expects.
  gint press_x = 0, press_y = 0;
  guint32 press_time = 0;
  DropState drop;
};

class GtkWindows::Impl {
 public:
  // mic reads options.data_dir, so options must stay declared before mic: members are initialized
  // in declaration order.
  explicit Impl(GtkHostOptions o) : options(std::move(o)), mic(options.data_dir) {}

  PageWindow* make_window(const std::string& label, bool orb);
  PageWindow* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  Json query_or_act(PageWindow& w, const std::string& name, const Json& args);
  void set_menu(PageWindow& w, const AppMenu& menu);
  void forget(PageWindow* w);

  GtkHostOptions options;
  MicrophoneGate mic;
  std::map<std::string, std::unique_ptr<PageWindow>> windows;  // GTK thread only
  std::function<void()> on_ready;
  std::shared_ptr<NativeDialogs> native_dialogs;
  // Every window's web data lives in memory only: the page addresses carry
  // the window secrets, and a disk cache would keep them after the run.
  WebKitWebContext* context = nullptr;
};

namespace {

// The values go in as JSON strings, so a quote inside a label is escaped and cannot end the
// script's literal. Doubled braces are fmt's way to write a single one. The property is frozen and
// cannot be redefined, so later scripts cannot swap it.
std::string secret_script(const std::string& origin, const std::string& label,
                          const std::string& secret) {
  // Only a page of our own origin learns the secret.
  return fmt::format(
      "if (window.location.origin === {0}) {{ Object.defineProperty(window, "
      "'__QUENZA_WINDOW__', {{ value: Object.freeze({{ label: {1}, secret: {2} }}), "
      "writable: false, configurable: false }}); }}",
      dump_json(Json(origin)), dump_json(Json(label)), dump_json(Json(secret)));
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<PageWindow*>(data);
  // GTK also reports double and triple clicks through this signal; only plain presses are
  // recorded. FALSE lets the page receive the click as usual.
  if (event->type == GDK_BUTTON_PRESS) {
    w->have_press = true;
    w->press_button = event->button;
    w->press_x = static_cast<gint>(event->x_root);
    w->press_y = static_cast<gint>(event->y_root);
    w->press_time = event->time;
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<PageWindow*>(data);
  w->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

// forget frees `w`, so nothing may touch it afterwards.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<PageWindow*>(data);
  w->host->forget(w);
}

GdkPixbuf* icon_from_png(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so an extra reference is needed to keep it past the unref below;
    // the caller releases it.
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

// Expects that no window with this label exists, since the map entry is overwritten at the end;
// create_webview looks first, and run calls this once. The script is added before the address is
// loaded, so that the first page already finds its secret.
PageWindow* GtkWindows::Impl::make_window(const std::string& label, bool orb) {
  auto owned = std::make_unique<PageWindow>();
  PageWindow* w = owned.get();
  w->host = this;
  w->label = label;
  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string secret = options.issue_secret ? options.issue_secret(label) : std::string();
  std::string script = secret_script(options.page_origin, label, secret);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // Created with the first window and shared by later ones; the host's destructor releases it.
  if (!context) context = webkit_web_context_new_ephemeral();
  // Both properties can be set only while the view is being constructed. The view keeps its own
  // reference to the content manager, so ours is dropped right after.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content, nullptr));
  g_object_unref(content);
  std::string url = options.window_url ? options.window_url(label) : options.page_origin + "/";

  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  if (options.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  // Scripts cannot open windows without a user action; the ones a user does trigger still pass
  // through the page policies.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif

  install_page_policies(w->view, options.page_origin, options.launcher, &mic,
                        [this, w](const std::string& event, const Json& payload) {
                          if (options.emit_to) options.emit_to(w->label, event, payload);
                        },
                        &w->drop);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);

  if (orb) {
    gtk_window_set_title(w->window, "Quenza Talk");
    gtk_window_set_default_size(w->window, kOrbWidth, kOrbHeight);
    gtk_window_set_resizable(w->window, FALSE);
    gtk_window_set_decorated(w->window, FALSE);
    gtk_window_set_keep_above(w->window, TRUE);
    w->always_on_top = true;
    gtk_window_set_skip_taskbar_hint(w->window, TRUE);
    gtk_window_set_skip_pager_hint(w->window, TRUE);
    gtk_window_set_focus_on_map(w->window, FALSE);
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w->window));
    // The visual must be set before the window is realized by the show call below. Together with
    // the view's fully transparent background, it lets the desktop show through wherever the page
    // paints nothing; a screen without an alpha visual skips this step.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(GTK_WIDGET(w->window), rgba);
      gtk_widget_set_app_paintable(GTK_WIDGET(w->window), TRUE);
    }
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  } else {
    gtk_window_set_title(w->window, "Quenza");
    gtk_window_set_default_size(w->window, kMainWidth, kMainHeight);
    GdkGeometry hints{};
    hints.min_width = kMainMinWidth;
    hints.min_height = kMainMinHeight;
    gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (GdkPixbuf* icon = icon_from_png(options.icon_png)) {
    gtk_window_set_icon(w->window, icon);
    g_object_unref(icon);
  }

  w->box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  // The view is packed from the end and takes all spare space, leaving the top of the box for a
  // menu bar that may come later.
  gtk_box_pack_end(w->box, GTK_WIDGET(w->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->box));
  webkit_web_view_load_uri(w->view, url.c_str());
  gtk_widget_show_all(GTK_WIDGET(w->window));
  // Only the ownership moves, so `w`, also held by the signal handlers, stays valid.
  windows[label] = std::move(owned);
  return w;
}

// Replaces any earlier menu: the old bar and its shortcuts go first, otherwise the old keys would
// keep working next to the new ones. The menu callback keeps a copy of the label, not the
// PageWindow, so it does not depend on that object's lifetime.
void GtkWindows::Impl::set_menu(PageWindow& w, const AppMenu& menu) {
  if (w.menu_bar) gtk_widget_destroy(w.menu_bar);
  if (w.shortcuts) {
    gtk_window_remove_accel_group(w.window, w.shortcuts);
    g_object_unref(w.shortcuts);
  }
  std::string label = w.label;
  MenuBarParts parts = build_menu_bar(menu, w.window, w.view, [this, label](const std::string& id) {
    if (options.emit_to) options.emit_to(label, kMenuEvent, Json{{"id", id}});
  });
  w.menu_bar = parts.bar;
  w.shortcuts = parts.shortcuts;
  gtk_box_pack_start(w.box, w.menu_bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(w.box, w.menu_bar, 0);
  // The window was shown before this bar existed, so the bar has to be shown on its own.
  gtk_widget_show_all(w.menu_bar);
}

void GtkWindows::Impl::forget(PageWindow* w) {
  if (w->shortcuts) g_object_unref(w->shortcuts);
  // Copied because erase frees `w` and its label with it.
  std::string label = w->label;
  bool main = label == kMainWindow;
  // The main window's secret is the launch secret; it stays.
  if (!main && options.forget_secret) options.forget_secret(label);
  windows.erase(label);  // the widgets are being destroyed by GTK
  // Closing the main window ends run even if the orb is still open. The level is zero when the
  // destructor takes the windows down after the loop, and there is then nothing to quit.
  if (main && gtk_main_level() > 0) gtk_main_quit();
}

// Has to succeed before any window is made; without a display it returns false instead of ending
// the process as gtk_init would.
bool gtk_open_display(int* argc, char*** argv) { return gtk_init_check(argc, argv) == TRUE; }

GtkWindows::GtkWindows(GtkHostOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {
  // Windows are looked up by label at each call, so a closed one yields null instead of an old
  // pointer.
  m_impl->native_dialogs = make_gtk_dialogs([impl = m_impl.get()](const std::string& label) {
    PageWindow* w = impl->find(label);
    return w ? reinterpret_cast<_GtkWindow*>(w->window) : nullptr;
  });
  m_impl->mic.set_parent_finder([impl = m_impl.get()]() -> GtkWindow* {
    PageWindow* w = impl->find(kMainWindow);
    return w ? w->window : nullptr;
  });
}

GtkWindows::~GtkWindows() {
  // The windows' signal handlers point into the host: take them down first.
  while (!m_impl->windows.empty()) gtk_widget_destroy(GTK_WIDGET(m_impl->windows.begin()->second->window));
  if (m_impl->context) g_object_unref(m_impl->context);
}

std::shared_ptr<NativeDialogs> GtkWindows::dialogs() { return m_impl->native_dialogs; }

_GtkWindow* GtkWindows::find_window(const std::string& label) const {
  PageWindow* w = m_impl->find(label);
  return w ? reinterpret_cast<_GtkWindow*>(w->window) : nullptr;
}

void GtkWindows::run(std::function<void()> on_ready) {
  m_impl->on_ready = std::move(on_ready);
  // Queued now but run only once gtk_main is turning, so on_ready finds both the loop and the main
  // window in place.
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        impl->make_window(kMainWindow, false);
        if (impl->on_ready) impl->on_ready();
        return G_SOURCE_REMOVE;
      },
      m_impl.get(), nullptr);
  gtk_main();
}

Task<Json> GtkWindows::create_webview(std::string, Json args) {
  check_webview_request(args);
  Impl* impl = m_impl.get();
  auto make = [impl] {
    return invoke_on_gtk([impl]() -> Json {
      // There is at most one orb: a repeated request shows the existing one, puts it back on top
      // in case that was switched off, and reports created as false.
      if (PageWindow* existing = impl->find(kTalkOrbWindow)) {
        gtk_widget_show(GTK_WIDGET(existing->window));
        gtk_window_set_keep_above(existing->window, TRUE);
        existing->always_on_top = true;
        return Json{{"label", kTalkOrbWindow}, {"created", false}};
      }
      impl->make_window(kTalkOrbWindow, true);
      return Json{{"label", kTalkOrbWindow}, {"created", true}};
    });
  };
  co_return co_await run_blocking(std::move(make));
}

Task<Json> GtkWindows::window_command(std::string target, std::string name, Json args) {
  Impl* impl = m_impl.get();
  auto act = [impl, target, name, args] {
    // The captures by reference rely on invoke_on_gtk returning only after the lambda ran; the
    // copies they point to live in `act`.
    return invoke_on_gtk([impl, &target, &name, &args]() -> Json {
      // Needs no target, so it is answered before the lookup and works even when the named window
      // is gone. The labels come out sorted, as the map keeps them.
      if (name == "get_all_windows") {
        Json labels = Json::array();
        for (const auto& [label, w] : impl->windows) labels.push_back(label);
        return labels;
      }
      PageWindow* w = impl->find(target);
      if (!w) throw Error(fmt::format("Window {} not found", target));
      return impl->query_or_act(*w, name, args);
    });
  };
  co_return co_await run_blocking(std::move(act));
}

Task<void> GtkWindows::set_app_menu(AppMenu menu) {
  Impl* impl = m_impl.get();
  auto install = [impl, menu = std::move(menu)] {
    invoke_on_gtk([impl, &menu] {
      // The menu goes to the main window only; the orb never gets one.
      PageWindow* w = impl->find(kMainWindow);
      if (!w) throw Error(fmt::format("Window {} not found", kMainWindow));
      impl->set_menu(*w, menu);
    });
  };
  co_await run_blocking(std::move(install));
}

Json GtkWindows::Impl::query_or_act(PageWindow& w, const std::string& name, const Json& args) {
  GtkWidget* widget = GTK_WIDGET(w.window);
  double scale = gtk_widget_get_scale_factor(widget);
  // GTK measures in logical pixels while the page is answered in physical ones: at scale 2, a
  // window of 1440 by 900 is reported as 2880 by 1800.
  auto physical = [scale](int a, int b, const char* ka, const char* kb) {
    return Json{{ka, static_cast<int>(a * scale)}, {kb, static_cast<int>(b * scale)}};
  };
  if (name == "scale_factor") return scale;
  if (name == "inner_size" || name == "outer_size") {
    int width = 0, height = 0;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // The frame extents include the window manager's decorations. Before the window is realized
    // there is no GdkWindow, and the plain size is given instead.
    if (name == "outer_size" && gdk) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      width = frame.width;
      height = frame.height;
    } else {
      gtk_window_get_size(w.window, &width, &height);
    }
    return physical(width, height, "width", "height");
  }
  if (name == "inner_position" || name == "outer_position") {
    int x = 0, y = 0;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (name == "inner_position" && gdk)
      gdk_window_get_origin(gdk, &x, &y);
    else
      gtk_window_get_position(w.window, &x, &y);
    return physical(x, y, "x", "y");
  }
  if (name == "is_visible") return static_cast<bool>(gtk_widget_get_visible(widget));
  if (name == "is_minimized") return w.minimized;
  if (name == "is_maximized") return static_cast<bool>(gtk_window_is_maximized(w.window));
  if (name == "is_focused") return static_cast<bool>(gtk_window_is_active(w.window));
  if (name == "is_decorated") return static_cast<bool>(gtk_window_get_decorated(w.window));
  if (name == "is_resizable") return static_cast<bool>(gtk_window_get_resizable(w.window));
  if (name == "is_always_on_top") return w.always_on_top;
  if (name == "title") {
    const char* title = gtk_window_get_title(w.window);
    return std::string(title ? title : "");
  }
  if (name == "show") {
    gtk_widget_show(widget);
  } else if (name == "hide") {
    gtk_widget_hide(widget);
  } else if (name == "close") {
    // Acts like the user's close button; no handler here holds the close back, so GTK goes on to
    // destroy the window and on_destroy follows.
    gtk_window_close(w.window);
  } else if (name == "minimize") {
    gtk_window_iconify(w.window);
  } else if (name == "unminimize") {
    gtk_window_deiconify(w.window);
  } else if (name == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(w.window))
      gtk_window_unmaximize(w.window);
    else
      gtk_window_maximize(w.window);
  } else if (name == "set_always_on_top") {
    bool on = read_bool_arg(args, name);
    if (!on_x11()) throw Error("Keeping a window on top is not available on this display");
    gtk_window_set_keep_above(w.window, on);
    w.always_on_top = on;
  } else if (name == "set_focus") {
    gtk_window_present(w.window);
  } else if (name == "set_position") {
    LogicalPair p = read_position_arg(args, name, scale);
    if (!on_x11()) throw Error("Moving a window is not available on this display");
    gtk_window_move(w.window, static_cast<int>(p.a), static_cast<int>(p.b));
  } else if (name == "set_size") {
    LogicalPair s = read_size_arg(args, name, scale);
    // GTK requires sizes above zero, and the cast cuts off fractions: 0.4 becomes 0 and is raised
    // to 1.
    gtk_window_resize(w.window, std::max(1, static_cast<int>(s.a)), std::max(1, static_cast<int>(s.b)));
  } else if (name == "start_dragging") {
    // The window manager takes over the drag and needs the button, position and time of a real
    // press, so without a recorded one the command fails.
    if (!w.have_press) throw Error("No pointer press to drag the window with");
    gtk_window_begin_move_drag(w.window, static_cast<gint>(w.press_button), w.press_x, w.press_y,
                               w.press_time);
  } else {
    throw Error(fmt::format("Command plugin:window|{} is not allowed", name));
  }
  // Commands that act answer null; the queries have all returned above.
  return nullptr;
}

}  // namespace quenza

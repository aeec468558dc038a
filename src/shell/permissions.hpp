#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/dispatch.hpp"
#include "shell/menu.hpp"
#include "shell/open_link.hpp"
#include "util/runtime.hpp"
#include "util/json.hpp"

namespace quenza {

class App;
class DeviceStorage;
class Dialogs;
class WindowHost;
class SqlPlugin;

// What the shell commands reach. Anything left empty answers as in browser
// mode without that facility (an error text), never a crash.
struct ShellServices {
  std::shared_ptr<DeviceStorage> storage;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<WindowHost> windows;  // null: browser mode
  LinkLauncher launcher = launch_with_xdg_open;
  // Delivers an event to the windows with one label (the event hub).
  std::function<void(const std::string& label, const std::string& event, const Json& payload)>
      emit_to;
  // The SQL plug-in (it outlives the commands): load, select and close.
  const SqlPlugin* sql = nullptr;
};

// The page-facing shell commands ("plugin:<plug-in>|<command>") and the
// permission set both page windows share. A call is checked before dispatch:
// a label other than "main" or "talk-orb" fails with
// "Window <label> has no shell permissions", a key outside the set with
// "Command <key> is not allowed"; neither reaches a handler.
class ShellCommands {
 public:
  ShellCommands(App& app, ShellServices services);

  // The entry the bridge calls for every "plugin:" command, with the label
  // bound to the secret the request carried. Never throws.
  // The arguments are taken by reference: copying a deep value recurses.
  Task<CallOutcome> shell_invoke(const std::string& label, const std::string& cmd, const Json& args);

  // Every permitted key, in table order.
  static const std::vector<std::string_view>& permitted_keys();
  static bool is_permitted(std::string_view key);
  static bool is_page_window(std::string_view label);

  ShellServices& services() { return m_services; }

 private:
  using ShellHandler = std::function<Task<Json>(const std::string& label, const Json& args)>;
  void install_handlers();

  App& m_app;
  ShellServices m_services;
  std::unordered_map<std::string, ShellHandler> m_handlers;
  std::atomic<std::int64_t> m_next_listener_id{0};
  // Menus made by plugin:menu|new, by the id handed back to the page.
  std::mutex m_menus_mutex;
  std::map<std::int64_t, AppMenu> m_menus;
  std::int64_t m_next_menu_id = 0;
};

}  // namespace quenza

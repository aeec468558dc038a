/*
 * Answers the page's "plugin:" commands from one table of handlers that is filled once, on
 * construction. A call passes the window label test, then the permission table, then the handler
 * lookup, and whatever standard exception a handler throws comes back as the outcome's error text.
 * The window and fs handlers are generated from the permission table, the others are written out
 * by key. Handlers look up their service at call time, so a service set later through services()
 * is picked up by the next call. Lasting state is small: the menus under their mutex, and two id
 * counters.
 */
#include "shell/permissions.hpp"

#include <fmt/format.h>

#include "net/endpoints.hpp"
#include "shell/app.hpp"
#include "shell/device_storage.hpp"
#include "shell/dialogs.hpp"
#include "shell/events.hpp"
#include "shell/plugin.hpp"
#include "shell/sql_plugin.hpp"
#include "shell/windows.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace quenza {

namespace {

// The permission set of both page windows. Nothing outside it is reachable,
// whatever handlers exist.
const std::vector<std::string_view> kPermitted = {
    "plugin:app|version", "plugin:app|name", "plugin:app|identifier",
    "plugin:app|supports_multiple_windows", "plugin:app|shell_version", "plugin:app|download_site",
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:webview|create_webview_window",
    "plugin:window|scale_factor", "plugin:window|inner_position", "plugin:window|inner_size",
    "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|is_visible",
    "plugin:window|is_minimized", "plugin:window|is_maximized", "plugin:window|is_focused",
    "plugin:window|is_decorated", "plugin:window|is_resizable", "plugin:window|is_always_on_top",
    "plugin:window|title", "plugin:window|get_all_windows",
    "plugin:window|show", "plugin:window|hide", "plugin:window|close", "plugin:window|minimize",
    "plugin:window|unminimize", "plugin:window|internal_toggle_maximize",
    "plugin:window|set_always_on_top", "plugin:window|set_focus", "plugin:window|set_position",
    "plugin:window|set_size", "plugin:window|start_dragging",
    "plugin:menu|new", "plugin:menu|set_as_app_menu",
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    "plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|open", "plugin:fs|read_dir",
    "plugin:fs|read_file", "plugin:fs|read_text_file", "plugin:fs|read_text_file_lines",
    "plugin:fs|read_text_file_lines_next", "plugin:fs|write", "plugin:fs|write_file",
    "plugin:fs|write_text_file",
    "plugin:shell|execute", "plugin:shell|open", "plugin:shell|spawn",
    "plugin:sql|load", "plugin:sql|select", "plugin:sql|close",
    "plugin:storage|read_all", "plugin:storage|set", "plugin:storage|remove",
};

// Both prefixes include the bar, so cutting one off a key leaves the bare command:
// "plugin:window|show" becomes "show".
constexpr std::string_view kWindowPrefix = "plugin:window|";
constexpr std::string_view kFsPrefix = "plugin:fs|";

std::shared_ptr<spdlog::logger> logger() { return log::get("quenza_lib::shell"); }

// Fetches a required string argument; `cmd` serves only the error text. An empty string passes,
// since only presence and type are tested.
std::string text_arg(const Json& args, const char* cmd, const char* key) {
  // The order matters: a const lookup with [] needs an object that has the key, so both are tested
  // before the value is read.
  if (!args.is_object() || !args.contains(key) || !args[key].is_string())
    throw Error(fmt::format("invalid args `{}` for command `{}`: expected a string", key, cmd));
  return args[key].get<std::string>();
}

// Turns the yes or no of is_event_name into an error, so a handler can check a name in one
// statement and stop there.
void check_event_name(const std::string& name) {
  if (!is_event_name(name)) throw Error(std::string(kEventNameRule));
}

// emit_to's target: a label, or {"label": ...} as the page's event API sends it.
std::string target_label(const Json& args) {
  // A missing target becomes null and falls through to the error below. {"target": "main"} and
  // {"target": {"label": "main"}} both give "main". The label is not compared with the page
  // windows here.
  Json target = args.is_object() ? args.value("target", Json()) : Json();
  if (target.is_object()) target = target.value("label", Json());
  if (!target.is_string())
    throw Error("invalid args `target` for command `plugin:event|emit_to`: expected a label");
  return target.get<std::string>();
}

// Builds the refusal text for any arguments, even ones that are no object: the path is quoted only
// when it is a string.
std::string fs_refusal(const Json& args) {
  if (args.is_object() && args.contains("path") && args["path"].is_string())
    return fmt::format("Path is outside the file-system scope: {}", args["path"].get<std::string>());
  return "Path is outside the file-system scope";
}

}  // namespace

// `app` is kept by reference and the handlers capture `this`, so the App must outlive this object,
// and this object must outlive every call still running.
ShellCommands::ShellCommands(App& app, ShellServices services)
    : m_app(app), m_services(std::move(services)) {
  install_handlers();
}

const std::vector<std::string_view>& ShellCommands::permitted_keys() { return kPermitted; }

bool ShellCommands::is_permitted(std::string_view key) {
  // The whole key must match exactly, case included; there are no patterns, so a new command needs
  // its own entry in the table.
  return std::find(kPermitted.begin(), kPermitted.end(), key) != kPermitted.end();
}

// Used in two places: on the caller's label before dispatch, and on the target label inside the
// window handlers.
bool ShellCommands::is_page_window(std::string_view label) {
  return label == kMainWindow || label == kTalkOrbWindow;
}

// This is a coroutine with reference parameters: the caller must keep label, cmd and args alive
// until the returned task has finished, not just until the call returns.
Task<CallOutcome> ShellCommands::shell_invoke(const std::string& label, const std::string& cmd,
                                               const Json& args) {
  CallOutcome outcome;
  if (!is_page_window(label)) {
    logger()->warn("refused shell command {} from an unknown window", cmd);
    outcome.error = fmt::format("Window {} has no shell permissions", label);
    co_return outcome;
  }
  auto handler = m_handlers.find(cmd);
  // A key needs both a table entry and a handler. Either one missing gives the same answer, so a
  // handler added without its table entry stays unreachable.
  if (!is_permitted(cmd) || handler == m_handlers.end()) {
    logger()->warn("refused shell command {} from window {}", cmd, label);
    outcome.error = fmt::format("Command {} is not allowed", cmd);
    co_return outcome;
  }
  try {
    if (args.is_null()) {
      // Handlers get an empty object in place of null, so those that read optional keys need no
      // null case. It lives in the coroutine frame and so stays valid while the handler is
      // suspended.
      const Json none = Json::object();
      outcome.value = co_await handler->second(label, none);
    } else {
      outcome.value = co_await handler->second(label, args);
    }
    // Reached only when the handler ran to its end; an exception skips it and leaves its message
    // as the error.
    outcome.ok = true;
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  co_return outcome;
}

// The lambdas are coroutines that read their captures from the closure stored in m_handlers. An
// entry must therefore not be replaced or erased while a call to it is running; the map is filled
// here and only read afterwards.
void ShellCommands::install_handlers() {
  // The value is computed once, at installation, and copied into each answer. The identifier below
  // is therefore the one the App reports at construction.
  auto constant = [this](const char* key, Json value) {
    m_handlers[key] = [value](const std::string&, const Json&) -> Task<Json> { co_return value; };
  };
  constant("plugin:app|version", QUENZA_VERSION);
  constant("plugin:app|shell_version", QUENZA_VERSION);
  constant("plugin:app|name", "Quenza");
  constant("plugin:app|identifier", m_app.identifier());
  m_handlers["plugin:app|supports_multiple_windows"] = [this](const std::string&,
                                                             const Json&) -> Task<Json> {
    // Without a window host this answers false instead of failing, so the page can ask before it
    // tries to build a menu.
    co_return m_services.windows && m_services.windows->supports_multiple_windows();
  };

  m_handlers["plugin:app|download_site"] = [](const std::string&, const Json&) -> Task<Json> {
    co_return net::endpoints().download;
  };

  // The page describes its whole menu at once; the id it gets back installs it.
  m_handlers["plugin:menu|new"] = [this](const std::string&, const Json& args) -> Task<Json> {
    if (!m_services.windows || !m_services.windows->supports_multiple_windows())
      throw Error(kNoMenuInBrowser);
    AppMenu menu = parse_app_menu(plugin_options(args));
    // Taken after parsing, so a menu that fails to parse uses up no id. Ids are incremented first
    // and so start at 1.
    std::lock_guard lock(m_menus_mutex);
    std::int64_t rid = ++m_next_menu_id;
    m_menus[rid] = std::move(menu);
    co_return Json{{"rid", rid}};
  };
  m_handlers["plugin:menu|set_as_app_menu"] = [this](const std::string&, const Json& args) -> Task<Json> {
    if (!m_services.windows || !m_services.windows->supports_multiple_windows())
      throw Error(kNoMenuInBrowser);
    Json rid = args.is_object() ? args.value("rid", Json()) : Json();
    // Only an integer counts as an id: 1 is accepted, while "1" and 1.0 are refused.
    if (!rid.is_number_integer())
      throw Error("invalid args `rid` for command `plugin:menu|set_as_app_menu`: expected a menu id");
    AppMenu menu;
    {
      // The menu is copied out and the lock released before the co_await below, because a
      // coroutine may resume on another thread and a std::mutex must be unlocked by the thread
      // that locked it. The entry stays in the map, so the same id can be installed again.
      std::lock_guard lock(m_menus_mutex);
      auto found = m_menus.find(rid.get<std::int64_t>());
      if (found == m_menus.end()) throw Error(fmt::format("Menu {} not found", rid.get<std::int64_t>()));
      menu = found->second;
    }
    co_await m_services.windows->set_app_menu(std::move(menu));
    co_return nullptr;
  };

  m_handlers["plugin:event|emit"] = [this](const std::string&, const Json& args) -> Task<Json> {
    std::string event = text_arg(args, "plugin:event|emit", "event");
    check_event_name(event);
    // An absent payload is sent as null. Reading it with value() relies on text_arg having already
    // refused arguments that are no object.
    m_app.emit(event, args.value("payload", Json()));
    co_return nullptr;
  };
  m_handlers["plugin:event|emit_to"] = [this](const std::string&, const Json& args) -> Task<Json> {
    std::string event = text_arg(args, "plugin:event|emit_to", "event");
    check_event_name(event);
    std::string target = target_label(args);
    // With no emit_to service the event goes nowhere and the page still gets null, but a bad name
    // or target is reported either way.
    if (m_services.emit_to) m_services.emit_to(target, event, args.value("payload", Json()));
    co_return nullptr;
  };
  // Delivery runs over the /events socket, where the page subscribes; these
  // two only check the name and hand out an id for the page's bookkeeping.
  m_handlers["plugin:event|listen"] = [this](const std::string&, const Json& args) -> Task<Json> {
    check_event_name(text_arg(args, "plugin:event|listen", "event"));
    // fetch_add returns the old count, so adding one makes the first id 1. The counter is atomic
    // because calls may overlap.
    co_return m_next_listener_id.fetch_add(1) + 1;
  };
  m_handlers["plugin:event|unlisten"] = [](const std::string&, const Json& args) -> Task<Json> {
    check_event_name(text_arg(args, "plugin:event|unlisten", "event"));
    co_return nullptr;
  };

  m_handlers["plugin:webview|create_webview_window"] = [this](const std::string& label,
                                                              const Json& args) -> Task<Json> {
    // Checked before the host is looked at, so an error thrown for the request itself comes ahead
    // of the browser mode one.
    check_webview_request(args);
    if (!m_services.windows) throw Error("Windows are not available in browser mode");
    co_return co_await m_services.windows->create_webview(label, args);
  };
  // One handler per window key in the table, each with its own copy of the bare command name.
  // Adding a key there is enough to route it to window_command, which must then know that name.
  for (std::string_view key : kPermitted) {
    if (!key.starts_with(kWindowPrefix)) continue;
    std::string name(key.substr(kWindowPrefix.size()));
    m_handlers[std::string(key)] = [this, name](const std::string& label,
                                                const Json& args) -> Task<Json> {
      if (!m_services.windows) throw Error("Windows are not available in browser mode");
      // The page may act on the other window (the main window shows and
      // closes the orb); without a label a call acts on the caller.
      std::string target = label;
      // A label that is not a string is ignored, and the call acts on the caller's own window.
      if (args.is_object() && args.contains("label") && args["label"].is_string())
        target = args["label"].get<std::string>();
      if (!is_page_window(target)) throw Error(fmt::format("Window {} not found", target));
      co_return co_await m_services.windows->window_command(target, name, args);
    };
  }

  // Makes a handler from a Dialogs method. The inner lambda copies the method pointer, since this
  // helper is gone once installation ends; get() is needed because shared_ptr has no ->* operator.
  auto dialog = [this](Task<Json> (Dialogs::*method)(std::string, Json)) {
    return [this, method](const std::string& label, const Json& args) -> Task<Json> {
      if (!m_services.dialogs) throw Error("Dialogs need the desktop window; none is open in browser mode");
      co_return co_await (m_services.dialogs.get()->*method)(label, args);
    };
  };
  m_handlers["plugin:dialog|open"] = dialog(&Dialogs::open);
  m_handlers["plugin:dialog|save"] = dialog(&Dialogs::save);
  m_handlers["plugin:dialog|message"] = dialog(&Dialogs::message);

  // The file-system scope is empty: every path is outside it.
  for (std::string_view key : kPermitted) {
    if (!key.starts_with(kFsPrefix)) continue;
    m_handlers[std::string(key)] = [](const std::string&, const Json& args) -> Task<Json> {
      throw Error(fs_refusal(args));
      // Never reached, but it makes the lambda a coroutine, so the error is raised within the task
      // like that of every other handler.
      co_return nullptr;
    };
  }

  m_handlers["plugin:shell|open"] = [this](const std::string&, const Json& args) -> Task<Json> {
    // The link arrives under the key "path". It must pass check_link before any launcher sees it.
    std::string url = text_arg(args, "plugin:shell|open", "path");
    if (auto refused = check_link(url)) throw Error(*refused);
    // The job gets its own copies of the launcher and the link, so it does not touch m_services
    // from the blocking pool.
    LinkLauncher launcher = m_services.launcher;
    auto launch = [launcher, url] { launcher(url); };
    co_await run_blocking(std::move(launch));
    co_return nullptr;
  };
  auto no_program = [](const std::string&, const Json&) -> Task<Json> {
    throw Error("No program may be started from the page");
    co_return nullptr;
  };
  // Both keys are in the permission table, so the page reads this specific text rather than the
  // general "is not allowed".
  m_handlers["plugin:shell|execute"] = no_program;
  m_handlers["plugin:shell|spawn"] = no_program;

  // The page's database calls: {"db": "sqlite:quenza.db"}, and for select
  // also {"query": "...", "values": [...]}.
  auto sql = [this]() -> const SqlPlugin& {
    if (!m_services.sql) throw Error("The SQL plug-in is not available");
    return *m_services.sql;
  };
  m_handlers["plugin:sql|load"] = [sql](const std::string&, const Json& args) -> Task<Json> {
    co_return sql().load(text_arg(args, "plugin:sql|load", "db"));
  };
  m_handlers["plugin:sql|select"] = [sql](const std::string&, const Json& args) -> Task<Json> {
    const SqlPlugin& plugin = sql();
    std::string db = text_arg(args, "plugin:sql|select", "db");
    std::string query = text_arg(args, "plugin:sql|select", "query");
    Json values = args.value("values", Json::array());
    // A missing or null list means no bound values; anything else that is not a list is refused, a
    // single bare value included.
    if (values.is_null()) values = Json::array();
    if (!values.is_array())
      throw Error("invalid args `values` for command `plugin:sql|select`: expected a list");
    co_return co_await plugin.select(db, std::move(query), std::move(values));
  };
  m_handlers["plugin:sql|close"] = [sql](const std::string&, const Json& args) -> Task<Json> {
    // Close may leave out the name and then means this database, whereas load and select require
    // it.
    std::string db = "sqlite:quenza.db";
    if (args.is_object() && args.contains("db") && args["db"].is_string())
      db = args["db"].get<std::string>();
    co_return sql().close(db);
  };

  // Returns a shared pointer by value, so a write handed to the blocking pool keeps the store
  // alive until it is done, even if the service is replaced meanwhile.
  auto storage = [this]() -> std::shared_ptr<DeviceStorage> {
    if (!m_services.storage) throw Error("Device storage is not available");
    return m_services.storage;
  };
  m_handlers["plugin:storage|read_all"] = [storage](const std::string&, const Json&) -> Task<Json> {
    co_return storage()->read_all();
  };
  m_handlers["plugin:storage|set"] = [storage](const std::string&, const Json& args) -> Task<Json> {
    std::string key = text_arg(args, "plugin:storage|set", "key");
    std::string value = text_arg(args, "plugin:storage|set", "value");
    auto store = storage();
    auto write = [store, key, value] { store->set(key, value); };
    // The answer is sent only after the write has ended, so an exception from it reaches the page
    // as the call's error.
    co_await run_blocking(std::move(write));
    co_return nullptr;
  };
  m_handlers["plugin:storage|remove"] = [storage](const std::string&, const Json& args) -> Task<Json> {
    std::string key = text_arg(args, "plugin:storage|remove", "key");
    auto store = storage();
    auto erase = [store, key] { store->remove(key); };
    co_await run_blocking(std::move(erase));
    co_return nullptr;
  };
}

}  // namespace quenza

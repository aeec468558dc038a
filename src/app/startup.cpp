#include "app/startup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "app/command_lists.hpp"
#include "app/hooks.hpp"
#include "commands/registry.hpp"
#include "shell/path_env.hpp"
#include "analysis/analysis.hpp"
#include "db/pool.hpp"
#include "db/legacy.hpp"
#include "journal/sweep.hpp"
#include "util/expected.hpp"
#include "knowledge/knowledge.hpp"
#include "workspace/projects.hpp"
#include "retrieval/code_index.hpp"
#include "retrieval/rag.hpp"
#include "retrieval/rank_index.hpp"
#include "voice/realtime/realtime.hpp"
#include "voice/speech.hpp"
#include "shell/app.hpp"
#include "shell/bridge_server.hpp"
#include "shell/control_plane.hpp"
#include "shell/config.hpp"
#include "shell/device_storage.hpp"
#include "shell/dialogs.hpp"
#include "shell/events.hpp"
#include "shell/permissions.hpp"
#include "shell/plugin.hpp"
#include "shell/sql_plugin.hpp"
#include "shell/windows.hpp"
#include "shell/assets.hpp"
#include "shell/window_module.hpp"
#include "util/log.hpp"
#include "util/test_seams.hpp"

namespace quenza {

namespace {

// The test-only switches, read once from the environment of test runs; all
// off in a build without the test hooks.
struct TestSwitches {
  int setup_sleep_ms = 0;                      // QUENZA_TEST_SETUP_SLEEP_MS
  std::optional<std::string> legacy_error;     // QUENZA_TEST_LEGACY_ERROR
  bool trace_startup = false;                  // QUENZA_TEST_TRACE_STARTUP
  bool log_probe = false;                      // QUENZA_TEST_LOG_PROBE
  std::optional<std::string> failing_plugin;  // QUENZA_TEST_FAIL_PLUGIN

  static TestSwitches from_env() {
    TestSwitches s;
    auto get = [](const char* name) -> std::optional<std::string> {
      const char* value = seams::env_value(name);
      if (!value || !*value) return std::nullopt;
      return std::string(value);
    };
    if (auto ms = get("QUENZA_TEST_SETUP_SLEEP_MS")) s.setup_sleep_ms = std::atoi(ms->c_str());
    s.legacy_error = get("QUENZA_TEST_LEGACY_ERROR");
    s.trace_startup = get("QUENZA_TEST_TRACE_STARTUP").has_value();
    s.log_probe = get("QUENZA_TEST_LOG_PROBE").has_value();
    s.failing_plugin = get("QUENZA_TEST_FAIL_PLUGIN");
    return s;
  }
};

// Uploads, imports and many windows' connections each hold descriptors: use
// all the system allows this process instead of the low default soft limit.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// One instance per data directory: two would overwrite each other's device
// storage and race on the database. The lock is held for the life of the
// process (the descriptor is never closed) and the file names the address,
// without the secret, for a second start to show.
class InstanceLock {
 public:
  // False when another process holds the lock; `running` is then its
  // address, or "" while it is still starting.
  bool acquire(const std::filesystem::path& data_dir, std::string& running) {
    db_path_in(data_dir);  // creates the private folder when missing
    m_path = data_dir / "quenza.lock";
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) throw Error(fmt::format("Could not open {}: {}", m_path.string(), std::strerror(errno)));
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) return true;
    char buffer[256];
    ssize_t n = ::pread(m_fd, buffer, sizeof buffer - 1, 0);
    running.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!running.empty() && (running.back() == '\n' || running.back() == ' ')) running.pop_back();
    ::close(m_fd);
    m_fd = -1;
    return false;
  }

  void write_address(const std::string& address) {
    if (m_fd < 0) return;
    std::string line = address + "\n";
    if (::ftruncate(m_fd, 0) == 0) {
      ssize_t ignored = ::pwrite(m_fd, line.data(), line.size(), 0);
      (void)ignored;
    }
  }

 private:
  std::filesystem::path m_path;
  int m_fd = -1;
};

// The process plug-in: the page may only open links through it (checked by
// the shell commands); the back end starts its children through
// shell/process.
class ProcessPlugin : public Plugin {
 public:
  std::string name() const override { return "process"; }
  void start(App&) override {}
};

// The file-system plug-in: its scope is empty, every path is refused.
class FsPlugin : public Plugin {
 public:
  std::string name() const override { return "fs"; }
  void start(App&) override {}
};

class DialogPlugin : public Plugin {
 public:
  explicit DialogPlugin(std::optional<std::string> queue) : m_queue(std::move(queue)) {}
  std::string name() const override { return "dialog"; }
  void start(App&) override {
    if (m_queue) Dialogs::check_queue_allowed();
    dialogs = std::make_shared<Dialogs>(m_queue ? std::optional<std::filesystem::path>(*m_queue)
                                                : std::nullopt);
  }
  std::shared_ptr<Dialogs> dialogs;

 private:
  std::optional<std::string> m_queue;
};

// Builds the compiled-in configuration on a thread of its own with an 8 MiB
// stack; the calling thread waits for it.
const ShellConfig& build_config_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  const ShellConfig* result = nullptr;
  pthread_t thread;
  auto body = [](void* out) -> void* {
    Expected<const ShellConfig*> built = attempt([] { return &shell_config(); });
    if (!built) {
      std::fprintf(stderr, "error while building the compiled-in configuration: %s\n", built.error().what());
      std::_Exit(101);
    }
    *static_cast<const ShellConfig**>(out) = *built;
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &result) != 0) {
    std::fputs("failed to spawn a thread with an 8 MiB stack for the configuration\n", stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return *result;
}

void setup_hook(App& app, const TestSwitches& test) {
  if (test.setup_sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(test.setup_sleep_ms));
  Expected<void> migrated = test.legacy_error ? Expected<void>(Error(*test.legacy_error))
                                              : migrate_legacy_app_data(app);
  if (!migrated) log::get("quenza_lib")->warn("Legacy app-data migrate skipped: {}", migrated.error().what());
  // Staging files of imports that a previous run did not finish.
  asio::co_spawn(Runtime::get().io(), sweep_stale_import_files(app), asio::detached);
  // Screenshot and sample copies of saves that a previous run did not
  // finish; awaited, so that no save of this run starts meanwhile.
  asio::co_spawn(Runtime::get().io(), journal::sweep_orphan_copies(app), asio::use_future).wait();
  asio::co_spawn(Runtime::get().io(), recut_code_manifests_once(app), asio::detached);
  if (test.trace_startup) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::fprintf(stderr, "test: setup hook done %lld\n",
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  }
}

std::string state_names(const App& app) {
  const std::pair<std::type_index, const char*> known[] = {
      {typeid(AnalysisState), "AnalysisState"},       {typeid(SpeechState), "SpeechState"},
      {typeid(RecentImportsState), "RecentImportsState"}, {typeid(RealtimeState), "RealtimeState"},
      {typeid(ActiveOrgState), "ActiveOrgState"}};
  std::string names;
  for (const auto& type : app.state_order()) {
    for (const auto& [t, name] : known)
      if (t == type) names += std::string(names.empty() ? "" : ",") + name;
  }
  return names;
}

[[noreturn]] void fail_running(const std::string& what) {
  std::fprintf(stderr, "error while running application: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

int start_application(const StartOptions& options) {
  const TestSwitches test = TestSwitches::from_env();
  // 1. Logging.
  log::init_from_env();
  if (test.log_probe) {
    log::get("quenza_lib::commands")->info("log probe");
    log::get("quenza_lib")->error("log probe");
  }

  raise_descriptor_limit();

  // 3-4. The application and its managed state, in this order.
  App app;
  static InstanceLock instance;
  Expected<void> locked = attempt([&] {
    std::string running;
    if (!instance.acquire(app.data_dir(), running)) {
      if (running.empty())
        std::printf("Quenza is already running for %s\n", app.data_dir().c_str());
      else
        std::printf("Quenza is already running at %s\n", running.c_str());
      std::fflush(stdout);
      std::exit(0);
    }
  });
  if (!locked) fail_running(locked.error().what());
  // 2. The search path, repaired while the start goes on: the login shell
  // may take a while, and only a child's start needs its answer.
  begin_path_repair();
  app.manage(std::make_shared<AnalysisState>());
  app.manage(std::make_shared<SpeechState>());
  app.manage(std::make_shared<RecentImportsState>());
  auto rank_indexes = std::make_shared<RetrievalIndexState>();
  app.manage(rank_indexes);
  sweep_unused_indexes(rank_indexes);
  app.manage(std::make_shared<RealtimeState>());
  app.manage(std::make_shared<ActiveOrgState>());

  // 5. Plug-ins, started in this order while the application is built.
  auto dialog_plugin = std::make_shared<DialogPlugin>(options.test_dialogs);
  auto sql_plugin = std::make_shared<SqlPlugin>();
  std::vector<std::shared_ptr<Plugin>> plugins{std::make_shared<ProcessPlugin>(),
                                               std::make_shared<FsPlugin>(), dialog_plugin,
                                               sql_plugin};

  // 6. The dispatcher: every module's commands joined in contract order, and
  // the hooks through which lower subsystems reach higher ones. The setup
  // hook runs below.
  install_all_commands();
  install_hooks(app);
  // 7. The compiled-in configuration.
  const ShellConfig& config = build_config_on_big_stack();

  if (test.trace_startup) std::fprintf(stderr, "test: states %s\n", state_names(app).c_str());

  // 8. Build: start every plug-in; a failure ends the process before any
  // window or socket exists.
  for (const auto& plugin : plugins) {
    Expected<void> started = attempt([&] {
      if (test.failing_plugin == plugin->name())
        throw Error("plug-in " + plugin->name() + " failed to start (test switch)");
      plugin->start(app);
    });
    if (!started) fail_running(started.error().what());
  }

  // 9. The event loop: the runtime's workers serve commands; the listening
  // socket exists before the setup hook runs, but nothing is accepted until
  // the hook has returned.
  // One worker serves the setup hook; the rest start once the address is
  // out, so that the start does not wait for threads the first requests
  // hardly need.
  Runtime::get().start_workers(1);
  auto storage = std::make_shared<DeviceStorage>(DeviceStorage::file_in(app.data_dir()));
  BridgeServer::Options server_options;
  server_options.port = options.port;
  server_options.dev_url = options.dev_url;
  auto server = std::make_shared<BridgeServer>(app, server_options);
  server->set_dispatch(call_command);
  if (Expected<void> bound = attempt([&] { server->bind(); }); !bound) fail_running(bound.error().what());
  instance.write_address(fmt::format("http://127.0.0.1:{}/", server->port()));

  // A window when a display is there and the build has WebKitGTK; browser
  // mode otherwise.
  std::shared_ptr<WindowHost> windows = make_headless_windows();
  // The window module is opened only here, when a window may be shown: a
  // headless start never loads the toolkit and the web view.
  std::shared_ptr<DesktopWindows> gtk;
  const WindowModule* window_module = options.headless || !display_named() ? nullptr : load_window_module();
  if (window_module) {
    int argc = 1;
    char name[] = "quenza";
    char* args[] = {name, nullptr};
    char** argv = args;
    if (window_module->open_display(&argc, &argv)) {
      GtkHostOptions host;
      host.page_origin = options.dev_url ? *options.dev_url
                                         : "http://127.0.0.1:" + std::to_string(server->port());
      host.issue_secret = [server](const std::string& label) {
        return server->add_window_secret(label);
      };
      // The window host hands each page its secret itself, so no address
      // carries one.
      host.window_url = [origin = host.page_origin](const std::string& label) {
        return origin + (label == kMainWindow ? "/" : "/?window=" + label);
      };
      host.forget_secret = [server](const std::string& label) {
        server->remove_window_secret(label);
      };
      host.emit_to = [server](const std::string& label, const std::string& event,
                              const Json& payload) { server->events().emit_to(label, event, payload); };
      if (config.assets && !config.window_icon.empty()) {
        if (const auto* icon = config.assets->find(config.window_icon))
          host.icon_png = brotli_decode(config.assets->compressed(*icon));
      }
      host.data_dir = app.data_dir();
      gtk = window_module->make_windows(std::move(host));
      windows = gtk;
      dialog_plugin->dialogs->set_native(gtk->dialogs());
    }
  }

  ShellServices services;
  services.storage = storage;
  services.dialogs = dialog_plugin->dialogs;
  services.windows = windows;
  services.emit_to = [server](const std::string& label, const std::string& event,
                              const Json& payload) { server->events().emit_to(label, event, payload); };
  services.sql = sql_plugin.get();
  auto shell = std::make_shared<ShellCommands>(app, std::move(services));
  server->set_plugin_handler([shell](const std::string& label, const std::string& cmd,
                                    const Json& args) -> Task<CallOutcome> {
    co_return co_await shell->shell_invoke(label, cmd, args);
  });
  server->set_theme_provider([storage] { return storage->theme(); });
  server->set_connect_sources_provider([storage] {
    return control_plane_sources(built_in_control_plane_url(), storage->get("quenza-cp-url"));
  });

  if (gtk) {
    // The main window exists first, then the setup hook runs; only then are
    // requests accepted.
    gtk->run([&] {
      setup_hook(app, test);
      server->start();
      Runtime::get().start_workers();
    });
    std::exit(0);
  }
  // 10. The setup hook, once, before the first request is served. Each
  // printed address is good once: when a tab has used the newest one (or
  // found it expired), the next is printed.
  auto print_address = [](const std::string& url) {
    std::printf("Quenza is running at %s\n", url.c_str());
    std::fflush(stdout);
  };
  server->set_address_announcer(print_address);
  setup_hook(app, test);
  server->start();
  print_address(server->page_url());
  Runtime::get().start_workers();

  // The main thread has nothing more to do in browser mode; the process ends
  // when it is killed.
  for (;;) pause();
}

}  // namespace quenza

/*
 * Starts the built Quenza binary as a separate process and judges it from outside: by its stderr
 * trace, exit status, HTTP replies and the libraries in its memory map. Tests of an app that stays
 * up hold an AppProcess and send it commands with post_ipc, while tests of a start that must end
 * by itself use run_process and read its status and output. Environment variables set up the
 * special cases, such as a failing plug-in. The library checks look for absent names, so they also
 * make sure that the map or trace they search is really there.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>

#include <fmt/format.h>

#include "support/app_process.hpp"
#include "support/child_process.hpp"
#include "support/process_run.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"

using namespace quenza::testing;

namespace {

// Port 0, left by the zeroed address, makes the kernel pick an unused port, and getsockname reads
// back which one. The socket is closed so that the app can bind that port itself.
std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Wall-clock time since the Unix epoch, because it is compared with a number printed by another
// process.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Overlapping matches count too, since the search resumes one character after each hit: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

}  // namespace

TEST(Startup, StatesInOrderAndNoRequestBeforeTheSetupHook) {
  std::uint16_t port = free_port();
  // Knock on the port from the moment it listens; the answer (a refusal:
  // the token is not known yet) may only come after the hook has finished.
  auto early = std::async(std::launch::async, [port] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        // Until the app listens, connecting throws and the loop tries again; the first reply,
        // whatever its status, ends it.
        HttpConnection connection(port);
        auto reply = connection.request("POST", "/ipc", {}, R"({"cmd":"get_settings","args":{}})");
        return std::make_pair(reply.status, now_ms());
      } catch (const std::exception&) {
        std::this_thread::yield();
      }
    }
    // Status 0 fails the check for 401 below, so a port that never answers ends in a failed test
    // and not in an endless wait.
    return std::make_pair(0, 0LL);
  });

  AppProcess app({.args = {"--port", std::to_string(port)},
                  .env = {"QUENZA_TEST_TRACE_STARTUP=1", "QUENZA_TEST_SETUP_SLEEP_MS=800"}});
  // The reply may only come after the hook, so stderr read after it should hold the hook's line.
  auto [status, answered_at] = early.get();
  std::string err = app.stderr_text();

  EXPECT_NE(err.find("test: states AnalysisState,SpeechState,RecentImportsState,RealtimeState,"
                     "ActiveOrgState\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(count(err, "test: setup hook done"), 1u) << err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, std::regex("setup hook done (\\d+)")));
  EXPECT_EQ(status, 401);
  // Equal values pass, as both events can fall in the same millisecond.
  EXPECT_GE(answered_at, std::stoll(m[1]));
}

TEST(Startup, LegacyImportErrorIsOneWarningAndTheAppServes) {
  AppProcess app({.env = {"QUENZA_TEST_LEGACY_ERROR=boom", "QUENZA_LOG=warn"}});
  auto reply = app.post_ipc("plugin:app|version");
  EXPECT_EQ(reply, quenza::Json({{"ok", "0.1.0"}}));
  std::string err = app.stderr_text();
  // Counted without the level prefix, so a repeat at another level would also show up.
  EXPECT_EQ(count(err, "Legacy app-data migrate skipped: boom"), 1u) << err;
  EXPECT_NE(err.find("warning quenza_lib: Legacy app-data migrate skipped: boom"), std::string::npos)
      << err;
}

TEST(Startup, FailingPluginEndsWith101BeforeServing) {
  TempDir home;
  auto result = run_process(QUENZA_BINARY, {"--headless", "--port", "0"},
                            {"HOME=" + home.path().string(),
                             "XDG_DATA_HOME=" + (home / "data").string(),
                             "QUENZA_TEST_FAIL_PLUGIN=sql"});
  EXPECT_EQ(result.status, 101);
  EXPECT_NE(result.err.find("error while running application: plug-in sql failed to start"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.out.find("Quenza is running"), std::string::npos);
}

TEST(Startup, LogFilter) {
  struct Case {
    const char* filter;  // nullptr: unset
    bool info_written;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"info", true}}) {
    SCOPED_TRACE(c.filter ? c.filter : "unset");
    std::vector<std::string> env{"QUENZA_TEST_LOG_PROBE=1"};
    // The nullptr case passes an empty QUENZA_LOG, and then the error probe must appear without
    // the info one; with "info" both must.
    env.push_back(c.filter ? std::string("QUENZA_LOG=") + c.filter : "QUENZA_LOG=");
    AppProcess app({.env = env});
    std::string err = app.stderr_text();
    EXPECT_NE(err.find("error quenza_lib: log probe"), std::string::npos) << err;
    EXPECT_EQ(err.find("info quenza_lib::commands: log probe") != std::string::npos,
              c.info_written)
        << err;
  }
}

TEST(Startup, OneInstancePerDataDirectory) {
  AppProcess first;
  // Sharing the first app's HOME and data directory makes this start find it, print its address
  // and end with status 0.
  auto second = run_process(QUENZA_BINARY, {"--headless", "--port", "0"},
                            {"HOME=" + first.home().string(),
                             "XDG_DATA_HOME=" + (first.home() / "data").string()});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, fmt::format("Quenza is already running at http://127.0.0.1:{}/\n", first.port()));
  // The address on disk carries no secret.
  std::string lock = read_file(first.data_dir() / "quenza.lock");
  EXPECT_EQ(lock.find(first.token()), std::string::npos);
  // The first one still serves.
  EXPECT_EQ(first.post_ipc("plugin:app|version"), quenza::Json::parse(R"({"ok": "0.1.0"})"));

  // Another data directory starts its own instance.
  AppProcess other;
  EXPECT_NE(other.port(), first.port());
}

namespace {

// Whether the process has a shared object of that name mapped.
bool maps_library(pid_t pid, const std::string& name) {
  std::string maps = read_file(fmt::format("/proc/{}/maps", pid));
  // An unreadable map would otherwise pass as a library that is not loaded.
  EXPECT_FALSE(maps.empty());
  return maps.find(name) != std::string::npos;
}

}  // namespace

// A start that shows no window, asked for or for want of a display, and
// --version never load the window's toolkit and web view.
TEST(Startup, NoWindowLibrariesWithoutAWindow) {
  const std::vector<std::string> window_libraries = {"libgtk-3", "libwebkit2gtk", "libquenza_window"};
  AppProcess headless;
  for (const std::string& name : window_libraries) EXPECT_FALSE(maps_library(headless.pid(), name)) << name;

  TempDir home;
  ChildOptions options;
  // No --headless here: the empty display variables alone must keep the window away.
  options.argv = {QUENZA_BINARY, "--port", "0"};
  options.env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(), "DISPLAY=",
                 "WAYLAND_DISPLAY="};
  options.stderr_file = home.path() / "stderr.log";
  ChildProcess no_display(std::move(options));
  // The maps are read after this line, once start-up has gone as far as serving.
  ASSERT_TRUE(no_display.wait_for_line([](std::string_view l) { return l.starts_with("Quenza is running at "); },
                                       std::chrono::seconds(60)))
      << no_display.stderr_text();
  for (const std::string& name : window_libraries) EXPECT_FALSE(maps_library(no_display.pid(), name)) << name;
  no_display.stop();

  // --version ends too soon for its map to be read, so the loader's own trace on stderr names the
  // libraries instead.
  auto version = run_process(QUENZA_BINARY, {"--version"}, {"LD_DEBUG=libs"});
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.err.find("calling init"), std::string::npos) << "the loader wrote no trace";
  for (const std::string& name : window_libraries) EXPECT_EQ(version.err.find(name), std::string::npos) << name;
}

// The libraries of features a start does not use stay out of a headless
// app that serves: the window's toolkit and web view, PDF reading (poppler),
// ZIP reading (libarchive) and outside fetches (libcurl) are opened when
// first needed.
TEST(Startup, AServingHeadlessAppHoldsNoFeatureLibrary) {
  AppProcess app;
  // One answered command first, so that the map shows an app that has really served.
  EXPECT_EQ(app.post_ipc("plugin:app|version"), quenza::Json::parse(R"({"ok": "0.1.0"})"));
  std::string maps = read_file("/proc/" + std::to_string(app.pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* library : {"libgtk-3", "libwebkit2gtk", "libpoppler", "libarchive", "libcurl", "libquenza_pdf",
                              "libquenza_window"}) {
    SCOPED_TRACE(library);
    EXPECT_EQ(maps.find(library), std::string::npos);
  }
}

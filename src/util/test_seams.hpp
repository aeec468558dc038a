#pragma once
// Every test seam of the program, in one place. The debug and bench presets
// define QUENZA_TEST_HOOKS; the release build declares none of the functions
// below and reads none of the environment variables, and its sources compile
// none of the definitions, which stand beside the state each one reaches,
// under the same #ifdef.
//
// Environment variables a test build reads (through seams::env_value):
//   QUENZA_DB_ACQUIRE_TIMEOUT_MS   db/pool.cpp: a new pool's wait for a connection
//   QUENZA_LOGIN_SHELL_KEEP_MS     shell/path_env.cpp: how long the login shell's answer is kept
//   QUENZA_LOGIN_SHELL_TIMEOUT_MS  shell/path_env.cpp: the login shell's bound
//   QUENZA_CHILD_EXIT_GRACE_MS     shell/process.cpp: the pipes' wait after a child's exit, and
//                                  a released group's time between SIGTERM and SIGKILL;
//                                  util/child_guard.cpp: the same time for the groups
//                                  still running when the program ends
//   QUENZA_PROBE_TIMEOUT_MS        providers/models.cpp: a runner probe's bound
//   QUENZA_PROBE_RETRY_MS          providers/models.cpp: how soon a failed probe is asked again
//   QUENZA_SYSTEM_BIN_DIRS         providers/models.cpp: the system folders of check_bin
//                                  (":"-separated, in place of the three built-in ones)
//   QUENZA_RUNNER_IDLE_MS          chat/runner.cpp: a runner's idle bound
//   QUENZA_ANALYSIS_IDLE_MS        analysis/runner.cpp: an analysis runner's silence bound
//   QUENZA_ANALYSIS_LIMIT_MS       analysis/runner.cpp: an analysis runner's total bound
//   QUENZA_TEST_SETUP_SLEEP_MS, QUENZA_TEST_LEGACY_ERROR, QUENZA_TEST_TRACE_STARTUP,
//   QUENZA_TEST_LOG_PROBE, QUENZA_TEST_FAIL_PLUGIN
//                                  app/startup.cpp: the start-up's switches
// Every build reads QUENZA_LOG (util/log.cpp), the service addresses
// QUENZA_*_URL (net/endpoints.cpp), QUENZA_SPEECH_SINK (voice/speech_tools.cpp)
// and, for --test-dialogs, QUENZA_TEST (shell/dialogs.cpp); those are no seams.
//
// Behaviour a test build changes in place:
//   db/pool.cpp: the pool is replaced when the data directory has moved
//   (each test has its own temporary home).
//   voice/realtime/realtime.cpp: each started talk records what it was handed
//   (last_realtime_hand_over).
//   chat/turn_blocks.cpp, chat/memory_context.cpp, chat/agent.cpp: call the
//   installed ChatTestSeams in place of the subsystems.
//   journal/entries.cpp: calls the installed JournalTestSeams in place of the
//   index rebuild.
#include <cstdlib>

#ifdef QUENZA_TEST_HOOKS
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/hook.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"
#endif

namespace quenza {

namespace seams {

// The environment variable `name` in a test build (nullptr when unset);
// always nullptr in the release build.
inline const char* env_value([[maybe_unused]] const char* name) {
#ifdef QUENZA_TEST_HOOKS
  return std::getenv(name);
#else
  return nullptr;
#endif
}

}  // namespace seams

#ifdef QUENZA_TEST_HOOKS

// ---- util ----------------------------------------------------------------------------
namespace testing {
// Fixes what `now()` returns (nullopt: the system clock again), so tests of
// time stamps and local dates never depend on the wall clock. (util/time.cpp)
void set_now_override(std::optional<std::chrono::system_clock::time_point> t);
}  // namespace testing

// Every write_all fails with EIO after this many bytes (nullopt: no fault).
// (util/file.cpp)
void set_write_fault_after(std::optional<std::size_t> bytes);
// A disk with this many bytes of room left for every write_all together:
// each write past it fails with ENOSPC (nullopt: no limit). (util/file.cpp)
void set_disk_room_for_tests(std::optional<std::size_t> bytes);

// ---- db, net, shell ------------------------------------------------------------------
// Empties the process-wide pool slot, as in a fresh process. (db/pool.cpp)
void reset_pool_for_tests();

namespace net {
// Reads the environment again, for tests that start their fake servers
// before setting the overrides. (net/endpoints.cpp)
void reload_endpoints_for_tests();

namespace testing {
// Replaces every request's time-out (nullopt restores them), so tests of
// time-outs finish in milliseconds. (net/http_client.cpp)
void set_timeout_override(std::optional<std::chrono::milliseconds> timeout);
}  // namespace testing
}  // namespace net

// Number of children started by this process (tests check that no probe
// ran). (shell/process.cpp)
std::size_t spawned_process_count();

// ---- retrieval, kb -------------------------------------------------------------------
// Moves the clock of the recent imports forward, so tests can age entries.
// (retrieval/recent.cpp)
void advance_recent_imports_clock_for_tests(std::chrono::seconds by);

// Shortens the git runner's limit for every call. (kb/git.cpp)
void set_git_timeout_for_tests(std::optional<std::chrono::milliseconds> limit);

// ---- journal -------------------------------------------------------------------------
class App;

// Held by the App (`app.hooks<JournalTestSeams>()`); an empty hook calls the
// subsystem itself.
struct JournalTestSeams {
  // The project's index rebuild after a saved entry or strategy, where a test
  // records it or a benchmark leaves it out. (journal/entries.cpp)
  Hook<Task<Json>(App&, std::string project_id)> reindex_project;
};

// ---- chat ----------------------------------------------------------------------------

// Stand-ins for the lower subsystems a chat answer asks, where a test must
// see what the chat asked for and in what order; held by the App
// (`app.hooks<ChatTestSeams>()`). An empty hook calls the subsystem itself.
struct ChatTestSeams {
  // Each journal and trading block of a prompt, by its name: "strategy",
  // "digest", "scorecard", "similar", "market", "playbook".
  // (chat/turn_blocks.cpp)
  Hook<Task<std::optional<std::string>>(std::string name)> prompt_block;
  // The organisation's living context pack for a question, within `limit`.
  // (chat/memory_context.cpp)
  Hook<Task<std::string>(App&, std::string question, std::size_t limit)> living_context_pack;
  // The agent's publish to the shared knowledge repository: its message.
  // (chat/agent.cpp)
  Hook<Task<std::optional<std::string>>(App&, std::string project_id)> auto_publish;
};

// ---- voice ---------------------------------------------------------------------------
namespace testing {
// Shortens the connect bound and the talk's limit check for tests; a non-zero
// `idle` or `max` replaces the clamped limits of the next talks.
// A non-zero `close` replaces the 2 s bound of the closing handshake, a
// non-zero `write` the 3 s bound of one message's write.
// (voice/realtime/realtime.cpp)
void set_realtime_limits_for_tests(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds tick,
                                   std::chrono::milliseconds idle = {}, std::chrono::milliseconds max = {},
                                   std::chrono::milliseconds close = {}, std::chrono::milliseconds write = {});
// What the latest started talk was handed, before the overrides above.
// (voice/realtime/realtime.cpp)
struct RealtimeHandOver {
  std::string project_id;
  std::chrono::seconds idle_duration{0};
  std::chrono::minutes max_duration{0};
  std::uint64_t max_mins = 0;
};
RealtimeHandOver last_realtime_hand_over();

// Talks whose task has not ended yet. (voice/realtime/session.cpp)
int running_realtime_talks();
// Tool calls and lookups whose result has not been handed over yet.
// (voice/realtime/session.cpp)
int running_realtime_lookups();
// Moves the talks' clock forward, for the idle and maximum limits.
// (voice/realtime/session.cpp)
void advance_realtime_clock_for_tests(std::chrono::milliseconds by);
}  // namespace testing

namespace voice::testing {
// The voice order for a `say -v ?` listing text. (voice/speech.cpp)
std::vector<std::string> preferred_voices_from_listing(std::string_view listing, std::string_view gender);
}  // namespace voice::testing

#endif  // QUENZA_TEST_HOOKS

}  // namespace quenza

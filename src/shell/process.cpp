#include "shell/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "shell/path_env.hpp"
#include "util/child_guard.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "util/test_seams.hpp"

extern char** environ;

namespace quenza {

namespace {

std::atomic<std::size_t> g_spawned{0};


bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> child_environment(const std::string& search_path) {
  std::vector<std::string> env;
  bool has_path = false;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    if (entry.rfind("PATH=", 0) == 0) {
      entry = "PATH=" + search_path;
      has_path = true;
    }
    env.push_back(std::move(entry));
  }
  if (!has_path) env.push_back("PATH=" + search_path);
  return env;
}

std::optional<std::filesystem::path> resolve_program(std::string_view program,
                                                     std::string_view search_path) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    std::string path(program);
    if (is_executable_file(path)) return std::filesystem::path(path);
    return std::nullopt;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = search_path.find(':', start);
    std::string dir(search_path.substr(start, colon == std::string_view::npos ? colon : colon - start));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(program);
    if (is_executable_file(candidate)) return std::filesystem::path(candidate);
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

struct ChildProcess::State {
  using Strand = asio::strand<asio::io_context::executor_type>;
  using EventChannel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, ProcessEvent)>;
  explicit State(Strand s)
      : strand(s), done(s, 0), timer(s), events(s, 64), grace_timer(s), idle_timer(s) {}
  // Every watcher and the handle have let go: the child was reaped. What
  // may still run in its group stays guarded until it is gone.
  ~State() { forget_process_group(pid); }

  Strand strand;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  asio::steady_timer timer;
  std::optional<asio::posix::stream_descriptor> out, err, pidfd;
  std::function<void(OutputStream, std::string_view)> on_line;

  // Touched on the strand only.
  int open_parts = 3;  // two streams and the exit
  // Guards the exit status and the reaped flag, read from other threads.
  std::mutex mutex;
  int pid = -1;
  bool reaped = false;
  ExitStatus status;

  // Event mode; touched on the strand only unless noted.
  bool event_mode = false;
  EventChannel events;  // thread-safe
  asio::steady_timer grace_timer;
  asio::steady_timer idle_timer;
  int open_pipes = 2;
  int eof_pipes = 0;  // pipes closed by the child's side, not cut by us
  bool stop_reading = false;
  bool released = false;
  std::chrono::steady_clock::time_point last_output = std::chrono::steady_clock::now();

  void part_done() {
    if (--open_parts == 0) done.close();
  }

  void signal_group(int sig) {
    std::lock_guard lock(mutex);
    if (!reaped) ::kill(-pid, sig);
  }

  bool is_reaped() {
    std::lock_guard lock(mutex);
    return reaped;
  }

  // Stops both readers: a grandchild may keep a pipe open for ever.
  void cut_pipes() {
    stop_reading = true;
    if (out && out->is_open()) out->cancel();
    if (err && err->is_open()) err->cancel();
  }

  // Reaps the child (its exit is known) and records how it ended.
  void reap() {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    std::lock_guard lock(mutex);
    reaped = true;
    if (r == pid && WIFEXITED(st)) status.code = WEXITSTATUS(st);
    if (r == pid && WIFSIGNALED(st)) status.signal = WTERMSIG(st);
  }
};

namespace {

using StatePtr = std::shared_ptr<ChildProcess::State>;

void deliver(const StatePtr& s, OutputStream which, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (s->on_line) s->on_line(which, line);
}

Task<void> read_lines(StatePtr s, asio::posix::stream_descriptor& stream, OutputStream which) {
  std::string pending;
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // What was pending holds no line end: only the new bytes are searched,
    // so a line of many megabytes costs no more than its bytes.
    const std::size_t fresh = pending.size();
    pending.append(buf, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', std::max(start, fresh))) != std::string::npos; start = nl + 1)
      deliver(s, which, std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
    if (ec) break;
  }
  if (!pending.empty()) deliver(s, which, pending);
  stream.close();
  s->part_done();
}

// Waits (on the state's strand) until the child has exited and reaps it.
Task<void> await_exit(StatePtr s) {
  if (s->pidfd) {
    co_await s->pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::as_tuple(asio::use_awaitable));
    s->pidfd->close();
    s->reap();
  } else {
    // No pidfd (old kernel): wait on the blocking pool instead.
    StatePtr keep = s;
    auto wait = [keep] {
      keep->reap();
      return 0;
    };
    co_await run_blocking(std::move(wait));
    co_await asio::post(s->strand, asio::use_awaitable);
  }
}

Task<void> watch_exit(StatePtr s) {
  co_await await_exit(s);
  s->timer.cancel();
  s->part_done();
}

// ---- event mode -------------------------------------------------------------

Task<bool> send_event(StatePtr s, ProcessEvent event) {
  boost::system::error_code none;
  auto [ec] = co_await s->events.async_send(none, std::move(event), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// The end of the next line in `text` from `start`: a line feed, else a
// carriage return when no line feed has been read; npos when none.
std::size_t line_end(const std::string& text, std::size_t start) {
  std::size_t end = text.find('\n', start);
  if (end == std::string::npos) end = text.find('\r', start);
  return end;
}

Task<void> read_events(StatePtr s, asio::posix::stream_descriptor& stream, ProcessEvent::Kind kind) {
  std::string pending;
  bool forwarding = true;
  bool eof = false;
  char buf[8192];
  while (!s->stop_reading) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) s->last_output = std::chrono::steady_clock::now();
    if (forwarding) {
      // What was pending holds no line end (see read_lines).
      const std::size_t fresh = pending.size();
      pending.append(buf, n);
      std::size_t start = 0;
      for (std::size_t end; forwarding && (end = line_end(pending, std::max(start, fresh))) != std::string::npos;
           start = end + 1) {
        ProcessEvent event{kind, pending.substr(start, end + 1 - start), {}};
        forwarding = co_await send_event(s, std::move(event));
      }
      pending.erase(0, start);
    }
    if (ec) {
      eof = ec != asio::error::operation_aborted;
      break;
    }
  }
  if (forwarding && !pending.empty()) {
    ProcessEvent event{kind, std::move(pending), {}};
    co_await send_event(s, std::move(event));
  }
  stream.close();
  if (eof) ++s->eof_pipes;
  if (--s->open_pipes == 0) s->grace_timer.cancel();
}

Task<void> watch_idle(StatePtr s, std::chrono::milliseconds limit) {
  for (;;) {
    s->idle_timer.expires_at(s->last_output + limit);
    auto [ec] = co_await s->idle_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (std::chrono::steady_clock::now() < s->last_output + limit) continue;
    {
      std::lock_guard lock(s->mutex);
      if (s->reaped) co_return;
      s->status.timed_out = true;
    }
    s->signal_group(SIGKILL);
    s->cut_pipes();
    co_return;
  }
}

// Sends Terminated once the child was reaped and both pipes are closed (or
// the grace after the exit ran out), then ends the events.
Task<void> finish_events(StatePtr s) {
  co_await await_exit(s);
  if (s->open_pipes > 0) {
    s->grace_timer.expires_after(child_exit_grace());
    co_await s->grace_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (s->open_pipes > 0) s->cut_pipes();
    while (s->open_pipes > 0) {
      s->grace_timer.expires_at(std::chrono::steady_clock::time_point::max());
      co_await s->grace_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  s->idle_timer.cancel();
  s->timer.cancel();
  ProcessEvent end{ProcessEvent::Kind::Terminated, {}, {}};
  {
    std::lock_guard lock(s->mutex);
    end.status = s->status;
  }
  // The channel stays open: closing it would drop a buffered event. The
  // reader ends after Terminated by itself (see next_event).
  co_await send_event(s, std::move(end));
}

// Ends what still runs in the group: SIGTERM, then SIGKILL after the grace.
Task<void> end_group(StatePtr s) {
  auto alive = [&s] { return !s->is_reaped() || s->eof_pipes < 2; };
  if (!alive()) co_return;
  // The leader may be reaped while a grandchild of its group holds a pipe:
  // the group id stays taken while that member lives.
  ::kill(-s->pid, SIGTERM);
  asio::steady_timer timer(s->strand);
  timer.expires_after(child_exit_grace());
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (alive()) {
    ::kill(-s->pid, SIGKILL);
    s->cut_pipes();
  }
}

Task<void> watch_timeout(StatePtr s, std::chrono::milliseconds limit) {
  s->timer.expires_after(limit);
  auto [ec] = co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  {
    std::lock_guard lock(s->mutex);
    if (s->reaped) co_return;
    s->status.timed_out = true;
  }
  s->signal_group(SIGKILL);
  // A grandchild that left the group may still hold the pipes open.
  s->cut_pipes();
}

}  // namespace

std::chrono::milliseconds child_exit_grace() {
  if (const char* ms = seams::env_value("QUENZA_CHILD_EXIT_GRACE_MS"))
    return std::chrono::milliseconds(std::atol(ms));
  return std::chrono::seconds(2);
}

std::shared_ptr<ChildProcess> ChildProcess::spawn_events(ProcessSpec spec) {
  spec.on_line = nullptr;
  return start(std::move(spec), true);
}

std::shared_ptr<ChildProcess> ChildProcess::spawn(ProcessSpec spec) { return start(std::move(spec), false); }

std::shared_ptr<ChildProcess> ChildProcess::start(ProcessSpec spec, bool event_mode) {
  // A NUL would silently cut the text the child receives.
  auto has_nul = [](const std::string& t) { return t.find('\0') != std::string::npos; };
  bool nul = has_nul(spec.program);
  for (const auto& a : spec.args) nul = nul || has_nul(a);
  if (spec.env)
    for (const auto& e : *spec.env) nul = nul || has_nul(e);
  if (nul) throw Error(os_error_text(EINVAL));

  std::string search_path = spec.search_path ? *spec.search_path : current_search_path();
  auto resolved = resolve_program(spec.program, search_path);
  if (!resolved) throw Error(os_error_text(ENOENT));

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw Error(os_error_text(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    throw Error(os_error_text(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Descriptors opened elsewhere without close-on-exec stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text{spec.program};
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_text = spec.env ? *spec.env : child_environment(search_path);
  for (const std::string& extra : spec.extra_env) {
    std::string key = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env_text, [&key](const std::string& e) { return e.rfind(key, 0) == 0; });
    env_text.push_back(extra);
  }
  auto argv = pointers(argv_text);
  auto envp = pointers(env_text);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, resolved->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw Error(os_error_text(rc));
  }
  ++g_spawned;
  // Whatever runs in the group ends with this program, even when it is
  // killed (SIGKILL included) before it could end the group itself.
  guard_process_group(pid);

  auto state = std::make_shared<State>(asio::make_strand(Runtime::get().io()));
  state->pid = pid;
  state->on_line = std::move(spec.on_line);
  state->out.emplace(state->strand, out[0]);
  state->err.emplace(state->strand, err[0]);
  // Through syscall(): the glibc 2.36 header lacks its C linkage.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) state->pidfd.emplace(state->strand, pidfd);

  auto child = std::shared_ptr<ChildProcess>(new ChildProcess());
  child->m_pid = pid;
  child->m_state = state;
  if (event_mode) {
    state->event_mode = true;
    asio::co_spawn(state->strand, read_events(state, *state->out, ProcessEvent::Kind::Stdout), asio::detached);
    asio::co_spawn(state->strand, read_events(state, *state->err, ProcessEvent::Kind::Stderr), asio::detached);
    asio::co_spawn(state->strand, finish_events(state), asio::detached);
    if (spec.idle_timeout)
      asio::co_spawn(state->strand, watch_idle(state, *spec.idle_timeout), asio::detached);
    if (spec.timeout) asio::co_spawn(state->strand, watch_timeout(state, *spec.timeout), asio::detached);
    return child;
  }
  asio::co_spawn(state->strand, read_lines(state, *state->out, OutputStream::Stdout), asio::detached);
  asio::co_spawn(state->strand, read_lines(state, *state->err, OutputStream::Stderr), asio::detached);
  asio::co_spawn(state->strand, watch_exit(state), asio::detached);
  if (spec.timeout) asio::co_spawn(state->strand, watch_timeout(state, *spec.timeout), asio::detached);
  return child;
}

// The watchers own the state: a child dropped unawaited is still reaped. In
// event mode nobody reads any more, so the group is ended.
ChildProcess::~ChildProcess() {
  if (m_state && m_state->event_mode) release();
}

Task<std::optional<ProcessEvent>> ChildProcess::next_event() {
  StatePtr s = m_state;
  if (m_events_ended) co_return std::nullopt;
  auto [ec, event] = co_await s->events.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    m_events_ended = true;
    co_return std::nullopt;
  }
  if (event.kind == ProcessEvent::Kind::Terminated) m_events_ended = true;
  co_return std::move(event);
}

void ChildProcess::release() {
  StatePtr s = m_state;
  asio::post(s->strand, [s] {
    if (s->released) return;
    s->released = true;
    s->events.close();
    s->events.cancel();
    asio::co_spawn(s->strand, end_group(s), asio::detached);
  });
}

Task<ExitStatus> ChildProcess::wait() {
  StatePtr s = m_state;
  co_await s->done.async_receive(asio::as_tuple(asio::use_awaitable));
  ExitStatus status;
  {
    std::lock_guard lock(s->mutex);
    status = s->status;
  }
  co_return status;
}

void ChildProcess::kill(int signal) { m_state->signal_group(signal); }

Task<ProcessOutput> run_process(ProcessSpec spec) {
  auto collected = std::make_shared<ProcessOutput>();
  auto forward = std::move(spec.on_line);
  spec.on_line = [collected, forward](OutputStream which, std::string_view line) {
    std::string& target = which == OutputStream::Stdout ? collected->out : collected->err;
    target.append(line);
    target += '\n';
    if (forward) forward(which, line);
  };
  auto child = ChildProcess::spawn(std::move(spec));
  collected->status = co_await child->wait();
  co_return std::move(*collected);
}

#ifdef QUENZA_TEST_HOOKS
std::size_t spawned_process_count() { return g_spawned.load(); }
#endif

}  // namespace quenza

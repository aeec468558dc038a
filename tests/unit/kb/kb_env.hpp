#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/hooks.hpp"
#include "kb/kb.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/process_run.hpp"
#include "support/temp_env.hpp"

namespace quenza::testing {

namespace fs = std::filesystem;

// The knowledge commands' environment with real git: bare remotes in a
// temporary folder reached by file:// addresses, git kept away from the
// developer's own configuration, the login shell answering a fixed search
// path (bin() first, for fake programs), and every event recorded.
class KbEnv : public KnowledgeEnv {
 public:
  KbEnv() : m_search(m_root.path() / "search", m_root.path() / "bin") {
    m_env.set("GIT_CONFIG_GLOBAL", "/dev/null");
    m_env.set("GIT_CONFIG_NOSYSTEM", "1");
    install_hooks(app());
    app().set_emitter([this](const std::string& event, const Json& payload) {
      std::lock_guard lock(m_events_mutex);
      m_events.emplace_back(event, payload);
    });
  }

  fs::path root() const { return m_root.path(); }
  fs::path bin() const { return m_root.path() / "bin"; }
  fs::path clone() { return get_kb_repo_dir(app()); }

  // Runs git and expects success; its standard output.
  static std::string git(const std::vector<std::string>& args) {
    ProcessResult r = run_process("git", args);
    EXPECT_EQ(r.status, 0) << "git failed: " << r.err;
    return r.out;
  }

  // A bare repository on branch main holding `files`; its file:// address.
  std::string make_remote(const std::string& name, const std::map<std::string, std::string>& files) {
    fs::path bare = root() / (name + ".git");
    git({"init", "-q", "--bare", "-b", "main", bare.string()});
    std::string url = "file://" + bare.string();
    push_files(url, files, "seed");
    return url;
  }

  // Adds (or, for an empty text, deletes) files on the remote's main branch.
  void push_files(const std::string& url, const std::map<std::string, std::string>& files,
                  const std::string& message) {
    TempDir work;
    fs::path dir = work.path() / "w";
    git({"init", "-q", "-b", "main", dir.string()});
    git({"-C", dir.string(), "remote", "add", "origin", url});
    ProcessResult fetched = run_process("git", {"-C", dir.string(), "pull", "-q", "origin", "main"});
    (void)fetched;  // an empty remote has nothing to pull
    for (const auto& [path, content] : files) {
      if (content.empty())
        fs::remove(dir / path);
      else
        write_file(dir / path, content);
    }
    git({"-C", dir.string(), "add", "-A"});
    git({"-C", dir.string(), "-c", "user.name=Seed", "-c", "user.email=seed@example.com", "commit",
         "-q", "--allow-empty", "-m", message});
    git({"-C", dir.string(), "push", "-q", "origin", "main"});
  }

  // The text of a file on the remote's main branch ("" when missing).
  static std::string remote_file(const std::string& url, const std::string& path) {
    std::string bare = url.substr(std::string("file://").size());
    ProcessResult r = run_process("git", {"--git-dir", bare, "show", "main:" + path});
    return r.status == 0 ? r.out : std::string();
  }

  // A pre-receive hook that refuses every push.
  static void reject_pushes(const std::string& url) {
    fs::path hook = fs::path(url.substr(std::string("file://").size())) / "hooks" / "pre-receive";
    write_file(hook, "#!/bin/sh\necho refused >&2\nexit 1\n");
    fs::permissions(hook, fs::perms::owner_all);
  }

  // A fake git first on the search path: it hangs (its child too) for the
  // arguments matched by `hang_when` (a shell `case` pattern of "$*"), and
  // runs the real git otherwise. Its pid file lists the hanging children.
  void fake_git_hanging_on(const std::string& hang_when) {
    fs::path script = bin() / "git";
    write_file(script, "#!/bin/sh\ncase \"$*\" in\n  " + hang_when + ")\n    sleep 300 &\n    echo $! >> '" +
                           (root() / "hung.pids").string() +
                           "'\n    wait\n    ;;\nesac\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  std::vector<int> hung_pids() const {
    std::vector<int> pids;
    std::string text = read_file(m_root.path() / "hung.pids");
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      if (end > pos) pids.push_back(std::stoi(text.substr(pos, end - pos)));
      pos = end + 1;
    }
    return pids;
  }

  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(m_events_mutex);
    return m_events;
  }
  void clear_events() {
    std::lock_guard lock(m_events_mutex);
    m_events.clear();
  }
  // The steps of the kb-sync-progress events, and "done" for kb-sync-done.
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const auto& [event, payload] : events()) {
      if (event == "kb-sync-progress") out.push_back(payload.at("step").get<std::string>());
      if (event == "kb-sync-done") out.push_back("done");
    }
    return out;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& [event, payload] : events())
      if (event == "kb-sync-progress") out.push_back(payload.at("message").get<std::string>());
    return out;
  }

  void add_named_project(const std::string& id, const std::string& name,
                         std::optional<std::string> metadata = std::nullopt,
                         std::optional<std::string> org_id = std::nullopt) {
    auto st = db().prepare(
        "INSERT INTO projects (id, name, type, metadata, org_id) VALUES (?1, ?2, 'docs', ?3, ?4)");
    st.bind_all(id, name, metadata, org_id);
    st.run();
  }
  std::string metadata_of(const std::string& id) {
    auto values = column("SELECT metadata FROM projects WHERE id = '" + id + "'");
    return values.empty() ? "<none>" : values.front();
  }

 private:
  TempDir m_root;
  ScopedEnv m_env;
  RunnerSearchEnv m_search;
  std::mutex m_events_mutex;
  std::vector<std::pair<std::string, Json>> m_events;
};

// Waits (on a pidfd, no polling) until the process has ended; false when it
// still runs after `limit`. A process that is already gone counts as ended.
inline bool process_ends_within(int pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return ready > 0;
}

}  // namespace quenza::testing

/*
 * Makes local bare repositories with known content by running the git command. Both creating and
 * rewriting go through the same step, which commits the files in a throwaway work folder and
 * pushes that commit over main.
 */
#include "support/git_repo.hpp"

#include <stdexcept>

#include "support/process_run.hpp"

namespace quenza::testing {

namespace fs = std::filesystem;

namespace {

// Throws with git's error output, so a failed step ends the set-up there.
void git_ok(const std::vector<std::string>& args) {
  ProcessResult r = run_process("git", args);
  if (r.status != 0) throw std::runtime_error("git " + args.front() + " failed: " + r.err);
}

// A fresh single-commit history of `files`, force-pushed to `url`'s main.
void push_root_commit(const std::string& url, const std::map<std::string, std::string>& files,
                      const std::string& message) {
  TempDir work;
  fs::path dir = work.path() / "w";
  git_ok({"init", "-q", "-b", "main", dir.string()});
  for (const auto& [path, content] : files) write_file(dir / path, content);
  git_ok({"-C", dir.string(), "add", "-A"});
  // Without --allow-empty an empty `files` map would make git refuse the commit. The author comes
  // from the environment, which a GitIsolation held by the caller supplies.
  git_ok({"-C", dir.string(), "commit", "-q", "--allow-empty", "-m", message});
  // The new commit shares no history with what main already holds, so a rewrite would be rejected
  // without --force.
  git_ok({"-C", dir.string(), "push", "-q", "--force", url, "main"});
}

}  // namespace

GitIsolation::GitIsolation() {
  m_env.set("GIT_CONFIG_GLOBAL", "/dev/null");
  m_env.set("GIT_CONFIG_NOSYSTEM", "1");
  m_env.set("GIT_TERMINAL_PROMPT", "0");
  for (const char* who : {"AUTHOR", "COMMITTER"}) {
    m_env.set(std::string("GIT_") + who + "_NAME", "Quenza Test");
    m_env.set(std::string("GIT_") + who + "_EMAIL", "test@example.com");
  }
}

std::string make_bare_repo(const fs::path& dir, const std::map<std::string, std::string>& files) {
  git_ok({"init", "-q", "--bare", "-b", "main", dir.string()});
  std::string url = "file://" + dir.string();
  push_root_commit(url, files, "seed");
  return url;
}

void rewrite_bare_repo(const std::string& url, const std::map<std::string, std::string>& files) {
  push_root_commit(url, files, "rewritten");
}

}  // namespace quenza::testing

#pragma once
#include <filesystem>
#include <map>
#include <string>

#include "support/temp_env.hpp"

namespace quenza::testing {

// Keeps git away from the developer's own set-up for the lifetime of the
// object: no global or system configuration, no credential prompt, a fixed
// author and committer.
class GitIsolation {
 public:
  GitIsolation();

 private:
  ScopedEnv m_env;
};

// A bare repository at `dir` (created) whose branch main holds `files` in
// one commit; its file:// address (a plain path would make git ignore
// --depth).
std::string make_bare_repo(const std::filesystem::path& dir, const std::map<std::string, std::string>& files);

// Replaces the repository's history with one new commit holding `files`, so
// that an earlier clone can no longer pull.
void rewrite_bare_repo(const std::string& url, const std::map<std::string, std::string>& files);

}  // namespace quenza::testing

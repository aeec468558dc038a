/*
 * Gives tests folders, environment variables and a home of their own, and undoes the changes in
 * destructors. TempHome and RunnerSearchEnv make their files and folders first and then point
 * variables at them through ScopedEnv, which remembers what was there before.
 */
#include "support/temp_env.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quenza::testing {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X characters, so the template must be a mutable
  // buffer, and it then holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "quenza-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  m_path = tmpl;
}

TempDir::~TempDir() {
  // Errors go into this code rather than being thrown, since a destructor must not throw.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           m_path, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so links are left out to keep from changing the mode of a folder
    // outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(m_path, ec);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [key, value] : m_saved) {
    if (value)
      setenv(key.c_str(), value->c_str(), 1);
    else
      unsetenv(key.c_str());
  }
}

void ScopedEnv::save(const std::string& key) {
  // Only the first change of a key is recorded; a second one would save the test's own value as
  // the earlier one.
  if (m_saved.contains(key)) return;
  const char* earlier = getenv(key.c_str());
  m_saved[key] = earlier ? std::optional<std::string>(earlier) : std::nullopt;
}

void ScopedEnv::set(const std::string& key, const std::string& value) {
  save(key);
  setenv(key.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& key) {
  save(key);
  unsetenv(key.c_str());
}

TempHome::TempHome() {
  std::filesystem::create_directories(data_home());
  m_env.set("HOME", home().string());
  m_env.set("XDG_DATA_HOME", data_home().string());
}

// m_env is declared after m_dir and so destroyed first: the variables are restored before the
// folder they name is removed.
TempHome::~TempHome() = default;

RunnerSearchEnv::RunnerSearchEnv(const std::filesystem::path& root, const std::filesystem::path& bin) {
  std::filesystem::create_directories(root / "system-bin");
  std::filesystem::create_directories(bin);
  std::filesystem::path shell = root / "login-shell";
  // The script ignores its arguments and prints one fixed path, so with bin /t/b the answer is
  // /t/b:/usr/bin:/bin whatever it is asked to run.
  write_file(shell, "#!/bin/sh\necho '" + bin.string() + ":/usr/bin:/bin'\n");
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  m_env.set("QUENZA_SYSTEM_BIN_DIRS", (root / "system-bin").string());
  // Long enough for a probe on a loaded machine; a hung probe still ends by it.
  m_env.set("QUENZA_PROBE_TIMEOUT_MS", "2000");
  m_env.set("SHELL", shell.string());
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

int file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quenza::testing

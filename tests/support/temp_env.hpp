#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quenza::testing {

// A temporary folder, removed with its contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

// Sets environment variables for the lifetime of the object and restores
// their earlier values (or their absence) afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  void set(const std::string& key, const std::string& value);
  void unset(const std::string& key);

 private:
  void save(const std::string& key);
  std::map<std::string, std::optional<std::string>> m_saved;
};

// Points HOME and XDG_DATA_HOME at a fresh temporary folder for the lifetime
// of the object and restores the earlier values afterwards. The data
// directory of the app is then home()/"data"/"com.velmora.quenza".
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& home() const { return m_dir.path(); }
  std::filesystem::path data_home() const { return m_dir.path() / "data"; }
  std::filesystem::path app_data_dir() const { return data_home() / "com.velmora.quenza"; }

 private:
  TempDir m_dir;
  ScopedEnv m_env;
};

// The provider context's search for local runners, kept inside `root` for
// the lifetime of the object: the login shell ($SHELL, a script written to
// root/"login-shell") reports `bin` first on the search path, the fixed
// system folders are the empty root/"system-bin", and a runner probe gives
// up after 300 ms.
class RunnerSearchEnv {
 public:
  RunnerSearchEnv(const std::filesystem::path& root, const std::filesystem::path& bin);

 private:
  ScopedEnv m_env;
};

// Writes a whole file (creating parents), for fixtures.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);
// The permission bits (st_mode & 0777) of a path, or -1 when it cannot be
// read; links are followed.
int file_mode(const std::filesystem::path& path);

}  // namespace quenza::testing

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
  std::map<std::string, std::optional<std::string>> m_saved;
};

// Writes a whole file (creating parents), for fixtures.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);
// The permission bits (st_mode & 0777) of a path, or -1 when it cannot be
// read; links are followed.
int file_mode(const std::filesystem::path& path);

}  // namespace quenza::testing

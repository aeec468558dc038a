#pragma once
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace quenza {

// The page's per-device values (theme, control-plane address and token,
// organisation session, analysis logs, provider health, the last place in
// each organisation, the chosen account server). Web storage is per
// origin and the loopback port changes at every launch, so the shell keeps
// them in device-storage.json in the data directory, readable by the user
// only (mode 0600). Values are never logged.
class DeviceStorage {
 public:
  static constexpr const char* kFileName = "device-storage.json";

  // Loads the file; a missing, unreadable or malformed file counts as empty
  // (what the page expects of storage it cannot read).
  explicit DeviceStorage(std::filesystem::path file);

  // <data_dir>/device-storage.json
  static std::filesystem::path file_in(const std::filesystem::path& data_dir);

  // The keys the page may keep here: the fixed names and the analysis-log
  // prefix followed by a project id.
  static bool is_device_key(std::string_view key);

  // Every stored key and value, keys sorted.
  Json read_all() const;
  std::string get(const std::string& key) const;

  // Both write the whole file (temporary name, then rename) before they
  // return; they block, so commands run them on the blocking pool. A key
  // outside the device keys fails with "Unknown device storage key: <key>".
  void set(const std::string& key, const std::string& value);
  void remove(const std::string& key);

  // The stored theme id for the page document's data-theme attribute, or ""
  // when none is stored or the value is not a plain id (it goes into HTML).
  std::string theme() const;

 private:
  void save_locked() const;

  std::filesystem::path m_file;
  mutable std::mutex m_mutex;
  std::map<std::string, std::string> m_values;
};

}  // namespace quenza

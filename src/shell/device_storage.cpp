/*
 * Answers reads from a map in memory and rewrites the whole file on every change; the file itself
 * is read once, in the constructor. set() and remove() check the key, change the map under the
 * mutex and call save_locked(), and put the map back when that throws, so a failed change is not
 * seen by later reads. is_device_key() filters the keys found in the file as well as the keys
 * passed in.
 */
#include "shell/device_storage.hpp"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/file.hpp"

namespace quenza {

namespace {

constexpr std::array<std::string_view, 7> kFixedKeys = {
    "quenza-theme",          "quenza-cp-url",       "quenza-cp-token-v1",    "quenza-org-session-v1",
    "quenza.providerHealth.v1", "quenza-last-place-v1", "quenza.serverChoice.v1"};
constexpr std::string_view kAnalysisLogsPrefix = "quenza-analysis-logs-";

std::map<std::string, std::string> load(const std::filesystem::path& file) {
  std::map<std::string, std::string> values;
  auto text = read_file(file);
  if (!text) return values;
  // With exceptions off, malformed text gives a discarded value, which is no object, so the next
  // test covers it as well as valid JSON of another shape such as [].
  Json doc = Json::parse(*text, nullptr, false);
  if (!doc.is_object()) return values;
  for (const auto& [key, value] : doc.items())
    if (value.is_string() && DeviceStorage::is_device_key(key)) values[key] = value.get<std::string>();
  return values;
}

[[noreturn]] void fail_io(const std::string& what, const Error& error) {
  throw Error(fmt::format("Could not save device storage: {}: {}", what, error.what()));
}

}  // namespace

// m_values is loaded from m_file, not from the moved parameter, so m_file must stay declared
// before m_values.
DeviceStorage::DeviceStorage(std::filesystem::path file)
    : m_file(std::move(file)), m_values(load(m_file)) {}

std::filesystem::path DeviceStorage::file_in(const std::filesystem::path& data_dir) {
  return data_dir / kFileName;
}

bool DeviceStorage::is_device_key(std::string_view key) {
  for (std::string_view fixed : kFixedKeys)
    if (key == fixed) return true;
  if (!key.starts_with(kAnalysisLogsPrefix) || key.size() == kAnalysisLogsPrefix.size()) return false;
  // Project ids are UUIDs; keep the suffix to plain id characters.
  for (char c : key.substr(kAnalysisLogsPrefix.size()))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  // The prefix has 21 characters, so a project id may have up to 139; a 36-character UUID gives a
  // key of 57.
  return key.size() <= 160;
}

Json DeviceStorage::read_all() const {
  std::lock_guard lock(m_mutex);
  Json all = Json::object();
  for (const auto& [key, value] : m_values) all[key] = value;
  return all;
}

std::string DeviceStorage::get(const std::string& key) const {
  std::lock_guard lock(m_mutex);
  auto it = m_values.find(key);
  return it == m_values.end() ? std::string() : it->second;
}

void DeviceStorage::set(const std::string& key, const std::string& value) {
  if (!is_device_key(key)) throw Error(fmt::format("Unknown device storage key: {}", key));
  std::lock_guard lock(m_mutex);
  auto previous = m_values.find(key);
  // An empty optional means the key was absent; a stored empty string is a value of its own and is
  // put back as such.
  std::optional<std::string> old;
  if (previous != m_values.end()) old = previous->second;
  m_values[key] = value;
  try {
    save_locked();
  } catch (...) {
    if (old) m_values[key] = *old; else m_values.erase(key);
    throw;
  }
}

void DeviceStorage::remove(const std::string& key) {
  if (!is_device_key(key)) throw Error(fmt::format("Unknown device storage key: {}", key));
  std::lock_guard lock(m_mutex);
  auto it = m_values.find(key);
  if (it == m_values.end()) return;
  std::string old = it->second;
  m_values.erase(it);
  try {
    save_locked();
  } catch (...) {
    m_values[key] = old;
    throw;
  }
}

std::string DeviceStorage::theme() const {
  std::string value = get("quenza-theme");
  // set() checks only the key, so the value is checked here, on the way out.
  if (value.empty() || value.size() > 64) return {};
  for (char c : value)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return {};
  return value;
}

// Callers hold m_mutex, which is not recursive, so get() and read_all() must not be called from
// here.
void DeviceStorage::save_locked() const {
  std::error_code ec;
  std::filesystem::path dir = m_file.parent_path();
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) fail_io(dir.string(), Error(os_error_text(ec)));
    ::chmod(dir.c_str(), 0700);
  }
  Json doc = Json::object();
  for (const auto& [key, value] : m_values) doc[key] = value;
  std::string text = dump_json(doc);

  // 0600 whatever the earlier file had: it holds the control-plane token.
  if (auto saved = write_file_atomic(m_file, text, 0600); !saved) fail_io(m_file.string(), saved.error());
}

}  // namespace quenza

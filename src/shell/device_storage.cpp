#include "shell/device_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "util/error.hpp"

namespace quenza {

namespace {

constexpr std::array<std::string_view, 5> kFixedKeys = {
    "quenza-theme", "quenza-cp-url", "quenza-cp-token-v1", "quenza-org-session-v1",
    "quenza.providerHealth.v1"};
constexpr std::string_view kAnalysisLogsPrefix = "quenza-analysis-logs-";

std::map<std::string, std::string> load(const std::filesystem::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream in(file, std::ios::binary);
  if (!in) return values;
  std::stringstream text;
  text << in.rdbuf();
  Json doc = Json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return values;
  for (const auto& [key, value] : doc.items())
    if (value.is_string() && DeviceStorage::is_device_key(key)) values[key] = value.get<std::string>();
  return values;
}

[[noreturn]] void fail_io(const std::string& what, int err) {
  throw Error(fmt::format("Could not save device storage: {}: {}", what, std::strerror(err)));
}

void write_all(int fd, const std::string& data, const std::string& what) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_io(what, errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string temp_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".tmp-{:016x}", rng());
}

}  // namespace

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
  if (value.empty() || value.size() > 64) return {};
  for (char c : value)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return {};
  return value;
}

void DeviceStorage::save_locked() const {
  std::error_code ec;
  std::filesystem::path dir = m_file.parent_path();
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) fail_io(dir.string(), ec.value());
    ::chmod(dir.c_str(), 0700);
  }
  Json doc = Json::object();
  for (const auto& [key, value] : m_values) doc[key] = value;
  std::string text = dump_json(doc);

  std::filesystem::path temp = m_file;
  temp += temp_suffix();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail_io(temp.string(), errno);
  try {
    write_all(fd, text, temp.string());
    if (::fsync(fd) != 0) fail_io(temp.string(), errno);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(temp.c_str(), m_file.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    fail_io(m_file.string(), err);
  }
}

}  // namespace quenza

#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/app_process.hpp"
#include "support/child_process.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace quenza::testing {

// Where the service keeps its data: the store this run tests (SQLite, or
// PostgreSQL under QUENZA_CP_TEST_STORE=postgres), or one named outright.
enum class CpStore { of_the_run, sqlite, postgres };

struct ControlPlaneOptions {
  bool test_mode = false;
  std::vector<std::string> args;  // after --port 0 --data-dir … --kdf-log-n 10
  // Default: a fresh temporary folder; give one to restart on the same data.
  std::optional<std::filesystem::path> data_dir;
  CpStore store = CpStore::of_the_run;
};

// The real quenza-controlplane on a free loopback port; the constructor
// waits for its ready line. Its store is SQLite, or a database of its own
// on the tests' PostgreSQL server when the run tests that store (one
// database per data folder, so a restart on the same data finds it).
class ControlPlaneProcess {
 public:
  explicit ControlPlaneProcess(ControlPlaneOptions options = {});
  ~ControlPlaneProcess();

  std::uint16_t port() const { return m_port; }
  std::string base_url() const;
  const std::filesystem::path& data_dir() const { return m_data_dir; }
  ChildProcess& child() { return *m_child; }
  // True when the service keeps its data in the tests' PostgreSQL server.
  bool on_postgres() const { return !m_database_uri.empty(); }
  // Runs `statement` on the service's database, whichever store it is; the
  // first column of the first row when that is a number.
  std::optional<std::int64_t> sql(const std::string& statement) const;

  // One request on a fresh connection (Host 127.0.0.1:<port>); `token`
  // adds the bearer header, a JSON body is sent as application/json.
  HttpReply request(const std::string& method, const std::string& target,
                    const std::optional<Json>& body = std::nullopt, const std::string& token = {},
                    const HeaderList& headers = {}) const;
  // The same with a raw body text.
  HttpReply raw(const std::string& method, const std::string& target, std::string body,
                const HeaderList& headers = {}) const;

 private:
  std::unique_ptr<TempDir> m_temp;
  std::filesystem::path m_data_dir;
  std::string m_database_uri;
  std::unique_ptr<ChildProcess> m_child;
  std::uint16_t m_port = 0;
};

// The JSON body of a reply (a parse failure throws).
Json json_of(const HttpReply& reply);

}  // namespace quenza::testing

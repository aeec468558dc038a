/*
 * Starts the control-plane binary as a child process, learns its port from the line it prints, and
 * then lets tests reach it by HTTP over loopback or by SQL on its database. The constructor's
 * order matters: the data folder decides the database name, the database address goes into the
 * child's environment, and the port is known only once the ready line has come. Requests with JSON
 * or a token are turned into plain headers and text and go out through raw().
 */
#include "support/controlplane_process.hpp"
#include "support/test_paths.hpp"

#include <functional>
#include <stdexcept>

#include <fmt/format.h>

#include "db/sqlite.hpp"
#include "support/postgres_env.hpp"

namespace quenza::testing {

namespace {

// The constructor waits for a line that starts with exactly this text, so a change of wording in
// the service must be made here too, or each start runs into the time-out.
constexpr std::string_view kReadyPrefix = "Quenza control plane is running at ";

}  // namespace

ControlPlaneProcess::ControlPlaneProcess(ControlPlaneOptions options) {
  m_temp = std::make_unique<TempDir>();
  m_data_dir = options.data_dir.value_or(m_temp->path() / "controlplane");
  ChildOptions child;
  child.argv = {QUENZA_CONTROLPLANE_BINARY, "--port", "0", "--data-dir", m_data_dir.string(),
                "--kdf-log-n", "10"};
  child.argv.insert(child.argv.end(), options.args.begin(), options.args.end());
  const bool postgres = options.store == CpStore::postgres ||
                        (options.store == CpStore::of_the_run && testing_postgres_store());
  if (postgres) {
    // Hashing the folder's path gives the same name for the same folder, and the 16 padded hex
    // digits keep it at 19 characters however long the path is.
    auto name = fmt::format("cp_{:016x}", std::hash<std::string>{}(m_data_dir.string()));
    m_database_uri = test_postgres_database(name);
  }
  // The address stays empty for SQLite, and on_postgres() tells the two stores apart by that.
  child.env = {"QUENZA_CP_TEST=" + std::string(options.test_mode ? "1" : ""),
               "QUENZA_CP_DATABASE=" + m_database_uri,
               "HOME=" + m_temp->path().string(), "QUENZA_LOG=info"};
  child.stderr_file = m_temp->path() / "controlplane-stderr.log";
  m_child = std::make_unique<ChildProcess>(std::move(child));
  auto line = m_child->wait_for_line(
      [](std::string_view l) { return l.starts_with(kReadyPrefix); }, std::chrono::seconds(60));
  if (!line) {
    throw std::runtime_error("the control plane printed no ready line; stdout: " +
                             m_child->stdout_text() + "\nstderr: " + m_child->stderr_text());
  }
  // Takes the digits after the last colon, so a line ending in ":40123" gives 40123; stoi throws
  // if no number follows.
  m_port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
}

// Members are destroyed after this body, so the service is stopped while its temporary folder
// still exists.
ControlPlaneProcess::~ControlPlaneProcess() { m_child->stop(); }

std::optional<std::int64_t> ControlPlaneProcess::sql(const std::string& statement) const {
  if (on_postgres()) return postgres_exec(m_database_uri, statement);
  auto db = sql::Connection::open(m_data_dir / "controlplane.db");
  auto stmt = db.prepare(statement);
  if (!stmt.step()) return std::nullopt;
  return stmt.get_int(0);
}

std::string ControlPlaneProcess::base_url() const { return fmt::format("http://127.0.0.1:{}", m_port); }

HttpReply ControlPlaneProcess::request(const std::string& method, const std::string& target,
                                       const std::optional<Json>& body, const std::string& token,
                                       const HeaderList& headers) const {
  HeaderList all = headers;
  if (!token.empty()) all.emplace_back("Authorization", "Bearer " + token);
  std::string text;
  if (body) {
    all.emplace_back("Content-Type", "application/json");
    text = body->dump();
  }
  return raw(method, target, std::move(text), all);
}

HttpReply ControlPlaneProcess::raw(const std::string& method, const std::string& target,
                                   std::string body, const HeaderList& headers) const {
  // Uploads of 35 MB are slow in the sanitizer build of the service.
  HttpConnection connection(m_port, std::chrono::seconds(300));
  return connection.request(method, target, headers, std::move(body));
}

Json json_of(const HttpReply& reply) { return Json::parse(reply.body); }

}  // namespace quenza::testing

// Provider keys, local runner detection and the two model commands.
#include "providers/models.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "shell/path_env.hpp"
#include "commands/registry.hpp"
#include "workspace/settings.hpp"
#include "shell/process.hpp"
#include "util/expected.hpp"
#include "util/test_seams.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

// A probe that never ends would hang every model listing and image import;
// one that runs out is killed and counts as not found.
std::chrono::milliseconds probe_timeout() {
  if (const char* ms = seams::env_value("QUENZA_PROBE_TIMEOUT_MS"))
    return std::chrono::milliseconds(std::atol(ms));
  return std::chrono::seconds(10);
}

std::vector<std::string> system_bin_dirs() {
  if (const char* dirs = seams::env_value("QUENZA_SYSTEM_BIN_DIRS")) {
    std::vector<std::string> out;
    std::string_view rest(dirs);
    for (std::size_t colon; (colon = rest.find(':')) != std::string_view::npos;
         rest.remove_prefix(colon + 1))
      out.emplace_back(rest.substr(0, colon));
    out.emplace_back(rest);
    return out;
  }
  return {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin"};
}

// A binary as it is on disk: another path, a replaced file or a new
// modification time make it another binary.
struct BinaryIdentity {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  auto operator<=>(const BinaryIdentity&) const = default;
};

// A probe that failed or ran out is asked again at the next need, but not
// more often than this: a slow first start (a cold node tool) must not hide
// the assistant for the whole session, nor a missing one cost every turn.
std::chrono::milliseconds probe_retry_interval() {
  if (const char* ms = seams::env_value("QUENZA_PROBE_RETRY_MS")) return std::chrono::milliseconds(std::atol(ms));
  return std::chrono::minutes(1);
}

// The probes' answers: a successful one for the life of the process
// (`<tool> --version` of a node tool costs seconds, and the provider context
// is loaded on every turn); a failed one only with its time, to be asked
// again after the retry interval.
struct ProbeAnswer {
  bool found = false;
  std::chrono::steady_clock::time_point asked;
};
std::mutex g_probe_mutex;
std::map<BinaryIdentity, ProbeAnswer> g_probes;

Task<bool> probe_runner(std::string name) {
  std::optional<std::filesystem::path> found = find_on_search_path(name);
  if (!found) co_return false;  // nothing to start
  BinaryIdentity id;
  id.path = found->string();
  struct stat st {};
  if (::stat(id.path.c_str(), &st) != 0) co_return false;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  {
    std::lock_guard lock(g_probe_mutex);
    if (auto it = g_probes.find(id); it != g_probes.end()) {
      const ProbeAnswer& kept = it->second;
      if (kept.found || std::chrono::steady_clock::now() - kept.asked < probe_retry_interval()) co_return kept.found;
    }
  }
  ProcessSpec spec;
  spec.program = id.path;
  spec.args = {"--version"};
  spec.timeout = probe_timeout();
  // A program that cannot be started answers nothing.
  auto running = run_process(std::move(spec));
  std::optional<ProcessOutput> result = co_await best_effort("Asking an assistant for its version", std::move(running));
  bool answered = result && result->status.success();
  std::lock_guard lock(g_probe_mutex);
  g_probes.insert_or_assign(std::move(id), ProbeAnswer{answered, std::chrono::steady_clock::now()});
  co_return answered;
}

Task<Json> detect_available_agents_command(App& app, const Args&) {
  ProviderContext context = co_await load_provider_context(app);
  co_return available_agents(context);
}

Task<Json> list_available_models_command(App& app, const Args&) {
  ProviderContext context = co_await load_provider_context(app);
  co_return listed_models(context);
}

}  // namespace

ProviderKeys keys_from_map(const std::map<std::string, std::string>& settings) {
  ProviderKeys keys;
  keys.openai_api_key = provider_key(settings, setting_key::openai_api_key);
  keys.anthropic_api_key = provider_key(settings, setting_key::anthropic_api_key);
  keys.google_api_key = provider_key(settings, setting_key::google_api_key);
  return keys;
}

std::optional<std::string> provider_key(const std::map<std::string, std::string>& settings, std::string_view name) {
  auto it = settings.find(std::string(name));
  if (it == settings.end()) return std::nullopt;
  std::string_view value = text::trim(it->second);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

Task<std::optional<std::string>> read_provider_key(App& app, std::string name) {
  SettingsMap settings = co_await load_settings_map(app);
  co_return provider_key(settings, name);
}

bool check_bin(std::string_view name) {
  std::vector<std::string> places;
  for (const std::string& dir : system_bin_dirs()) places.push_back(dir + "/" + std::string(name));
  // Without HOME the two user folders are relative to the working directory.
  const char* home_env = std::getenv("HOME");
  std::filesystem::path home = home_env ? home_env : "";
  places.push_back((home / ".npm-global/bin" / std::string(name)).string());
  places.push_back((home / ".local/bin" / std::string(name)).string());
  for (const std::string& place : places) {
    struct stat st {};
    if (::stat(place.c_str(), &st) == 0) return true;
  }
  return false;
}

ProviderContext context_from(ProviderKeys keys, bool claude_cli, bool gemini_cli, bool ollama_cli) {
  ProviderContext c;
  c.openai = keys.openai_api_key.has_value();
  c.anthropic = keys.anthropic_api_key.has_value();
  c.google = keys.google_api_key.has_value();
  c.claude_cli = claude_cli;
  c.gemini_cli = gemini_cli;
  c.ollama_cli = ollama_cli;
  c.keys = std::move(keys);
  return c;
}

Task<ProviderContext> load_provider_context(App& app) {
  auto settings = co_await load_settings_map(app);
  ProviderKeys keys = keys_from_map(settings);
  co_await repair_search_path();
  bool found[3] = {false, false, false};
  const char* runners[3] = {"claude", "gemini", "ollama"};
  for (int i = 0; i < 3; ++i) {
    found[i] = check_bin(runners[i]);
    if (!found[i]) found[i] = co_await probe_runner(runners[i]);
  }
  co_return context_from(std::move(keys), found[0], found[1], found[2]);
}

Json available_agents(const ProviderContext& c) {
  Json agents = Json::object();
  agents["claudeCli"] = c.claude_cli;
  agents["geminiCli"] = c.gemini_cli;
  agents["ollamaCli"] = c.ollama_cli;
  agents["openai"] = c.openai;
  agents["anthropic"] = c.anthropic || c.claude_cli;
  agents["google"] = c.google || c.gemini_cli;
  return agents;
}

CommandList model_commands() {
  return {
      {"detect_available_agents", {}, detect_available_agents_command},
      {"list_available_models", {}, list_available_models_command},
  };
}

}  // namespace quenza

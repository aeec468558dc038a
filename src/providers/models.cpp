// Provider keys, local runner detection and the two model commands.
#include "providers/models.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "shell/path_env.hpp"
#include "commands/registry.hpp"
#include "workspace/settings.hpp"
#include "shell/process.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

// A probe that never ends would hang every model listing and image import;
// one that runs out is killed and counts as not found.
std::chrono::milliseconds probe_timeout() {
#ifdef QUENZA_TEST_HOOKS
  if (const char* ms = std::getenv("QUENZA_PROBE_TIMEOUT_MS"))
    return std::chrono::milliseconds(std::atol(ms));
#endif
  return std::chrono::seconds(10);
}

std::vector<std::string> system_bin_dirs() {
#ifdef QUENZA_TEST_HOOKS
  if (const char* dirs = std::getenv("QUENZA_SYSTEM_BIN_DIRS")) {
    std::vector<std::string> out;
    std::string_view rest(dirs);
    for (std::size_t colon; (colon = rest.find(':')) != std::string_view::npos;
         rest.remove_prefix(colon + 1))
      out.emplace_back(rest.substr(0, colon));
    out.emplace_back(rest);
    return out;
  }
#endif
  return {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin"};
}

std::optional<std::string> trimmed_key(const std::map<std::string, std::string>& settings,
                                       const char* key) {
  auto it = settings.find(key);
  if (it == settings.end()) return std::nullopt;
  std::string_view value = text::trim(it->second);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

Task<bool> probe_runner(std::string name) {
  ProcessSpec spec;
  spec.program = name;
  spec.args = {"--version"};
  spec.timeout = probe_timeout();
  try {
    ProcessOutput result = co_await run_process(std::move(spec));
    co_return result.status.success();
  } catch (const std::exception&) {
    co_return false;  // could not be started
  }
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
  keys.openai_api_key = trimmed_key(settings, "openai_api_key");
  keys.anthropic_api_key = trimmed_key(settings, "anthropic_api_key");
  keys.google_api_key = trimmed_key(settings, "google_api_key");
  return keys;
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
  // The login shell may take a while: off the runtime's workers.
  auto repair = [] {
    fix_path_env();
    return 0;
  };
  co_await run_blocking(std::move(repair));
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

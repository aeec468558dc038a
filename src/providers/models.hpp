#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "providers/providers.hpp"
#include "util/runtime.hpp"
#include "util/json.hpp"
#include "commands/registry.hpp"

namespace quenza {

class App;

// The three provider API keys, trimmed of Unicode white space; blank counts
// as absent. Never logged.
struct ProviderKeys {
  std::optional<std::string> openai_api_key;
  std::optional<std::string> anthropic_api_key;
  std::optional<std::string> google_api_key;
};

ProviderKeys keys_from_map(const std::map<std::string, std::string>& settings);

// The provider key stored under the setting `name` (`setting_key::…`),
// trimmed of Unicode white space; nullopt when it is missing or blank.
std::optional<std::string> provider_key(const std::map<std::string, std::string>& settings, std::string_view name);
// The same read from the settings table. Fails with the pool's or the
// database's text; a caller that goes on without the key (as "not set") runs
// it through best_effort.
Task<std::optional<std::string>> read_provider_key(App& app, std::string name);

// Whether a runner is installed in one of the five fixed places
// (/usr/local/bin, /opt/homebrew/bin, /usr/bin, $HOME/.npm-global/bin,
// $HOME/.local/bin); any kind of entry counts. Never fails.
bool check_bin(std::string_view name);

struct ProviderContext {
  ProviderKeys keys;
  bool openai = false;
  bool anthropic = false;
  bool claude_cli = false;
  bool google = false;
  bool gemini_cli = false;
  bool ollama_cli = false;
};

// Reads the settings and detects the claude, gemini and ollama runners anew
// (a fixed place, else a "--version" probe that must exit 0 within 10 s).
// A probe's answer is kept for the binary it ran (path, file and
// modification time), so an unchanged binary is probed once per process.
// Fails only with the settings' error text.
Task<ProviderContext> load_provider_context(App& app);
ProviderContext context_from(ProviderKeys keys, bool claude_cli, bool gemini_cli, bool ollama_cli);

// {claudeCli, geminiCli, ollamaCli, openai, anthropic, google}.
Json available_agents(const ProviderContext& context);

struct CatalogDef {
  std::string_view id;
  std::string_view label;
  std::string_view provider_name;
  std::string_view description;
  std::string_view provider;
  std::string_view api_model;
  std::optional<std::string_view> cli_model;
  bool heavy;
};

// The 14 built-in models in catalog order.
std::span<const CatalogDef> model_catalog();

// The catalog rows usable with the context as the picker's ListedModel
// objects {id, name, badge, description, provider}, in catalog order.
Json listed_models(const ProviderContext& context);

struct CustomModelConfig {
  std::string id;
  std::string name;
  std::string provider;
  std::string model_id;  // JSON `modelId`
  std::optional<std::string> description;
};

// One JSON array of custom-model objects and nothing else but white space;
// nothing (unreadable) when a required member is missing, a member appears
// twice in an object, a value has the wrong type or the JSON is malformed.
std::optional<std::vector<CustomModelConfig>> parse_custom_models(std::string_view text);

struct ModelCandidate {
  std::string id;
  std::string provider;
  std::string model;
  std::string label;
  bool is_cli = false;
  bool heavy = false;
  bool operator==(const ModelCandidate&) const = default;
};

std::optional<ModelCandidate> catalog_to_candidate(const CatalogDef& row,
                                                   const ProviderContext& context);

// Rotation counter of the "auto" mode, shared by every resolution.
extern std::atomic<std::uint64_t> AUTO_MODE_RR;

// Custom id first, then "auto" (rotated), then a catalog id, else empty.
// Never fails.
std::vector<ModelCandidate> resolve_model_candidates(std::string_view mode,
                                                     const std::vector<CustomModelConfig>& custom,
                                                     const ProviderContext& context);

enum class RouteKind { Fast, Deep };
std::string_view route_kind_text(RouteKind route);

// Stable reorder: light models first for Fast, heavy ones first for Deep.
std::vector<ModelCandidate> prefer_route_candidates(std::vector<ModelCandidate> candidates,
                                                    RouteKind route);

// The module's commands, for the dispatcher.
CommandList model_commands();

}  // namespace quenza

// Image description takes the keys through VisionKeys.
template <>
inline quenza::VisionKeys quenza::VisionKeys::from_provider_keys<quenza::ProviderKeys>(
    const quenza::ProviderKeys& keys) {
  return VisionKeys{keys.openai_api_key, keys.anthropic_api_key, keys.google_api_key};
}

// The built-in model catalog, custom runner models and candidate resolution.
#include <algorithm>
#include <set>

#include "providers/models.hpp"
#include "util/log.hpp"

namespace quenza {

namespace {

// Row order is meaningful: listed_models shows the rows in this order, and "auto" mode starts from
// it before rotating. The optional next-to-last field is the model name handed to a command-line
// runner; OpenAI rows leave it empty because they are reached only with an API key. The last field
// marks a heavy model. A row with a new provider string stays unusable until both provider_usable
// and catalog_to_candidate have a branch for it.
constexpr CatalogDef kCatalog[] = {
    {"gpt-4o-mini", "GPT-4o Mini", "OpenAI", "Fast, affordable OpenAI model for chat and analysis.",
     "openai", "gpt-4o-mini", std::nullopt, false},
    {"gpt-4.1-mini", "GPT-4.1 Mini", "OpenAI", "Newer fast OpenAI mini model.", "openai",
     "gpt-4.1-mini", std::nullopt, false},
    {"gpt-4o", "GPT-4o", "OpenAI", "Flagship OpenAI multimodal model.", "openai", "gpt-4o",
     std::nullopt, true},
    {"gpt-4.1", "GPT-4.1", "OpenAI", "Strong OpenAI model for coding and long context.", "openai",
     "gpt-4.1", std::nullopt, true},
    {"o3-mini", "o3 Mini", "OpenAI", "Reasoning-focused OpenAI mini model.", "openai", "o3-mini",
     std::nullopt, true},
    {"claude-3-5-haiku", "Claude 3.5 Haiku", "Anthropic", "Fastest Claude \u2014 great for quick answers.",
     "anthropic", "claude-3-5-haiku-20241022", "haiku", false},
    {"claude-3-5-sonnet", "Claude 3.5 Sonnet", "Anthropic", "Balanced coding and reasoning.",
     "anthropic", "claude-3-5-sonnet-20241022", "sonnet", true},
    {"claude-sonnet-4", "Claude Sonnet 4", "Anthropic",
     "Latest Sonnet \u2014 strong coding and analysis.", "anthropic", "claude-sonnet-4-20250514",
     "sonnet", true},
    {"claude-3-opus", "Claude 3 Opus", "Anthropic", "Maximum depth for complex analysis.",
     "anthropic", "claude-3-opus-20240229", "opus", true},
    {"claude-opus-4", "Claude Opus 4", "Anthropic", "Latest Opus \u2014 deepest Anthropic model.",
     "anthropic", "claude-opus-4-20250514", "opus", true},
    {"gemini-2.0-flash", "Gemini 2.0 Flash", "Google", "Fast Google Gemini model.", "google",
     "gemini-2.0-flash", "gemini-2.0-flash", false},
    {"gemini-2.5-flash", "Gemini 2.5 Flash", "Google", "Newer fast Gemini for chat and analysis.",
     "google", "gemini-2.5-flash", "gemini-2.5-flash", false},
    {"gemini-1.5-pro", "Gemini 1.5 Pro", "Google", "Large context Google Gemini model.", "google",
     "gemini-1.5-pro", "gemini-1.5-pro", true},
    {"gemini-2.5-pro", "Gemini 2.5 Pro", "Google",
     "Strong Gemini for deep reasoning and long context.", "google", "gemini-2.5-pro",
     "gemini-2.5-pro", true},
};

// Must agree with catalog_to_candidate: a provider counts as usable here exactly when that
// function can build a candidate, so the picker offers no row that would resolve to nothing.
bool provider_usable(std::string_view provider, const ProviderContext& c) {
  if (provider == "openai") return c.openai;
  if (provider == "anthropic") return c.anthropic || c.claude_cli;
  if (provider == "google") return c.google || c.gemini_cli;
  return false;
}

// The two trailing flags are is_cli and heavy. Since custom models count as heavy,
// prefer_route_candidates puts them in the front group for Deep and the back group for Fast.
ModelCandidate custom_candidate(const CustomModelConfig& m) {
  return ModelCandidate{m.id, m.provider, m.model_id, m.name, true, true};
}

// Reads one custom model; nothing when a required member is missing or a
// member has the wrong type.
std::optional<CustomModelConfig> read_custom(const SortedJson& object) {
  if (!object.is_object()) return std::nullopt;
  // A missing member and one of the wrong type both come back as nullopt, so the single test below
  // rejects either. An empty string is accepted.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  CustomModelConfig m;
  auto id = text("id"), name = text("name"), provider = text("provider"), model = text("modelId");
  if (!id || !name || !provider || !model) return std::nullopt;
  m.id = *id;
  m.name = *name;
  m.provider = *provider;
  m.model_id = *model;
  // Absent and null both leave the description unset; another non-string type rejects the whole
  // object.
  if (auto it = object.find("description"); it != object.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    m.description = it->get<std::string>();
  }
  return m;
}

}  // namespace

// Advances only when "auto" resolves to a non-empty list; picking a model by id leaves it alone.
std::atomic<std::uint64_t> AUTO_MODE_RR{0};

std::span<const CatalogDef> model_catalog() { return kCatalog; }

Json listed_models(const ProviderContext& context) {
  Json list = Json::array();
  for (const CatalogDef& row : kCatalog) {
    if (!provider_usable(row.provider, context)) continue;
    Json item = Json::object();
    item["id"] = row.id;
    item["name"] = row.label;
    item["badge"] = row.provider_name;
    item["description"] = row.description;
    item["provider"] = row.provider;
    list.push_back(std::move(item));
  }
  return list;
}

// All or nothing: one unreadable item discards the whole list. An empty array is valid and gives
// an empty vector, which callers can tell apart from nullopt.
std::optional<std::vector<CustomModelConfig>> parse_custom_models(std::string_view text) {
  // A member given twice in one object makes the text unreadable; the parser
  // itself would keep the last one.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  // The stack holds one key set per open object, so only repeats within the same object count.
  // [{"id":"a"},{"id":"b"}] passes, as each object gets its own set, while {"id":"a","id":"b"}
  // fails on the second insert.
  auto watch = [&](int, SortedJson::parse_event_t event, SortedJson& parsed) {
    if (event == SortedJson::parse_event_t::object_start) keys.emplace_back();
    if (event == SortedJson::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == SortedJson::parse_event_t::key && !keys.empty() &&
        !keys.back().insert(parsed.get<std::string>()).second)
      duplicate = true;
    // Returning false would make the parser drop the value, so duplicates are only flagged here
    // and judged after parsing.
    return true;
  };
  // The final false turns parse exceptions off; malformed text yields a discarded value, tested
  // next.
  SortedJson parsed = SortedJson::parse(text.begin(), text.end(), watch, false);
  if (parsed.is_discarded() || duplicate || !parsed.is_array()) return std::nullopt;
  std::vector<CustomModelConfig> models;
  for (const SortedJson& item : parsed) {
    auto m = read_custom(item);
    if (!m) return std::nullopt;
    models.push_back(std::move(*m));
  }
  return models;
}

// An API key wins over a runner. The runner path also changes the provider name, so later code can
// tell the two apart: claude-3-5-haiku becomes provider "anthropic" with model
// "claude-3-5-haiku-20241022" when a key is set, but "claude" with "haiku" when only the runner is
// present.
std::optional<ModelCandidate> catalog_to_candidate(const CatalogDef& row,
                                                   const ProviderContext& c) {
  auto make = [&](std::string_view provider, std::string_view model, bool cli) {
    return ModelCandidate{std::string(row.id),    std::string(provider), std::string(model),
                          std::string(row.label), cli,                   row.heavy};
  };
  if (row.provider == "openai") {
    if (c.openai) return make("openai", row.api_model, false);
  } else if (row.provider == "anthropic") {
    if (c.anthropic) return make("anthropic", row.api_model, false);
    if (c.claude_cli) return make("claude", row.cli_model.value_or("sonnet"), true);
  } else if (row.provider == "google") {
    if (c.google) return make("google", row.api_model, false);
    if (c.gemini_cli) return make("gemini", row.cli_model.value_or(row.api_model), true);
  }
  return std::nullopt;
}

std::vector<ModelCandidate> resolve_model_candidates(std::string_view mode,
                                                     const std::vector<CustomModelConfig>& custom,
                                                     const ProviderContext& context) {
  // Custom ids are matched first, so one equal to "auto" or to a catalog id hides it, and the
  // first of two equal ids wins. The context is not consulted here: a model named outright is
  // returned even if its runner was not detected.
  for (const CustomModelConfig& m : custom)
    if (m.id == mode) return {custom_candidate(m)};

  if (mode == "auto") {
    std::vector<ModelCandidate> list;
    for (const CatalogDef& row : kCatalog)
      if (auto c = catalog_to_candidate(row, context)) list.push_back(std::move(*c));
    for (const CustomModelConfig& m : custom) {
      // Unlike a direct pick by id, "auto" takes a custom model only when its runner was detected.
      // Custom models with another provider string are left out of the rotation.
      bool runner = (m.provider == "claude" && context.claude_cli) ||
                    (m.provider == "gemini" && context.gemini_cli) ||
                    (m.provider == "ollama" && context.ollama_cli);
      if (runner) list.push_back(custom_candidate(m));
    }
    // Must come before the modulo below, which would divide by zero on an empty list.
    if (list.empty()) return list;
    // fetch_add returns the old value, so concurrent calls each get their own turn. Relaxed order
    // is enough because no other data is published through the counter.
    std::uint64_t v = AUTO_MODE_RR.fetch_add(1, std::memory_order_relaxed);
    std::size_t s = static_cast<std::size_t>(v % list.size());
    // Rotating rather than picking one keeps the rest as fallbacks in order. With candidates A, B,
    // C and v = 4, s is 4 % 3 = 1, the result is B, C, A, and the log shows 2/3.
    std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(s), list.end());
    log::get("quenza_lib::commands")
        ->info("Auto Mode → {} ({}/{})", list.front().label, s + 1, list.size());
    return list;
  }

  // A known id whose provider has neither key nor runner gives an empty list, the same as an
  // unknown id.
  for (const CatalogDef& row : kCatalog) {
    if (row.id != mode) continue;
    if (auto c = catalog_to_candidate(row, context)) return {std::move(*c)};
    return {};
  }
  return {};
}

std::string_view route_kind_text(RouteKind route) { return route == RouteKind::Fast ? "Fast" : "Deep"; }

// Nothing is dropped, only reordered, so the other kind remains as fallback. Stability keeps the
// "auto" rotation within each group: heavy B, light C, heavy A becomes C, B, A for Fast.
std::vector<ModelCandidate> prefer_route_candidates(std::vector<ModelCandidate> candidates,
                                                    RouteKind route) {
  // The log line below reads front(), which needs at least one element.
  if (candidates.empty()) return candidates;
  bool want_heavy = route == RouteKind::Deep;
  std::stable_partition(candidates.begin(), candidates.end(),
                        [&](const ModelCandidate& c) { return c.heavy == want_heavy; });
  log::get("quenza_lib::commands")
      ->info("Smart route → {} preferred, trying {} first", route_kind_text(route),
             candidates.front().label);
  return candidates;
}

}  // namespace quenza

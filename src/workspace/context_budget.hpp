#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/runtime.hpp"

namespace quenza {

class App;

// How much context a model call may carry, chosen by the setting
// `context_profile`.
struct ContextProfile {
  enum Value : std::uint8_t { Compact, Expanded, Maximum };
  // "compact", "lean", "small" → Compact; "maximum", "max", "large" →
  // Maximum; anything else → Expanded (trimmed, lower-cased first).
  static Value parse(std::string_view text);
};

// The size limits of one model call.
struct ContextBudgets {
  std::int64_t history_turns;
  std::uint64_t rag_chars;
  std::uint64_t rag_light_chars;
  std::uint64_t rag_voice_chars;
  std::uint64_t pack_tokens;
  std::uint64_t pack_planning_tokens;
  std::uint64_t top_k;
  std::uint64_t top_k_light;
  std::uint32_t max_output_tokens;
  ContextProfile::Value profile;
};

// The profile's values with each `ctx_` setting that parses, clamped.
ContextBudgets budgets_from_map(const std::map<std::string, std::string>& settings);

// The budgets from the settings; an unreadable settings table gives the
// Expanded values. Never fails.
Task<ContextBudgets> load_context_budgets(App& app);

// One labelled Markdown block; lower priorities come first.
struct ContextPack {
  std::string label;
  std::string content;
  std::uint8_t priority = 0;
};

// Joins the non-blank packs (by priority, then label) within `budget`
// bytes, cutting the block that does not fit and marking what was cut.
std::string pack_context(std::vector<ContextPack> packs, std::size_t budget);

// At most `limit` characters, ending before the last line break of the cut
// when that break lies past half the limit.
std::string truncate_smart(std::string_view text, std::size_t limit);

}  // namespace quenza

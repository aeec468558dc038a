/*
 * Turns stored text settings into the size limits of a model call, and joins labelled text blocks
 * under such a limit. The limits start from the chosen profile, and a setting that parses replaces
 * its field after clamping, while one that does not parse leaves the profile's value. Packing
 * sorts the blocks, adds them until room runs short, and relies on truncate_smart for its cuts.
 */
#include "workspace/context_budget.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "util/expected.hpp"
#include "util/text.hpp"
#include "workspace/settings.hpp"

namespace quenza {

namespace {

// One row per field: its key, its value under Compact, Expanded, Maximum,
// and the range a stored value is clamped to.
struct Limit {
  std::string_view key;
  // Indexed directly by the profile's enum value, so the columns must keep the order of the
  // enumerators.
  std::array<std::uint64_t, 3> by_profile;
  std::uint64_t lo, hi;
};

// The row order matters: budgets_from_map copies the results into ContextBudgets by position, so
// moving or inserting a row means changing that return statement too.
constexpr std::array<Limit, 8> kUnsigned = {{
    {setting_key::ctx_rag_chars, {24000, 48000, 96000}, 8000, 200000},
    {"ctx_rag_light_chars", {10000, 20000, 40000}, 4000, 80000},
    {"ctx_rag_voice_chars", {4000, 8000, 12000}, 2000, 24000},
    {"ctx_pack_tokens", {6000, 12000, 24000}, 2000, 64000},
    {"ctx_pack_planning_tokens", {7500, 16000, 32000}, 2000, 64000},
    {"ctx_top_k", {12, 20, 32}, 4, 48},
    {"ctx_top_k_light", {5, 8, 12}, 2, 24},
    {setting_key::ctx_max_output_tokens, {4096, 8192, 16384}, 1024, 32768},
}};
// The history length is signed, unlike the rows above, so it is kept outside the table and parsed
// separately.
constexpr std::string_view kHistoryKey = setting_key::ctx_history_turns;
constexpr std::array<std::int64_t, 3> kHistoryTurns = {12, 24, 40};
constexpr std::int64_t kHistoryLo = 6, kHistoryHi = 60;

// The literal is split after \xA6 because the "a" of "additional" is a hex digit and would be read
// as part of the escape.
constexpr std::string_view kOmitted = "\n\n_\xE2\x80\xA6" "additional context omitted to stay within token budget\xE2\x80\xA6_\n";
constexpr std::string_view kTruncated = "\n_\xE2\x80\xA6truncated for token budget\xE2\x80\xA6_\n";
constexpr std::string_view kSeparator = "\n---\n\n";
// With less room than this no further block is started. It also keeps the subtraction of 40 in
// pack_context from wrapping below zero.
constexpr std::size_t kRoomFloor = 120;

// Digits after at most one sign ("-" only when signed), within T's range.
template <class T>
std::optional<T> parse_integer(std::string_view raw, bool allow_minus) {
  std::string_view s = text::trim(raw);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Checking the digits first rejects "7.5", "7k" and a lone sign.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars does not accept a leading "+", so the sign is stripped above and only a minus is
  // put back.
  std::string digits = negative ? "-" + std::string(s) : std::string(s);
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for T counts as unparsed; it is not cut down to T's maximum.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

ContextProfile::Value ContextProfile::parse(std::string_view raw) {
  const std::string t = text::to_lower(text::trim(raw));
  if (t == "compact" || t == "lean" || t == "small") return Compact;
  if (t == "maximum" || t == "max" || t == "large") return Maximum;
  return Expanded;
}

ContextBudgets budgets_from_map(const std::map<std::string, std::string>& settings) {
  ContextProfile::Value profile = ContextProfile::Expanded;
  if (auto it = settings.find(setting_key::context_profile); it != settings.end())
    profile = ContextProfile::parse(it->second);
  std::array<std::uint64_t, kUnsigned.size()> values{};
  for (std::size_t i = 0; i < kUnsigned.size(); ++i) {
    const Limit& limit = kUnsigned[i];
    // Under Compact, ctx_top_k starts at 12: a stored "100" becomes 48, "1" becomes 4, and "many"
    // leaves 12.
    values[i] = limit.by_profile[profile];
    auto it = settings.find(std::string(limit.key));
    if (it == settings.end()) continue;
    // This field ends as 32 bits, so it is parsed at that width: "4294967296" is refused and the
    // profile's value stays, where a 64-bit parse would have clamped it to 32768.
    const bool is_u32 = limit.key == setting_key::ctx_max_output_tokens;
    std::optional<std::uint64_t> parsed;
    if (is_u32) {
      if (auto v = parse_integer<std::uint32_t>(it->second, false)) parsed = *v;
    } else {
      parsed = parse_integer<std::uint64_t>(it->second, false);
    }
    if (parsed) values[i] = std::clamp(*parsed, limit.lo, limit.hi);
  }
  std::int64_t history = kHistoryTurns[profile];
  // A minus is accepted here, so "-5" parses and is raised to 6 instead of falling back to the
  // profile.
  if (auto it = settings.find(std::string(kHistoryKey)); it != settings.end())
    if (auto v = parse_integer<std::int64_t>(it->second, true)) history = std::clamp(*v, kHistoryLo, kHistoryHi);
  return ContextBudgets{history,   values[0], values[1], values[2], values[3],
                        values[4], values[5], values[6], static_cast<std::uint32_t>(values[7]),
                        profile};
}

Task<ContextBudgets> load_context_budgets(App& app) {
  // An unreadable settings table means the defaults.
  auto loading = load_settings_map(app);
  auto settings = co_await best_effort("Reading the context budgets", std::move(loading));
  co_return budgets_from_map(settings.value_or(std::map<std::string, std::string>{}));
}

std::string truncate_smart(std::string_view s, std::size_t limit) {
  if (text::char_count(s) <= limit) return std::string(s);
  std::string_view cut = text::take_chars(s, limit);
  const std::size_t brk = cut.rfind('\n');
  // For plain ASCII and a limit of 100, a last line break at 70 ends the text there, while one at
  // 30 is ignored because too much would be lost.
  if (brk != std::string_view::npos && brk > limit / 2) cut = cut.substr(0, brk);
  return std::string(cut);
}

std::string pack_context(std::vector<ContextPack> packs, std::size_t budget) {
  // Blank packs go first, so they leave neither a bare heading nor a stray separator.
  std::erase_if(packs, [](const ContextPack& p) { return text::is_blank(p.content); });
  // Packs equal in both priority and label keep the caller's order.
  std::stable_sort(packs.begin(), packs.end(), [](const ContextPack& a, const ContextPack& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.label < b.label;
  });
  std::string out;
  bool first = true;
  for (const ContextPack& pack : packs) {
    const std::string_view body = text::trim(pack.content);
    // Content that already opens with "#" is taken to bring its own heading; otherwise the label
    // becomes one.
    std::string block = body.starts_with("#") ? std::string(body) + "\n"
                                              : "# " + pack.label + "\n\n" + std::string(body) + "\n";
    const std::string_view separator = first ? std::string_view{} : kSeparator;
    const std::size_t used = out.size() + separator.size();
    // The comparison guards the unsigned subtraction. With a budget of 1000 and 900 bytes written,
    // the 6-byte separator leaves 94, which is under the floor, so the omission note ends the
    // loop.
    const std::size_t room = budget > used ? budget - used : 0;
    if (room < kRoomFloor) {
      out += kOmitted;
      break;
    }
    // The 40 held back leaves space for the 36-byte truncation marker.
    if (block.size() > room) block = truncate_smart(block, room - 40) + std::string(kTruncated);
    out += separator;
    out += block;
    first = false;
    if (out.size() >= budget) break;
  }
  // The omission note is appended without a check for room, so the text may have passed the budget
  // by now.
  if (out.size() > budget) return truncate_smart(out, budget);
  return out;
}

}  // namespace quenza

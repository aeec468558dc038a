/*
 * Brings the parts of a practice strategy into a uniform shape, renders a strategy as prompt text
 * and offers the strategy commands. The normalizers trim, shorten and cap what they are given, and
 * then either fill gaps with defaults or drop the entry. The renderer relies on way ids to connect
 * reference samples with their trading type. For a chat prompt, the active strategy is read first
 * and rendered only if there is one.
 */
#include "trading/strategy.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "knowledge/file_safety.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "workspace/projects.hpp"

namespace quenza::trading {

namespace {

// Trims before cutting, so leading blanks don't use up the limit. The result may still end in a
// blank when the cut falls right after one.
std::string cut_trimmed(std::string_view text, std::size_t n) {
  return std::string(text::take_chars(text::trim(text), n));
}

// One or more ASCII digits after an optional single "+", nothing else.
std::optional<unsigned> read_unsigned(std::string_view piece) {
  // std::from_chars accepts no plus sign, so one is taken off by hand; a second one makes the
  // parse fail.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The end check refuses trailing text such as "9h", and the error code covers a value too large
  // for the type.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

// Gives two-digit hours and minutes or none: "9:5" becomes "09:05", while "24:00" and "0930" are
// refused. Blanks are allowed around the whole text but not next to the colon.
std::optional<std::string> normalize_hhmm(std::string_view input) {
  std::string_view t = text::trim(input);
  std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hour_piece = t.substr(0, colon);
  std::string_view minute_piece = t.substr(colon + 1);
  // Drops a seconds part: "09:30:15" leaves "30" here. Without a second colon, find returns npos
  // and substr keeps the whole piece.
  minute_piece = minute_piece.substr(0, minute_piece.find(':'));
  minute_piece = text::take_chars(minute_piece, 2);
  auto hour = read_unsigned(hour_piece);
  auto minute = read_unsigned(minute_piece);
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  char buffer[8];
  // The range check above bounds both numbers to two digits, so five characters and the terminator
  // fit the buffer.
  std::snprintf(buffer, sizeof buffer, "%02u:%02u", *hour, *minute);
  return std::string(buffer);
}

// Takes the first eight slots; an absent list and an empty one both give the default slots, so the
// result depends on the defaults only when nothing was given.
std::vector<StrategySlot> normalize_slots(const std::optional<std::vector<StrategySlot>>& slots) {
  if (!slots) return default_trading_slots();
  std::vector<StrategySlot> out;
  for (std::size_t i = 0; i < slots->size() && i < 8; ++i) {
    const StrategySlot& given = (*slots)[i];
    StrategySlot s;
    s.role = std::string(text::take_chars(text::to_lower(text::trim(given.role)), 24));
    // The fallbacks run in a chain, so the order role, label, title matters. A slot with only the
    // role " Entry " ends up with "entry" in all three fields.
    if (s.role.empty()) s.role = "custom";
    s.label = cut_trimmed(given.label, 16);
    if (s.label.empty()) s.label = s.role;
    s.title = cut_trimmed(given.title, 40);
    if (s.title.empty()) s.title = s.label;
    out.push_back(std::move(s));
  }
  if (out.empty()) return default_trading_slots();
  return out;
}

// An absent list gives the default sessions, but an empty one stays empty, unlike with the slots.
// Start and end are not compared, so a window across midnight such as 22:00 to 02:00 is kept.
std::vector<SessionWindow> normalize_sessions(const std::optional<std::vector<SessionWindow>>& sessions) {
  const std::vector<SessionWindow> given = sessions ? *sessions : default_sessions();
  std::vector<SessionWindow> out;
  for (std::size_t i = 0; i < given.size() && i < 6; ++i) {
    // The number is the position in the given list, counted before entries are dropped: if the
    // second window has a bad time, the third is still "Window 3".
    auto n = static_cast<std::int32_t>(i + 1);
    auto start = normalize_hhmm(given[i].start);
    auto end = normalize_hhmm(given[i].end);
    if (!start || !end) continue;
    SessionWindow w;
    w.start = *start;
    w.end = *end;
    w.label = cut_trimmed(given[i].label, 32);
    if (w.label.empty()) w.label = n == 1 ? "Primary" : "Window " + std::to_string(n);
    // A priority below 1 counts as not set and takes the position instead, which keeps the given
    // order among such windows.
    w.priority = given[i].priority >= 1 ? given[i].priority : n;
    out.push_back(std::move(w));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionWindow& a, const SessionWindow& b) { return a.priority < b.priority; });
  return out;
}

// An absent or blank value gives the default zone. Other text is only trimmed and cut, not checked
// to be a known zone name.
std::string normalize_timezone(const std::optional<std::string>& timezone) {
  std::string t = cut_trimmed(timezone.value_or("Asia/Dubai"), 64);
  return t.empty() ? "Asia/Dubai" : t;
}

std::vector<TradeWay> normalize_trade_ways(const std::optional<std::vector<TradeWay>>& ways) {
  std::vector<TradeWay> out;
  if (!ways) return out;
  // The cap counts given entries, so a nameless one that is skipped below still uses one of the
  // twelve places.
  for (std::size_t i = 0; i < ways->size() && i < 12; ++i) {
    const TradeWay& given = (*ways)[i];
    TradeWay w;
    w.name = cut_trimmed(given.name, 60);
    if (w.name.empty()) continue;
    w.id = cut_trimmed(given.id, 40);
    // A given id is kept because samples refer to their way by it; only a way without one gets a
    // fresh random id.
    if (w.id.empty()) w.id = "way-" + uuid_v4().substr(0, 8);
    w.rules = cut_trimmed(given.rules, 2000);
    out.push_back(std::move(w));
  }
  return out;
}

// Decides by the extension alone; a path without one is no image.
bool is_coach_image_path(std::string_view path) {
  std::optional<std::string> ext = ext_of(std::filesystem::path(path));
  if (!ext) return false;
  static const std::string_view kImages[] = {"png", "jpg", "jpeg", "webp", "gif", "bmp"};
  return std::find(std::begin(kImages), std::end(kImages), *ext) != std::end(kImages);
}

// The playbook stamps its rows with this text and lists them sorted by it, so a changed format
// must still sort in time order as text.
std::string now_iso() { return rfc3339_seconds_z(now()); }

// Starts with a blank line and ends with a line break, so it can be set between other prompt
// blocks. Sessions, trading types and samples appear only when present, while the rules heading is
// always written.
std::string render_strategy_block(const PracticeStrategy& s) {
  std::string out =
      "\n\n# Active practice strategy (user-defined trading brain)\n"
      "Judge live charts against THESE rules, trading types, and reference samples.\n"
      "Trading types are variants under ONE strategy (e.g. trend vs bounce), not separate playbooks.\n"
      "Do not invent rules. Binary options coaching may suggest Up/Down/wait and an expiration grounded ONLY in the "
      "user's journal hit rates — always disclaimer: practice coaching, not guaranteed financial advice; high risk.\n"
      "\n";
  out += fmt::format("**Name:** {}\n**Domain:** {}\n**Timezone:** {}\n\n", s.name, s.domain, s.timezone);
  out += "**Timeframe stack:**\n";
  for (const StrategySlot& slot : s.slots) out += fmt::format("- {} (`{}`) — {}\n", slot.title, slot.label, slot.role);
  if (!s.sessions.empty()) {
    out += "\n**Session windows:**\n";
    for (const SessionWindow& w : s.sessions)
      out += fmt::format("- {} (priority {}): {}–{}\n", w.label, w.priority, w.start, w.end);
  }
  out += fmt::format("\n**Rules:**\n{}\n\n", text::trim(s.rules));
  if (!s.trade_ways.empty()) {
    out += "**Trading types (same strategy):**\n";
    for (const TradeWay& w : s.trade_ways) {
      out += fmt::format("- **{}** (`{}`)", w.name, w.id);
      if (!text::is_blank(w.rules)) out += fmt::format(" — {}", text::trim(w.rules));
      out += "\n";
    }
    out += "\n";
  }
  if (!s.samples.empty()) {
    out += "**Reference samples (vision digests):**\n";
    for (std::size_t i = 0; i < s.samples.size() && i < 18; ++i) {
      const StrategySample& sample = s.samples[i];
      // Stands in when no trading type has the sample's way id, for example after that type was
      // removed.
      std::string way = "way";
      for (const TradeWay& w : s.trade_ways)
        if (w.id == sample.way_id) {
          way = w.name;
          break;
        }
      out += fmt::format("### {} · {} ({})\n", way, sample.label, sample.role);
      if (sample.note && !sample.note->empty()) out += fmt::format("Note: {}\n", *sample.note);
      // Each digest is cut to 900 characters and at most 18 samples are shown, which bounds the
      // digests' share of the prompt.
      if (sample.vision_summary) out += fmt::format("{}\n\n", text::take_chars(*sample.vision_summary, 900));
    }
  }
  return out;
}

Task<std::optional<std::string>> active_strategy_prompt_block(App& app, std::string project_id) {
  auto reading = get_active_practice_strategy(app, std::move(project_id));
  std::optional<PracticeStrategy> active =
      (co_await best_effort("Reading the active practice strategy", std::move(reading))).value_or(std::nullopt);
  if (!active) co_return std::nullopt;
  co_return render_strategy_block(*active);
}

}  // namespace quenza::trading

namespace quenza {

CommandList strategy_commands() {
  return {
      {"clear_practice_strategies", {arg::text("projectId")},
       [](App& app, const Args& args) -> Task<Json> {
         auto project = args.text("projectId");
         // The check comes before the id is moved into the call below; the other commands that
         // take a projectId keep this order too.
         co_await check_given_project(app, project);
         std::int64_t count = co_await trading::clear_practice_strategies(app, std::move(project));
         co_return Json(count);
       }},
      {"delete_practice_strategy", {arg::text("projectId"), arg::text("strategyId")},
       [](App& app, const Args& args) -> Task<Json> {
         auto project = args.text("projectId");
         co_await check_given_project(app, project);
         auto id = args.text("strategyId");
         co_await trading::delete_practice_strategy(app, std::move(project), std::move(id));
         co_return nullptr;
       }},
      {"get_active_practice_strategy", {arg::text("projectId")},
       [](App& app, const Args& args) -> Task<Json> {
         auto project = args.text("projectId");
         co_await check_given_project(app, project);
         std::optional<trading::PracticeStrategy> s = co_await trading::get_active_practice_strategy(app, std::move(project));
         // No active strategy is a normal answer, sent as null and not as an error.
         co_return s ? trading::to_json(*s) : Json(nullptr);
       }},
      {"list_practice_strategies", {arg::text("projectId")},
       [](App& app, const Args& args) -> Task<Json> {
         auto project = args.text("projectId");
         co_await check_given_project(app, project);
         std::vector<trading::PracticeStrategy> list = co_await trading::list_practice_strategies(app, std::move(project));
         co_return trading::to_json(list);
       }},
      {"upsert_practice_strategy", {arg::record("input", "UpsertStrategyInput")},
       [](App& app, const Args& args) -> Task<Json> {
         // Copies the record, since the call takes it by move while the arguments are const. The
         // project id stays inside it and is not read here.
         Json input = args.record("input");
         trading::PracticeStrategy s = co_await trading::upsert_practice_strategy(app, std::move(input));
         co_return trading::to_json(s);
       }},
  };
}

}  // namespace quenza

/*
 * Reads rows of practice_strategies into strategy records, fills gaps with defaults, and writes
 * the records as JSON. The list columns are parsed as JSON and handed to the read functions, which
 * share read_list: it checks every element and then builds it, or gives up the whole list.
 * row_to_strategy decides what replaces a list that did not read, and the rule differs from list
 * to list. The two queries at the end run on a pooled connection and pass each row through that
 * same function, so both return records with the defaults already applied.
 */
#include "journal/practice_strategy.hpp"

#include "commands/registry.hpp"
#include "db/pool.hpp"
#include "shell/app.hpp"
#include "util/text.hpp"

namespace quenza::journal {

namespace {


// Lets a sample's optional members be missing, null or of another type without failing here; all
// three read as nullopt.
std::optional<std::string> opt_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The record check of the argument reader over every element.
template <class T, class Make>
std::optional<std::vector<T>> read_list(const Json& list, std::string_view record, Make make) {
  if (!list.is_array()) return std::nullopt;
  std::vector<T> out;
  out.reserve(list.size());
  for (const Json& e : list) {
    // The check must come before make, which picks members out by key with no fallback. One
    // element that fails discards those already built, so callers never see a shortened list.
    if (check_record_value(e, record)) return std::nullopt;
    out.push_back(make(e));
  }
  return out;
}

}  // namespace

Json to_json(const StrategySlot& v) { return Json{{"role", v.role}, {"label", v.label}, {"title", v.title}}; }

Json to_json(const SessionWindow& v) {
  return Json{{"label", v.label}, {"start", v.start}, {"end", v.end}, {"priority", v.priority}};
}

Json to_json(const TradeWay& v) { return Json{{"id", v.id}, {"name", v.name}, {"rules", v.rules}}; }

Json to_json(const StrategySample& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["wayId"] = v.way_id;
  j["role"] = v.role;
  j["label"] = v.label;
  j["title"] = json_or_null(v.title);
  j["path"] = v.path;
  j["note"] = json_or_null(v.note);
  j["visionSummary"] = json_or_null(v.vision_summary);
  j["originalName"] = json_or_null(v.original_name);
  return j;
}

Json to_json(const PracticeStrategy& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["projectId"] = v.project_id;
  j["name"] = v.name;
  j["domain"] = v.domain;
  j["rules"] = v.rules;
  j["slots"] = to_json(v.slots);
  j["timezone"] = v.timezone;
  j["sessions"] = to_json(v.sessions);
  j["tradeWays"] = to_json(v.trade_ways);
  j["samples"] = to_json(v.samples);
  j["active"] = v.active;
  j["createdAt"] = v.created_at;
  j["updatedAt"] = v.updated_at;
  return j;
}

std::optional<std::vector<StrategySlot>> read_slots(const Json& list) {
  return read_list<StrategySlot>(list, "StrategySlot", [](const Json& e) {
    // The values are matched to the members of StrategySlot by position. All three are strings, so
    // a swapped pair would still compile.
    return StrategySlot{e["role"], e["label"], e["title"]};
  });
}

std::optional<std::vector<SessionWindow>> read_sessions(const Json& list) {
  return read_list<SessionWindow>(list, "SessionWindow", [](const Json& e) {
    return SessionWindow{e["label"], e["start"], e["end"], e["priority"].get<std::int32_t>()};
  });
}

std::optional<std::vector<TradeWay>> read_trade_ways(const Json& list) {
  return read_list<TradeWay>(list, "TradeWay", [](const Json& e) {
    return TradeWay{e["id"], e["name"], e["rules"]};
  });
}

std::optional<std::vector<StrategySample>> read_samples(const Json& list) {
  return read_list<StrategySample>(list, "StrategySample", [](const Json& e) {
    // Filled by position, in the order StrategySample declares its members. Adding or moving a
    // member there means changing this list too, as most neighbours are strings and would not be
    // caught by the compiler.
    return StrategySample{e["id"],
                          e["wayId"],
                          e["role"],
                          e["label"],
                          opt_text(e, "title"),
                          e["path"],
                          opt_text(e, "note"),
                          opt_text(e, "visionSummary"),
                          opt_text(e, "originalName")};
  });
}

PracticeStrategy row_to_strategy(const sql::Statement& row) {
  // A column without text is parsed as "[]", so it counts as a readable, empty list in the
  // fallbacks below.
  auto column_list = [&](const char* column) {
    return parse_json_marking_duplicates(row.opt_text_named(column).value_or("[]"));
  };
  PracticeStrategy s;
  // The default slots replace only a list that does not read; a stored "[]" stays empty. Sessions
  // are treated differently below: an empty list gets the defaults as well.
  s.slots = read_slots(column_list("slots_json")).value_or(default_trading_slots());
  s.sessions = read_sessions(column_list("sessions_json")).value_or(std::vector<SessionWindow>{});
  if (s.sessions.empty()) s.sessions = default_sessions();
  s.trade_ways = read_trade_ways(column_list("trade_ways_json")).value_or(std::vector<TradeWay>{});
  // Ways without a name are dropped after the list has been read, so one blank name removes that
  // way alone and the others keep their order.
  std::erase_if(s.trade_ways, [](const TradeWay& w) { return text::is_blank(w.name); });
  s.samples = read_samples(column_list("samples_json")).value_or(std::vector<StrategySample>{});
  std::optional<std::string> tz = row.opt_text_named("timezone");
  // Only blankness is tested. A stored zone is passed on exactly as written, surrounding spaces
  // included, and is not checked against known zones.
  s.timezone = tz && !text::is_blank(*tz) ? *tz : "Asia/Dubai";
  std::optional<std::int64_t> active = row.opt_int_named("active");
  // A row without a value counts as active, as does any number other than 0.
  s.active = !active || *active != 0;
  s.id = row.text_named("id");
  s.project_id = row.text_named("project_id");
  s.name = row.text_named("name");
  s.domain = row.opt_text_named("domain").value_or("trading");
  s.rules = row.opt_text_named("rules").value_or("");
  s.created_at = row.opt_text_named("created_at").value_or("");
  s.updated_at = row.opt_text_named("updated_at").value_or("");
  return s;
}

std::vector<PracticeStrategy> strategies_from_rows(sql::Statement& statement) {
  std::vector<PracticeStrategy> out;
  while (statement.step()) out.push_back(row_to_strategy(statement));
  return out;
}

// Each entry is role, label, title: the first slot has role "direction", label "5m" and title
// "Direction".
std::vector<StrategySlot> default_trading_slots() {
  return {{"direction", "5m", "Direction"}, {"analysis", "1m", "Analysis"}, {"entry", "5s", "Entry"}};
}

// Each entry is label, start, end, priority. The times carry no zone of their own.
std::vector<SessionWindow> default_sessions() {
  return {{"Primary", "18:00", "18:30", 1}, {"If missed", "19:00", "19:30", 2}};
}

Task<std::vector<PracticeStrategy>> list_practice_strategies(App& app, std::string project_id) {
  DbPool pool = co_await get_pool(app);
  // Captures project_id by reference. That holds because the parameter is a copy in the
  // coroutine's frame, and the frame lives until the awaited pool call below has finished.
  auto read = [&](sql::Connection& db) {
    auto st = db.prepare("SELECT * FROM practice_strategies WHERE project_id = ?1 ORDER BY active DESC, updated_at DESC");
    st.bind_all(project_id);
    // The rows become records while the statement and connection are still in hand; nothing
    // returned refers to either.
    return strategies_from_rows(st);
  };
  co_return co_await pool.with(std::move(read));
}

Task<std::optional<PracticeStrategy>> get_active_practice_strategy(App& app, std::string project_id) {
  DbPool pool = co_await get_pool(app);
  // The return type is spelled out because the two returns, nullopt and a record, would not deduce
  // to one type.
  auto read = [&](sql::Connection& db) -> std::optional<PracticeStrategy> {
    auto st = db.prepare(
        "SELECT * FROM practice_strategies WHERE project_id = ?1 AND active = 1 ORDER BY updated_at DESC LIMIT 1");
    st.bind_all(project_id);
    // No row means the project has no active strategy, which is a normal answer and not an error.
    if (!st.step()) return std::nullopt;
    return row_to_strategy(st);
  };
  co_return co_await pool.with(std::move(read));
}

}  // namespace quenza::journal

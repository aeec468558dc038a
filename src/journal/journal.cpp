/*
 * Turns rows of journal_entries into records, records into JSON, and free-form outcome, tags,
 * domain and expiration input into their normalised forms. A row enters through entries_from_rows
 * or row_to_entry, which parse the list columns with read_text_list and read_media_slots and put
 * empty lists in place of what does not read. text_list_json and media_slots_json write the same
 * shapes those two readers accept, so a changed key has to change on both sides. The functions
 * share no mutable state and can be called in any order. The command list of the module is also
 * put together here from its four parts.
 */
#include "journal/journal.hpp"

#include <algorithm>

#include "journal/entries.hpp"
#include "journal/readers.hpp"
#include "journal/scorecard.hpp"
#include "journal/stats.hpp"
#include "util/names.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace quenza {

// The commands of the module's parts.
CommandList journal_commands() {
  CommandList all;
  // Each part is taken by value because the elements of an initializer list are const; the moves
  // below then empty only this copy.
  for (CommandList part : {journal::journal_entry_commands(), journal::journal_stats_commands(),
                           journal::journal_scorecard_commands(), journal::journal_reader_commands()})
    for (CommandDef& def : part) all.push_back(std::move(def));
  return all;
}

}  // namespace quenza

namespace quenza::journal {

namespace {


bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A missing key, a null and a value of another type all come out as nullopt, so an optional member
// never makes a slot unreadable here.
std::optional<std::string> opt_string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Json to_json(const JournalMediaSlot& slot) {
  Json j = Json::object();
  j["path"] = slot.path;
  j["role"] = slot.role;
  j["label"] = slot.label;
  j["title"] = json_or_null(slot.title);
  j["originalName"] = json_or_null(slot.original_name);
  j["capturedAt"] = json_or_null(slot.captured_at);
  return j;
}

Json to_json(const std::vector<JournalMediaSlot>& slots) {
  Json out = Json::array();
  for (const JournalMediaSlot& s : slots) out.push_back(to_json(s));
  return out;
}

// Optional members keep their key and go out as null. The plain strings that row_to_entry fills
// with a fallback, such as knowledgePath or createdAt, go out as an empty string instead.
Json to_json(const JournalEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["projectId"] = e.project_id;
  j["domain"] = e.domain;
  j["title"] = e.title;
  j["notes"] = e.notes;
  j["outcome"] = json_or_null(e.outcome);
  j["tags"] = e.tags;
  j["mediaPaths"] = e.media_paths;
  j["mediaSlots"] = to_json(e.media_slots);
  j["strategyId"] = json_or_null(e.strategy_id);
  j["expiration"] = json_or_null(e.expiration);
  j["tradeWayId"] = json_or_null(e.trade_way_id);
  j["knowledgePath"] = e.knowledge_path;
  j["entryDate"] = e.entry_date;
  j["createdAt"] = e.created_at;
  j["updatedAt"] = e.updated_at;
  return j;
}

Json to_json(const std::vector<JournalEntry>& entries) {
  Json out = Json::array();
  for (const JournalEntry& e : entries) out.push_back(to_json(e));
  return out;
}

JournalMediaSlot slot_from_record(const Json& object) {
  JournalMediaSlot slot;
  // These three members have no fallback, so the object must have passed the record check first,
  // as read_media_slots ensures.
  slot.path = object.at("path").get<std::string>();
  slot.role = object.at("role").get<std::string>();
  slot.label = object.at("label").get<std::string>();
  slot.title = opt_string_member(object, "title");
  slot.original_name = opt_string_member(object, "originalName");
  slot.captured_at = opt_string_member(object, "capturedAt");
  return slot;
}

std::optional<std::vector<std::string>> read_text_list(std::string_view text) {
  Json parsed = parse_json_marking_duplicates(text);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(parsed.size());
  for (const Json& e : parsed) {
    // A partial list is never returned: ["a", 1] gives nullopt, not a list holding "a".
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::vector<JournalMediaSlot>> read_media_slots(std::string_view text) {
  Json parsed = parse_json_marking_duplicates(text);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<JournalMediaSlot> out;
  out.reserve(parsed.size());
  for (const Json& e : parsed) {
    // The check has to precede slot_from_record, which reads path, role and label without testing
    // them.
    if (check_record_value(e, "JournalMediaSlot")) return std::nullopt;
    out.push_back(slot_from_record(record_object(e, "JournalMediaSlot")));
  }
  return out;
}

std::string text_list_json(const std::vector<std::string>& list) { return dump_json(Json(list)); }

std::string media_slots_json(const std::vector<JournalMediaSlot>& slots) {
  return dump_json(to_json(slots));
}

JournalEntry row_to_entry(const sql::Statement& row) {
  // A column without text reads as an empty list, the same as a stored "[]".
  auto list_text = [&](const char* column) {
    return row.opt_text_named(column).value_or("[]");
  };
  JournalEntry e;
  // An unreadable list costs the entry only that list; the rest of the row is still returned.
  e.tags = read_text_list(list_text("tags_json")).value_or(std::vector<std::string>{});
  e.media_paths = read_text_list(list_text("media_paths_json")).value_or(std::vector<std::string>{});
  e.media_slots =
      read_media_slots(list_text("media_slots_json")).value_or(std::vector<JournalMediaSlot>{});
  // Entries that have paths but no readable slots get one slot for each path, so readers of
  // media_slots still see their files. Paths a.png and b.png with slots "[]" give two slots, both
  // with role "other" and label "shot". This needs media_paths to be read already, and a list with
  // even one slot is left as it is.
  if (e.media_slots.empty()) {
    for (const std::string& path : e.media_paths)
      e.media_slots.push_back(JournalMediaSlot{path, "other", "shot", {}, {}, {}});
  }
  e.id = row.text_named("id");
  e.project_id = row.text_named("project_id");
  e.domain = row.text_named("domain");
  e.title = row.text_named("title");
  e.notes = row.opt_text_named("notes").value_or("");
  e.outcome = row.opt_text_named("outcome");
  e.strategy_id = row.opt_text_named("strategy_id");
  e.expiration = row.opt_text_named("expiration");
  e.trade_way_id = row.opt_text_named("trade_way_id");
  e.knowledge_path = row.opt_text_named("knowledge_path").value_or("");
  e.entry_date = row.text_named("entry_date");
  e.created_at = row.opt_text_named("created_at").value_or("");
  e.updated_at = row.opt_text_named("updated_at").value_or("");
  return e;
}

std::vector<JournalEntry> entries_from_rows(sql::Statement& statement) {
  std::vector<JournalEntry> out;
  while (statement.step()) out.push_back(row_to_entry(statement));
  return out;
}

// Trims and lower-cases the text, then looks for a whole-word match in the classes: " Won "
// becomes "success" and "BE" becomes "mixed", while "winner" matches nothing and stays "winner".
// Missing or blank input gives nullopt, which is how an entry counts as having no outcome.
std::optional<std::string> normalize_outcome(const std::optional<std::string>& outcome) {
  if (!outcome) return std::nullopt;
  std::string t = text::to_lower(text::trim(*outcome));
  if (t.empty()) return std::nullopt;
  struct Class {
    const char* result;
    std::vector<std::string_view> words;
  };
  // Built once, on the first call. The words must be lower case, since they are compared with
  // lower-cased text, and no word may stand in two classes, or the earlier class would win.
  static const std::vector<Class> classes = {
      {"success", {"success", "win", "won", "good", "correct"}},
      {"fail", {"fail", "loss", "lost", "miss", "wrong"}},
      {"skip", {"skip", "pass", "no-trade", "no_trade"}},
      {"mixed", {"mixed", "be", "partial", "breakeven"}},
  };
  for (const Class& c : classes)
    for (std::string_view w : c.words)
      if (t == w) return std::string(c.result);
  // An unknown outcome is kept in its own words, cut at 32, rather than refused.
  return std::string(text::take_chars(t, 32));
}

std::vector<std::string> normalize_tags(const std::optional<std::vector<std::string>>& tags) {
  return text::normalize_tags(tags, 24);
}

// Missing or blank input becomes "general". Otherwise each character outside ASCII letters,
// digits, '-' and '_' turns into one '-', without merging neighbours: "Swing  FX!" gives
// "swing--fx-". At most 40 characters are read, and as each yields one byte the result is at most
// 40 bytes long.
std::string normalize_domain(const std::optional<std::string>& domain) {
  std::string t = text::to_lower(text::trim(domain ? std::string_view(*domain) : "general"));
  if (t.empty()) return "general";
  std::string out;
  std::size_t pos = 0, count = 0;
  while (pos < t.size() && count < 40) {
    char32_t c = text::next_char(t, pos);
    out += is_ascii_alnum(c) || c == '-' || c == '_' ? static_cast<char>(c) : '-';
    ++count;
  }
  return out;
}

// Keeps only ASCII letters and digits, lower-cased: "5 Min." gives "5min". The limit of 12 counts
// the characters kept, not those passed over.
std::optional<std::string> normalize_expiration(const std::optional<std::string>& expiration) {
  if (!expiration) return std::nullopt;
  std::string t = text::to_lower(text::trim(*expiration));
  std::string out;
  for (char c : t) {
    if (out.size() == 12) break;
    // The bytes of a multi-byte character lie outside the ASCII ranges and are dropped one by one.
    if (is_ascii_alnum(static_cast<unsigned char>(c))) out += c;
  }
  // Input made only of separators, such as "--", counts as no expiration.
  if (out.empty()) return std::nullopt;
  return out;
}

std::string today_local() { return local_date(now()); }

}  // namespace quenza::journal

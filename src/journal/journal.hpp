#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "db/sqlite.hpp"
#include "util/json.hpp"

namespace quenza {

// The module's commands, for the dispatcher.
CommandList journal_commands();

}  // namespace quenza

namespace quenza::journal {

// One screenshot of an entry, placed in a capture slot.
struct JournalMediaSlot {
  std::string path;
  std::string role;
  std::string label;
  std::optional<std::string> title;
  std::optional<std::string> original_name;
  std::optional<std::string> captured_at;
};

// One practice capture of a project, as the journal's commands return it.
struct JournalEntry {
  std::string id;
  std::string project_id;
  std::string domain;
  std::string title;
  std::string notes;
  std::optional<std::string> outcome;
  std::vector<std::string> tags;
  std::vector<std::string> media_paths;
  std::vector<JournalMediaSlot> media_slots;
  std::optional<std::string> strategy_id;
  std::optional<std::string> expiration;
  std::optional<std::string> trade_way_id;
  std::string knowledge_path;
  std::string entry_date;
  std::string created_at;
  std::string updated_at;
};

// The records as JSON: every key in its fixed order, null for an absent value.
Json to_json(const JournalMediaSlot& slot);
Json to_json(const JournalEntry& entry);
Json to_json(const std::vector<JournalMediaSlot>& slots);
Json to_json(const std::vector<JournalEntry>& entries);

// A slot read from a checked record object (`record_object` of the
// argument reader).
JournalMediaSlot slot_from_record(const Json& object);

// The `_json` list columns: the whole text one JSON array whose elements all
// read, else nullopt (one bad element makes the whole list unreadable).
std::optional<std::vector<std::string>> read_text_list(std::string_view text);
std::optional<std::vector<JournalMediaSlot>> read_media_slots(std::string_view text);

// The compact column texts the writers store.
std::string text_list_json(const std::vector<std::string>& list);
std::string media_slots_json(const std::vector<JournalMediaSlot>& slots);

// A row of "SELECT * FROM journal_entries ...", columns looked up by name.
// Throws Error with the database layer's text when `id`, `project_id`,
// `domain`, `title` or `entry_date` cannot be read; every other column falls
// back silently.
JournalEntry row_to_entry(const sql::Statement& row);
// Steps the statement to its end; the first row that fails fails the list.
std::vector<JournalEntry> entries_from_rows(sql::Statement& statement);

// The normalisers; none fails.
std::optional<std::string> normalize_outcome(const std::optional<std::string>& outcome);
// The entry's tags: text::normalize_tags, at most 24.
std::vector<std::string> normalize_tags(const std::optional<std::vector<std::string>>& tags);
std::string normalize_domain(const std::optional<std::string>& domain);
std::optional<std::string> normalize_expiration(const std::optional<std::string>& expiration);

// Today's date in the local time zone, "%Y-%m-%d" (the test-fixable clock).
std::string today_local();

}  // namespace quenza::journal

// Journal rows seeded by direct inserts, for the journal and trading tests.
#pragma once
#include <optional>
#include <string>

#include "db/sqlite.hpp"

namespace quenza::testing {

// One journal row with defaults for what a test does not care about. Callers use designated
// initialisers, which must follow declaration order, so moving a field breaks them. The lists are
// raw JSON text, which lets a test store malformed ones.
struct SeedEntry {
  std::string id;
  std::string project_id = "p1";
  std::string domain = "general";
  std::string title = "T";
  std::string notes;
  std::optional<std::string> outcome;
  std::string tags_json = "[]";
  std::string media_paths_json = "[]";
  std::string media_slots_json = "[]";
  std::string knowledge_path;
  std::string entry_date = "2025-03-07";
  std::string created_at = "2025-03-07T08:00:00Z";
};

inline void seed_entry(sql::Connection& db, const SeedEntry& e) {
  auto st = db.prepare(
      "INSERT INTO journal_entries (id, project_id, domain, title, notes, outcome, tags_json, "
      "media_paths_json, knowledge_path, entry_date, created_at, updated_at, media_slots_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11, ?12)");
  // The order follows the placeholders, not the struct: media_slots_json comes last as ?12, and
  // created_at as ?11 also fills updated_at.
  st.bind_all(e.id, e.project_id, e.domain, e.title, e.notes, e.outcome, e.tags_json,
              e.media_paths_json, e.knowledge_path, e.entry_date, e.created_at, e.media_slots_json);
  st.run();
}

}  // namespace quenza::testing

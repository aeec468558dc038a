#include "journal/entries.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "db/pool.hpp"
#include "knowledge/hooks.hpp"
#include "knowledge/knowledge.hpp"
#include "retrieval/rag.hpp"
#include "shell/app.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace quenza::journal {

Task<void> refresh_project_knowledge(App& app, std::string project_id) {
  try {
    std::string id = project_id;
    co_await list_knowledge_files(app, std::move(id));
  } catch (const std::exception&) {
  }
  try {
    // The knowledge hook is retrieval's rebuild (tests record it there).
    auto reindex = app.hooks<KnowledgeHooks>().reindex_project.get();
    if (reindex) {
      std::string id = project_id;
      co_await reindex(app, std::move(id));
    } else {
      co_await reindex_project_rag(app, std::move(project_id));
    }
  } catch (const std::exception&) {
  }
}

Task<std::vector<JournalEntry>> list_journal_entries(App& app, std::string project_id,
                                                     std::optional<std::string> domain,
                                                     std::optional<std::int64_t> limit) {
  DbPool pool = co_await get_pool(app);
  std::int64_t rows = std::clamp<std::int64_t>(limit.value_or(50), 1, 200);
  std::optional<std::string> filter;
  if (domain && !text::is_blank(*domain)) filter = normalize_domain(std::string(text::trim(*domain)));
  auto query = [&](sql::Connection& db) {
    if (!filter) {
      auto st = db.prepare(
          "SELECT * FROM journal_entries WHERE project_id = ?1 "
          "ORDER BY entry_date DESC, created_at DESC LIMIT ?2");
      st.bind_all(project_id, rows);
      return entries_from_rows(st);
    }
    auto st = db.prepare(
        "SELECT * FROM journal_entries WHERE project_id = ?1 AND domain = ?2 "
        "ORDER BY entry_date DESC, created_at DESC LIMIT ?3");
    st.bind_all(project_id, *filter, rows);
    return entries_from_rows(st);
  };
  co_return co_await pool.with(std::move(query));
}

Task<JournalEntry> update_journal_outcome(App& app, std::string entry_id, std::string outcome) {
  DbPool pool = co_await get_pool(app);
  std::optional<std::string> normalized = normalize_outcome(outcome);
  if (!normalized) throw Error("Outcome is required");
  std::string stamp = rfc3339_seconds_z(now());
  auto rate = [&](sql::Connection& db) {
    db.prepare("UPDATE journal_entries SET outcome = ?1, updated_at = ?2 WHERE id = ?3")
        .bind_all(*normalized, stamp, entry_id)
        .run();
    auto st = db.prepare("SELECT * FROM journal_entries WHERE id = ?1");
    st.bind_all(entry_id);
    if (!st.step()) throw Error("Journal entry not found");
    return row_to_entry(st);
  };
  co_return co_await pool.with(std::move(rate));
}

Task<void> delete_journal_entry(App& app, std::string entry_id) {
  DbPool pool = co_await get_pool(app);
  struct Stored {
    std::string knowledge_path;
    std::string project_id;
    std::vector<JournalMediaSlot> slots;
  };
  // The row goes first: a failing DELETE then leaves the row with its files,
  // never a row whose files are already gone.
  auto remove_row = [&](sql::Connection& db) -> std::optional<Stored> {
    auto st = db.prepare(
        "SELECT knowledge_path, project_id, media_slots_json FROM journal_entries WHERE id = ?1");
    st.bind_all(entry_id);
    if (!st.step()) return std::nullopt;
    Stored s;
    s.knowledge_path = st.opt_text_named("knowledge_path").value_or("");
    s.project_id = st.opt_text_named("project_id").value_or("");
    s.slots = read_media_slots(st.opt_text_named("media_slots_json").value_or("[]"))
                  .value_or(std::vector<JournalMediaSlot>{});
    st.reset();
    db.prepare("DELETE FROM journal_entries WHERE id = ?1").bind_all(entry_id).run();
    return s;
  };
  std::optional<Stored> stored = co_await pool.with(std::move(remove_row));
  if (!stored) co_return;
  auto remove_files = [&stored] {
    // Files only: a slot path naming a folder is left alone.
    auto remove_file = [](const std::string& path) {
      std::error_code ec;
      if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
      std::filesystem::remove(path, ec);
    };
    for (const JournalMediaSlot& slot : stored->slots) remove_file(slot.path);
    if (!stored->knowledge_path.empty()) remove_file(stored->knowledge_path);
  };
  co_await run_blocking(std::move(remove_files));
  if (!stored->project_id.empty()) {
    std::string project_id = stored->project_id;
    co_await refresh_project_knowledge(app, std::move(project_id));
  }
}

CommandList journal_entry_commands() {
  return {
      {"delete_journal_entry", {arg::text("entryId")},
       [](App& app, const Args& args) -> Task<Json> {
         auto id = args.text("entryId");
         co_await delete_journal_entry(app, std::move(id));
         co_return nullptr;
       }},
      {"update_journal_outcome", {arg::text("entryId"), arg::text("outcome")},
       [](App& app, const Args& args) -> Task<Json> {
         auto id = args.text("entryId");
         auto outcome = args.text("outcome");
         JournalEntry e = co_await update_journal_outcome(app, std::move(id), std::move(outcome));
         co_return to_json(e);
       }},
      {"list_journal_entries", {arg::text("projectId"), arg::opt_text("domain"), arg::opt_int("limit")},
       [](App& app, const Args& args) -> Task<Json> {
         auto project = args.text("projectId");
         auto domain = args.opt_text("domain");
         auto limit = args.opt_int64("limit");
         auto list = co_await list_journal_entries(app, std::move(project), std::move(domain), limit);
         co_return to_json(list);
       }},
  };
}

}  // namespace quenza::journal

#include "journal/entries.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "journal/files.hpp"
#include "journal/practice_strategy.hpp"
#include "knowledge/knowledge.hpp"
#include "retrieval/rag.hpp"
#include "shell/app.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/test_seams.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "util/root_guard.hpp"
#include "workspace/projects.hpp"

namespace quenza::journal {

namespace fs = std::filesystem;

namespace {

// The members of a checked input record; null counts as not given.
std::optional<std::string> given_text(const Json& input, const char* key) {
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::vector<std::string>> given_texts(const Json& input, const char* key) {
  auto it = input.find(key);
  if (it == input.end() || !it->is_array()) return std::nullopt;
  return it->get<std::vector<std::string>>();
}

std::optional<std::vector<JournalMediaSlot>> given_slots(const Json& input) {
  auto it = input.find("mediaSlots");
  if (it == input.end() || !it->is_array()) return std::nullopt;
  std::vector<JournalMediaSlot> out;
  for (const Json& e : *it) out.push_back(slot_from_record(e));
  return out;
}

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& v, std::size_t max_chars = 0) {
  if (!v) return std::nullopt;
  std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(max_chars ? text::take_chars(t, max_chars) : t);
}

// An entry date names the entry's file and folders; a text longer than
// this is no date, and could not be part of a file name.
constexpr std::size_t kDateChars = 64;

// The given date when it is one to use (8 bytes or more), refused before
// anything is copied when it is too long.
std::optional<std::string> given_date(const Json& input) {
  std::optional<std::string> given = given_text(input, "entryDate");
  if (!given) return std::nullopt;
  std::string_view date = text::trim(*given);
  if (date.size() < 8) return std::nullopt;
  if (text::char_count(date) > kDateChars) throw Error("Invalid entry date");
  return std::string(date);
}

// Removes a media folder left empty, and the month and year folders above
// it while they are empty too (never the journal folder itself).
void remove_empty_folders(const fs::path& media, const fs::path& memory) {
  const fs::path journal = (memory / "journal").lexically_normal();
  std::error_code ec;
  for (fs::path folder = media.lexically_normal(); folder != journal && folder.has_relative_path();
       folder = folder.parent_path()) {
    if (!fs::remove(folder, ec)) break;  // not empty (or gone): the rest stays
  }
}

std::string lists_json(const std::vector<std::string>& list) {
  return best_effort("Writing a list as JSON", [&] { return text_list_json(list); }).value_or("[]");
}

std::string slots_json(const std::vector<JournalMediaSlot>& slots) {
  return best_effort("Writing the media slots as JSON", [&] { return media_slots_json(slots); }).value_or("[]");
}

std::vector<std::string> slot_paths(const std::vector<JournalMediaSlot>& slots) {
  std::vector<std::string> out;
  for (const JournalMediaSlot& s : slots) out.push_back(s.path);
  return out;
}

// Removes the files of an entry that no longer exists. Files only: a path
// naming a folder is left alone; failures are ignored.
void remove_files(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) continue;
    fs::remove(path, ec);
  }
}

// The name of a strategy of the project, or none (also on a failing query).
std::optional<std::string> strategy_name_of(sql::Connection& db, const std::string& id, const std::string& project) {
  auto read = [&]() -> std::optional<std::string> {
    auto st = db.prepare("SELECT name FROM practice_strategies WHERE id=?1 AND project_id=?2");
    st.bind_all(id, project);
    if (!st.step()) return std::nullopt;
    return st.get_text(0);
  };
  return best_effort("Reading the name of the entry's strategy", read).value_or(std::nullopt);
}

}  // namespace

Task<JournalEntry> create_journal_entry(App& app, Json input) {
  JournalEntry e;
  e.project_id = std::string(text::trim(given_text(input, "projectId").value_or("")));
  if (e.project_id.empty()) throw Error("projectId is required");
  e.title = std::string(text::trim(given_text(input, "title").value_or("")));
  if (e.title.empty()) throw Error("Title is required");
  e.domain = normalize_domain(given_text(input, "domain"));
  e.notes = given_text(input, "notes").value_or("");
  e.outcome = normalize_outcome(given_text(input, "outcome"));
  e.tags = normalize_tags(given_texts(input, "tags"));
  std::optional<std::string> chosen_date = given_date(input);
  const bool date_chosen = chosen_date.has_value();
  e.entry_date = date_chosen ? *chosen_date : today_local();
  e.strategy_id = trimmed_non_empty(given_text(input, "strategyId"));
  e.expiration = normalize_expiration(given_text(input, "expiration"));
  if (!e.expiration) e.expiration = "1m";
  e.trade_way_id = trimmed_non_empty(given_text(input, "tradeWayId"), 64);
  e.media_slots = normalize_media_slots_input(given_slots(input), given_texts(input, "mediaPaths"));
  e.id = uuid_v4();

  // A project that does not exist gets no memory folder.
  check_project_id(e.project_id);
  co_await check_project_known(app, e.project_id);
  std::string project = e.project_id;
  fs::path memory = co_await get_project_memory_dir(app, std::move(project));
  std::vector<std::string> made;
  auto persist = [&memory, &e, &made, date_chosen] {
    fs::path first = media_folder(memory, e.entry_date);
    made = enrich_and_persist_slots(e.media_slots, first, e.id);
    if (!date_chosen)
      if (std::optional<std::string> earliest = earliest_capture_date(e.media_slots)) e.entry_date = *earliest;
    fs::path second = media_folder(memory, e.entry_date);
    if (second.lexically_normal() == first.lexically_normal()) return;
    // The copies of the first pass move to the month of the capture date;
    // other entries' files in the first folder stay.
    std::vector<std::string> first_copies = std::move(made);
    made = enrich_and_persist_slots(e.media_slots, second, e.id);
    remove_files(first_copies);
    remove_empty_folders(first, memory);
  };
  co_await run_blocking(std::move(persist));
  e.media_paths = slot_paths(e.media_slots);

  // The entry is saved without its practice strategy.
  auto reading_active = get_active_practice_strategy(app, e.project_id);
  std::optional<PracticeStrategy> active =
      (co_await best_effort("Reading the active practice strategy", std::move(reading_active))).value_or(std::nullopt);
  std::optional<std::string> strategy_name;
  if (e.strategy_id) {
    DbPool pool = co_await get_pool(app);
    auto read = [&e](sql::Connection& db) { return strategy_name_of(db, *e.strategy_id, e.project_id); };
    strategy_name = co_await pool.with(std::move(read));
  } else if (active) {
    e.strategy_id = active->id;
    strategy_name = active->name;
  }

  std::vector<JournalMediaSlot> slots = e.media_slots;
  std::vector<CaptureSection> sections = co_await creation_capture_sections(app, std::move(slots));
  const std::string markdown = build_journal_markdown(e, strategy_name, sections);
  fs::path file;
  auto write = [&] {
    fs::path folder = journal_folder(memory, e.entry_date);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Error(fmt::format("Failed to create journal folder: {}", os_error_text(ec)));
    file = folder / journal_file_name(e.entry_date, e.title, e.id);
    if (auto written = write_file_atomic(file, markdown); !written)
      throw Error(fmt::format("Failed to write journal file: {}", written.error().what()));
  };
  co_await run_blocking(std::move(write));
  e.knowledge_path = text::to_valid_utf8(file.native());
  e.created_at = e.updated_at = rfc3339_seconds_z(now());

  DbPool pool = co_await get_pool(app);
  auto insert = [&e](sql::Connection& db) {
    return attempt([&] {
      db.prepare(
            "INSERT INTO journal_entries (id, project_id, domain, title, notes, outcome, tags_json, "
            "media_paths_json, media_slots_json, strategy_id, expiration, trade_way_id, knowledge_path, "
            "entry_date, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)")
          .bind_all(e.id, e.project_id, e.domain, e.title, e.notes, e.outcome, lists_json(e.tags),
                    lists_json(e.media_paths), slots_json(e.media_slots), e.strategy_id, e.expiration,
                    e.trade_way_id, e.knowledge_path, e.entry_date, e.created_at, e.updated_at)
          .run();
    });
  };
  Expected<void> inserted = co_await pool.with(std::move(insert));
  if (!inserted) {
    // A mirror without its row would reach the chat through the next
    // re-index as an entry that does not exist.
    // Nor do its copies belong to any entry.
    auto remove_mirror = [&file, &made] {
      std::error_code ec;
      fs::remove(file, ec);
      remove_files(made);
    };
    co_await run_blocking(std::move(remove_mirror));
    throw Error(std::string("Failed to save journal entry: ") + inserted.error().what());
  }
  std::string refresh_id = e.project_id;
  co_await refresh_project_knowledge(app, std::move(refresh_id));
  record_recent_imports(app, e.project_id, {e.knowledge_path});
  co_return e;
}

Task<JournalEntry> update_journal_entry(App& app, Json input) {
  std::string id(text::trim(given_text(input, "entryId").value_or("")));
  if (id.empty()) throw Error("entryId is required");
  DbPool pool = co_await get_pool(app);
  auto read = [&id](sql::Connection& db) {
    auto st = db.prepare("SELECT * FROM journal_entries WHERE id = ?1");
    st.bind_all(id);
    if (!st.step()) throw Error("Journal entry not found");
    return row_to_entry(st);
  };
  JournalEntry e = co_await pool.with(std::move(read));

  if (auto title = trimmed_non_empty(given_text(input, "title"))) e.title = *title;
  if (auto domain = given_text(input, "domain")) e.domain = normalize_domain(domain);
  if (auto notes = given_text(input, "notes")) e.notes = *notes;
  if (auto outcome = given_text(input, "outcome")) e.outcome = normalize_outcome(outcome);
  if (auto tags = given_texts(input, "tags")) e.tags = normalize_tags(tags);
  if (auto date = given_date(input)) e.entry_date = *date;
  if (auto strategy = given_text(input, "strategyId")) e.strategy_id = trimmed_non_empty(strategy);
  if (auto expiration = given_text(input, "expiration")) {
    e.expiration = normalize_expiration(expiration);
    if (!e.expiration) e.expiration = "1m";
  }
  if (auto way = given_text(input, "tradeWayId")) e.trade_way_id = trimmed_non_empty(way, 64);
  std::optional<std::vector<JournalMediaSlot>> slots_given = given_slots(input);
  std::optional<std::vector<std::string>> paths_given = given_texts(input, "mediaPaths");
  const bool rebuilt = slots_given || paths_given;
  // The copies this edit makes: names of their own, which no row names
  // until the update below is committed.
  std::vector<std::string> made;
  if (rebuilt) {
    e.media_slots = normalize_media_slots_input(slots_given, paths_given);
    std::string project = e.project_id;
    fs::path memory = co_await get_project_memory_dir(app, std::move(project));
    auto persist = [&memory, &e] {
      return enrich_and_persist_slots(e.media_slots, media_folder(memory, e.entry_date), e.id);
    };
    made = co_await run_blocking(std::move(persist));
    e.media_paths = slot_paths(e.media_slots);
  }

  std::optional<std::string> strategy_name;
  if (e.strategy_id) {
    auto name = [&e](sql::Connection& db) { return strategy_name_of(db, *e.strategy_id, e.project_id); };
    strategy_name = co_await pool.with(std::move(name));
  }
  std::vector<CaptureSection> sections;
  if (rebuilt) {
    std::vector<JournalMediaSlot> slots = e.media_slots;
    sections = co_await vision_sections_for_slots(app, std::move(slots));
  } else {
    auto carried = [&e] { return extract_capture_sections(fs::path(e.knowledge_path), e.media_slots); };
    sections = co_await run_blocking(std::move(carried));
  }
  const std::string markdown = e.knowledge_path.empty() ? std::string() : build_journal_markdown(e, strategy_name, sections);
  e.updated_at = rfc3339_seconds_z(now());
  // The entry may have been deleted while the screenshots went to vision.
  // The row is looked at again under the database's write lock, and the
  // file written only while it is held: a delete then comes wholly before
  // (nothing is written) or wholly after (it removes what was written).
  // The mirror is replaced after the update statement, so a failing update
  // leaves it as it was; should the commit fail after that, the earlier
  // mirror is put back.
  enum class Saved { Yes, Gone };
  bool mirror_replaced = false;
  std::optional<std::string> earlier_mirror;
  auto update = [&e, &markdown, &mirror_replaced, &earlier_mirror](sql::Connection& db) -> Saved {
    return db.transaction(
        [&] {
          auto st = db.prepare("SELECT 1 FROM journal_entries WHERE id = ?1");
          st.bind_all(e.id);
          if (!st.step()) return Saved::Gone;
          st.reset();
          Expected<void> updated = attempt([&] {
            db.prepare(
                  "UPDATE journal_entries SET title=?1, domain=?2, notes=?3, outcome=?4, tags_json=?5, "
                  "media_paths_json=?6, media_slots_json=?7, strategy_id=?8, expiration=?9, trade_way_id=?10, "
                  "entry_date=?11, updated_at=?12 WHERE id=?13")
                .bind_all(e.title, e.domain, e.notes, e.outcome, lists_json(e.tags), lists_json(e.media_paths),
                          slots_json(e.media_slots), e.strategy_id, e.expiration, e.trade_way_id, e.entry_date,
                          e.updated_at, e.id)
                .run();
          });
          if (!updated) throw Error(std::string("Failed to update journal entry: ") + updated.error().what());
          if (!e.knowledge_path.empty()) {
            const fs::path mirror(e.knowledge_path);
            Expected<std::string> earlier = read_file_in(mirror, real_root_of(mirror.parent_path()));
            // The row is still saved; the mirror follows on the next edit.
            if (Expected<void> written = write_file_atomic(mirror, markdown); !written) {
              log::get("quenza_lib::commands")
                  ->warn("Failed to rewrite journal file {}: {}", e.knowledge_path, written.error().what());
            } else {
              mirror_replaced = true;
              if (earlier) earlier_mirror = std::move(*earlier);
            }
          }
          return Saved::Yes;
        },
        true);
  };
  auto updating = pool.with(std::move(update));
  Expected<Saved> saved = co_await attempt(std::move(updating));
  if (!saved || *saved == Saved::Gone) {
    // The saved entry keeps its mirror and files; the copies this edit made
    // belong to no entry.
    auto restore = [&e, &made, &earlier_mirror, replaced = mirror_replaced] {
      if (replaced) {
        std::error_code ec;
        if (!earlier_mirror) fs::remove(fs::path(e.knowledge_path), ec);
        else if (Expected<void> back = write_file_atomic(fs::path(e.knowledge_path), *earlier_mirror); !back)
          log::get("quenza_lib::commands")
              ->warn("Failed to restore journal file {}: {}", e.knowledge_path, back.error().what());
      }
      remove_files(made);
    };
    co_await run_blocking(std::move(restore));
    if (!saved) throw saved.error();
    throw Error("Journal entry not found");
  }
  std::string refresh_id = e.project_id;
  co_await refresh_project_knowledge(app, std::move(refresh_id));
  co_return e;
}

Task<void> refresh_project_knowledge(App& app, std::string project_id) {
  // The listing only registers the file; the entry is saved either way.
  auto listing = list_knowledge_files(app, project_id);
  co_await best_effort("Registering the project's knowledge files", std::move(listing));
  // The entry is saved; the next rebuild picks it up.
#ifdef QUENZA_TEST_HOOKS
  auto fake = app.hooks<JournalTestSeams>().reindex_project.get();
  auto rebuilding = fake ? fake(app, std::move(project_id)) : reindex_project_rag(app, std::move(project_id));
#else
  auto rebuilding = reindex_project_rag(app, std::move(project_id));
#endif
  co_await best_effort("Rebuilding the project's index", std::move(rebuilding));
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
  // Read and removed under one write lock, so that an edit saving at the
  // same time comes wholly before (its files are the ones read here) or
  // finds the entry gone.
  auto remove_row = [&](sql::Connection& db) -> std::optional<Stored> {
    return db.transaction(
        [&]() -> std::optional<Stored> {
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
        },
        true);
  };
  std::optional<Stored> stored = co_await pool.with(std::move(remove_row));
  if (!stored) co_return;
  auto remove_entry_files = [&stored] {
    std::vector<std::string> files = slot_paths(stored->slots);
    if (!stored->knowledge_path.empty()) files.push_back(stored->knowledge_path);
    remove_files(files);
  };
  co_await run_blocking(std::move(remove_entry_files));
  if (!stored->project_id.empty()) {
    std::string project_id = stored->project_id;
    co_await refresh_project_knowledge(app, std::move(project_id));
  }
}

CommandList journal_entry_commands() {
  return {
      {"create_journal_entry", {arg::record("input", "CreateJournalInput")},
       [](App& app, const Args& args) -> Task<Json> {
         Json input = args.record("input");
         JournalEntry e = co_await create_journal_entry(app, std::move(input));
         co_return to_json(e);
       }},
      {"update_journal_entry", {arg::record("input", "UpdateJournalInput")},
       [](App& app, const Args& args) -> Task<Json> {
         Json input = args.record("input");
         JournalEntry e = co_await update_journal_entry(app, std::move(input));
         co_return to_json(e);
       }},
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
         co_await check_given_project(app, project);
         auto domain = args.opt_text("domain");
         auto limit = args.opt_int64("limit");
         auto list = co_await list_journal_entries(app, std::move(project), std::move(domain), limit);
         co_return to_json(list);
       }},
  };
}

}  // namespace quenza::journal

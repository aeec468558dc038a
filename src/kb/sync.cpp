// The organisation-wide actions: sync, the company-knowledge project, disconnect.
#include <system_error>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "kb/kb.hpp"
#include "retrieval/qa_cache.hpp"
#include "retrieval/rag.hpp"
#include "shell/app.hpp"
#include "shell/path_env.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

auto sync_log() { return log::get("quenza_lib::commands::kb"); }

// The LIKE compares raw text, so the metadata must hold "isCompanyKb":true without a space after
// the colon, as ensure_company_kb_project writes it. The names also match projects that lack the
// marker.
constexpr std::string_view kLookupSql =
    "SELECT id FROM projects WHERE org_id = ?1 AND (metadata LIKE '%\"isCompanyKb\":true%' "
    "OR name IN ('Company Knowledge', 'My Knowledge', 'School Knowledge')) LIMIT 1";

// Compared in lower case, so "IT" and "it" are the same segment. The answer decides whether a
// project is indexed from the company clone or from its own memory folder.
bool is_it_segment(std::string_view segment) { return text::ascii_lower(segment) == "it"; }

// Counts the chunks that came from the company clone; a project's chunks from other sources are
// not included.
Task<std::int64_t> count_company_kb_chunks(App& app, std::string project_id) {
  DbPool pool = co_await get_pool(app);
  // The closure owns its copy of the id, because it is handed to the pool and must not depend on
  // this function's parameter.
  auto count = [project_id = std::move(project_id)](sql::Connection& db) -> std::int64_t {
    auto st = db.prepare(
        "SELECT COUNT(*) FROM rag_chunks WHERE project_id = ?1 AND source = 'company_kb'");
    st.bind(1, project_id);
    return st.step() ? st.get_int(0).value_or(0) : 0;
  };
  co_return co_await pool.with(std::move(count));
}

// No value means the organisation has no matching project. Nothing is created here.
Task<std::optional<std::string>> lookup_company_project(App& app, std::string org_id) {
  DbPool pool = co_await get_pool(app);
  auto query = [org_id = std::move(org_id)](sql::Connection& db) -> std::optional<std::string> {
    auto st = db.prepare(kLookupSql);
    st.bind(1, org_id);
    if (!st.step()) return std::nullopt;
    return st.get_text(0);
  };
  co_return co_await pool.with(std::move(query));
}

// Brings a project that already exists in line with its organisation: first the name, then the
// index that suits the segment. The steps are best-effort, so the id comes back even when renaming
// or indexing fails.
Task<std::optional<std::string>> existing_company_project(App& app, const ActiveOrg& org,
                                                          std::string id, std::string label) {
  DbPool pool = co_await get_pool(app);
  // `id` and `label` are copied, not moved, since `id` is needed again below. The condition name
  // <> ?2 avoids a write when the name is right already.
  auto rename = [id, label](sql::Connection& db) {
    auto st = db.prepare("UPDATE projects SET name = ?2 WHERE id = ?1 AND name <> ?2");
    st.bind_all(id, label);
    st.run();
  };
  // The sync stands; the folder name is written again on the next one.
  auto renaming = pool.with(std::move(rename));
  co_await best_effort(sync_log(), "Renaming the company project", std::move(renaming));
  if (is_it_segment(org.segment)) {
    auto counting = count_company_kb_chunks(app, id);
    // A failed count reads as 0 and leads to a reindex, which costs time but does not leave the
    // project without chunks unnoticed.
    std::int64_t chunks =
        (co_await best_effort(sync_log(), "Counting the company project's chunks", std::move(counting))).value_or(0);
    // Existing chunks are left as they are here. During a sync, ensure_project_kb_indexes rebuilds
    // them when files were indexed.
    if (chunks == 0) {
      auto indexing = reindex_project_rag(app, id);
      co_await best_effort(sync_log(), "Indexing the company project", std::move(indexing));
    }
    co_return id;
  }
  // An upload-first workspace keeps its knowledge in its memory folder.
  auto clear = [id](sql::Connection& db) -> std::int64_t {
    auto st = db.prepare("DELETE FROM rag_chunks WHERE project_id = ?1 AND source = 'company_kb'");
    st.bind(1, id);
    return st.run();
  };
  auto clearing = pool.with(std::move(clear));
  std::int64_t cleared =
      (co_await best_effort(sync_log(), "Clearing company chunks from a workspace", std::move(clearing))).value_or(0);
  // Cached answers may have drawn on the chunks just removed, so they are forgotten too. With
  // nothing removed the cache stays.
  if (cleared > 0) {
    sync_log()->info("Cleared {} leaked company_kb chunk(s) from upload-first workspace {}", cleared, id);
    auto invalidating = invalidate_qa_cache_for_project(app, id);
    co_await best_effort(sync_log(), "Forgetting the workspace's cached answers", std::move(invalidating));
  }
  auto indexing = index_project_memory_rag(app, id);
  co_await best_effort(sync_log(), "Indexing the workspace's memory", std::move(indexing));
  co_return id;
}

}  // namespace

// Looks the project up without creating it; ensure_company_kb_project is the one that creates.
Task<std::optional<std::string>> company_kb_project_id(App& app) {
  auto org = active_org(app);
  if (!org) co_return std::nullopt;
  co_return co_await lookup_company_project(app, org->org_id);
}

// Finds the organisation's project or creates it, once per organisation. There is no value without
// an active organisation, when the marker says a project was created before, or when an "it"
// organisation has neither a repository URL nor markdown files.
Task<std::optional<std::string>> ensure_company_kb_project(App& app) {
  auto org = active_org(app);
  if (!org) co_return std::nullopt;
  std::string label = shared_kb_display_name(org->segment);
  auto found = co_await lookup_company_project(app, org->org_id);
  if (found) co_return co_await existing_company_project(app, *org, *found, label);

  std::string marker = "company_kb_project_created:" + org->org_id;
  auto created = co_await load_kb_state(app, marker);
  // The lookup above found nothing although one was created earlier, so it was deleted or no
  // longer matches. It is not created a second time.
  if (created && *created == "true") co_return std::nullopt;
  std::string url_key = setting_key::knowledge_repo_url;
  bool has_url = (co_await load_setting(app, std::move(url_key))).has_value();
  fs::path clone = get_kb_repo_dir(app);
  auto count = [clone] { return count_md_files(clone); };
  std::uint64_t md = co_await run_blocking(std::move(count));
  bool it = is_it_segment(org->segment);
  if (it) {
    // An "it" project is fed from the clone, so it needs a URL or at least one markdown file.
    // Other segments skip this test and get their project straight away.
    if (!has_url && md == 0) co_return std::nullopt;
    if (md > 0) {
      auto indexing = index_kb_repo(app, clone);
      co_await best_effort(sync_log(), "Indexing the clone for the company project", std::move(indexing));
    }
  }
  std::string id = uuid_v4();
  // The isCompanyKb text has to stay exactly as kLookupSql searches for it, or the new project
  // could be found by its name alone.
  std::string metadata = it ? R"({"isCompanyKb":true,"kbFolderPath":"."})"
                            : R"({"isCompanyKb":true,"kbFolderPath":""})";
  DbPool pool = co_await get_pool(app);
  auto insert = [id, label, metadata, org_id = org->org_id](sql::Connection& db) {
    auto st = db.prepare(
        "INSERT INTO projects (id, name, type, status, created_at, metadata, org_id) "
        "VALUES (?1, ?2, 'kb', 'ready', ?3, ?4, ?5)");
    st.bind_all(id, label, rfc3339_now(), metadata, org_id);
    st.run();
  };
  // Not best-effort: a failed insert throws before the markers are written, so the next call tries
  // again. With the markers saved first, one failure would block the project for good.
  co_await pool.with(std::move(insert));
  std::string yes = "true";
  {
    // Losing this marker does little harm while the project exists, because the lookup finds the
    // row itself. It matters once the project is gone.
    auto marking = save_kb_state(app, marker, yes);
    co_await best_effort(sync_log(), "Marking the company project created", std::move(marking));
  }
  // A second marker without the organisation's id is saved beside the one above; the check in this
  // function reads only the one with the id.
  std::string plain_marker = "company_kb_project_created";
  {
    auto marking = save_kb_state(app, std::move(plain_marker), yes);
    co_await best_effort(sync_log(), "Marking a company project created", std::move(marking));
  }
  // The same split as in existing_company_project: "it" is indexed from its knowledge folder,
  // other segments from their memory folder.
  if (it) {
    auto indexing = reindex_project_rag(app, id);
    co_await best_effort(sync_log(), "Indexing the new company project", std::move(indexing));
  } else {
    auto indexing = index_project_memory_rag(app, id);
    co_await best_effort(sync_log(), "Indexing the new workspace's memory", std::move(indexing));
  }
  sync_log()->info("Created default {} project ({}) for org {}", label, id, org->org_id);
  co_return id;
}

// Does nothing when there is no company project. A failed reindex is logged as a warning and does
// not reach the caller.
Task<void> refresh_company_kb_rag(App& app) {
  auto id = co_await company_kb_project_id(app);
  if (!id) co_return;
  auto refreshing = reindex_project_rag(app, *id);
  std::optional<Json> status =
      co_await best_effort(sync_log(), "Company KB RAG refresh failed", std::move(refreshing), spdlog::level::warn);
  if (status) sync_log()->info("Company KB RAG refreshed: {}", status->value("message", std::string()));
  // Runs whether or not the reindex succeeded, so answers from before the refresh are not served
  // from the cache afterwards.
  auto invalidating = invalidate_qa_cache_for_project(app, *id);
  co_await best_effort(sync_log(), "Forgetting the company project's cached answers", std::move(invalidating));
}

// Returns the number of company chunks over the organisation's projects. Without `force`, a
// project that has chunks is just counted: with counts of 12 and 0, the first adds 12 and the
// second is reindexed and adds what its status reports.
Task<std::int64_t> ensure_project_kb_indexes(App& app, bool force) {
  DbPool pool = co_await get_pool(app);
  auto org = active_org(app);
  std::vector<std::string> ids;
  // Without an active organisation the list stays empty: the orphaned chunks are still removed,
  // and the result is 0.
  if (org) {
    auto query = [org_id = org->org_id](sql::Connection& db) {
      std::vector<std::string> out;
      auto st = db.prepare("SELECT id FROM projects WHERE org_id = ?1");
      st.bind(1, org_id);
      while (st.step())
        if (auto id = st.get_text(0); id && !id->empty()) out.push_back(std::move(*id));
      return out;
    };
    ids = co_await pool.with(std::move(query));
  }
  auto orphans = [](sql::Connection& db) {
    db.exec("DELETE FROM rag_chunks WHERE project_id IS NULL AND source = 'company_kb'");
  };
  // Orphaned chunks are removed again on the next sync.
  auto removing = pool.with(std::move(orphans));
  co_await best_effort(sync_log(), "Removing orphaned company chunks", std::move(removing));
  std::int64_t total = 0;
  for (const std::string& id : ids) {
    co_await ensure_project_kb_folder(app, id);
    auto counting = count_company_kb_chunks(app, id);
    std::optional<std::int64_t> chunks =
        co_await best_effort(sync_log(), "Counting a project's company chunks", std::move(counting));
    // A count that failed is no proof of an index, so that project is reindexed as well.
    if (chunks && *chunks > 0 && !force) {
      total += *chunks;
      continue;
    }
    // Not best-effort: a throw here ends the loop for the remaining projects. sync_and_index
    // catches it and reports 0 chunks.
    Json status = co_await reindex_project_rag(app, id);
    total += status.value("companyKbChunks", std::int64_t{0});
  }
  co_return total;
}

namespace {

// The sync's steps on the locked clone, ending with the "last_message" that
// says what it did. Throws the first step's failure that stops it.
Task<void> sync_and_index(App& app, const fs::path& clone, const std::string& url, const std::string& branch) {
  // Everything after this reads the clone's files, so the refresh comes first. Its result also
  // tells whether the clone was updated in place and what to add to the final message.
  KbRefresh refresh = co_await refresh_kb_clone(app, url, branch, clone);
  // A clone git cannot work in (a lock a running git holds, a broken git
  // folder) is no completed sync.
  auto checking = [clone] {
    std::error_code ec;
    return fs::symlink_status(clone / ".git" / "index.lock", ec).type() == fs::file_type::not_found;
  };
  if (!co_await run_blocking(std::move(checking)))
    throw Error("The knowledge repository copy is locked by another git; close it and sync again.");
  // If the refresh did not work in place, the index is emptied first, so no entries from the
  // former copy remain beside the new ones.
  if (!refresh.in_place) co_await clear_kb_index(app, clone);
  emit_kb_progress(app, "index", "Indexing markdown files...");
  // Up to this point a failure stops the sync. Linking the project and building the indexes are
  // best-effort and leave the sync completed.
  std::int64_t indexed = co_await index_kb_repo(app, clone);
  // Comes before ensure_project_kb_indexes, which lists the organisation's projects: a project
  // created here is then covered by the same sync.
  auto ensuring = ensure_company_kb_project(app);
  co_await best_effort(sync_log(), "Linking the company project", std::move(ensuring));
  emit_kb_progress(app, "rag", "Linking projects and building RAG indexes...");
  // Any indexed file forces a rebuild of all the organisation's projects: 3 files give true, 0
  // files leave projects with existing chunks untouched.
  auto building = ensure_project_kb_indexes(app, indexed > 0);
  std::int64_t chunks =
      (co_await best_effort(sync_log(), "Building the projects' company indexes", std::move(building))).value_or(0);
  // Saved after the steps that can stop the sync, so a sync they stop keeps the time of the last
  // good one.
  std::string synced_key = "last_synced_at", now = rfc3339_now();
  co_await save_kb_state(app, synced_key, now);
  std::string done = fmt::format("Sync complete. {} file(s) indexed, {} RAG chunk(s).", indexed, chunks);
  if (std::string kept = refresh_text(refresh, branch); !kept.empty()) done += " " + kept;
  std::string message = "last_message";
  co_await save_kb_state(app, message, done);
}

}  // namespace

Task<KbSyncStatus> sync_knowledge_repo(App& app) {
  co_await repair_search_path();
  std::string url_key = setting_key::knowledge_repo_url;
  auto url = co_await load_setting(app, std::move(url_key));
  // Thrown before any state is written, so a missing URL does not leave a sync marked as running.
  if (!url) throw Error("Knowledge repository URL is not configured. Add it in Settings.");
  std::string branch = co_await load_kb_branch(app);
  fs::path clone = get_kb_repo_dir(app);
  // Held until this function returns, including the state writes. clear_knowledge_repo takes the
  // same lock, so a disconnect cannot remove the folder under a running sync.
  auto guard = co_await lock_kb_clone(app, clone);
  std::string syncing = "syncing", message = "last_message";
  std::string yes = "true", no = "false", started = "Sync started...";
  co_await save_kb_state(app, syncing, yes);
  co_await save_kb_state(app, message, started);

  auto syncing_clone = sync_and_index(app, clone, *url, branch);
  // attempt turns an exception into a value, so "syncing" is set back to "false" on both outcomes.
  // A catch block could not do it, since co_await is not allowed inside one.
  Expected<void> synced = co_await attempt(std::move(syncing_clone));
  co_await save_kb_state(app, syncing, no);
  if (!synced) {
    std::string failure = synced.error().what();
    std::string failed = fmt::format("Sync failed: {}", failure);
    co_await save_kb_state(app, message, failed);
    // Sent after the state is saved, so a listener that reads the status now finds the failure
    // message.
    emit_kb_sync_done(app);
    // The caller gets the bare failure text; the "Sync failed:" prefix is only in the saved
    // message.
    throw Error(failure);
  }
  emit_kb_sync_done(app);
  co_return co_await get_kb_sync_status(app);
}

Task<KbSyncStatus> clear_knowledge_repo(App& app) {
  DbPool pool = co_await get_pool(app);
  fs::path clone = get_kb_repo_dir(app);
  // The same lock the sync takes, so checking and removing the folder cannot overlap with a
  // refresh of it.
  auto guard = co_await lock_kb_clone(app, clone);
  // Before anything is forgotten: without an organisation the folder is the
  // parent of every organisation's clone.
  auto check = [clone] {
    // A folder that does not exist needs no check. A throw from here leaves settings, folder and
    // index as they were.
    if (path_exists(clone)) check_replaceable_clone(clone);
    return 0;
  };
  co_await run_blocking(std::move(check));
  auto forget = [](sql::Connection& db) {
    db.exec("DELETE FROM settings WHERE key IN ('knowledge_repo_url', 'knowledge_repo_branch')");
  };
  // The repository is disconnected; a stale setting is cleared on the next attempt.
  auto forgetting = pool.with(std::move(forget));
  co_await best_effort(sync_log(), "Forgetting the repository settings", std::move(forgetting));
  auto remove = [clone] {
    std::error_code ec;
    if (path_exists(clone)) fs::remove_all(clone, ec);
    return 0;
  };
  co_await run_blocking(std::move(remove));
  // Not best-effort, unlike the steps around it: if it throws, the disconnection message below is
  // not recorded.
  co_await clear_kb_index(app, clone);
  std::string synced_key = "last_synced_at", empty;
  {
    auto saving = save_kb_state(app, synced_key, empty);
    co_await best_effort(sync_log(), "Forgetting the sync time", std::move(saving));
  }
  std::string message_key = "last_message", text = "Knowledge repository disconnected.";
  {
    auto saving = save_kb_state(app, message_key, text);
    co_await best_effort(sync_log(), "Recording the disconnection", std::move(saving));
  }
  // Also ends a "true" left over from a sync that never got to reset it, for instance when the app
  // stopped midway.
  std::string syncing_key = "syncing", no = "false";
  {
    auto saving = save_kb_state(app, syncing_key, no);
    co_await best_effort(sync_log(), "Recording the sync as ended", std::move(saving));
  }
  co_return co_await get_kb_sync_status(app);
}

}  // namespace quenza

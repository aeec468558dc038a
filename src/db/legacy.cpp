// The one-time import of the older bundle's data directory.
#include "db/legacy.hpp"

#include <set>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLegacyBundle = "com.quorvane.quenza";
constexpr const char* kMarker = ".legacy_bundle_migrated";

// Settings whose empty values are filled from the old database, in order.
constexpr const char* kFilledKeys[] = {
    "openai_api_key",      "anthropic_api_key",    "google_api_key",
    "tavily_api_key",      "claude_cli_path",      "voice_engine",
    "voice_gender",        "theme",                "agent_mode",
    "planning_mode",       "read_mode",            "agentic_mode",
    "team_member_mode",    "knowledge_repo_url",   "knowledge_repo_branch",
    "default_memory_path", "confluence_base_url",  "confluence_token",
    "custom_models",
};

// Write failures are ignored: the marker only saves work at the next start.
void write_marker(const fs::path& dir, const char* content) { (void)write_file_atomic(dir / kMarker, content); }

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Each statement's failure is ignored and the next one still runs: an
// unreadable or foreign old file simply contributes nothing.
void merge_settings(const fs::path& old_db, const fs::path& new_db) {
  auto open_new = [&] {
    sql::OpenOptions options;
    options.create = true;
    options.foreign_keys = false;
    return sql::Connection::open(new_db, options);
  };
  // No new database to merge into: nothing to do.
  std::optional<sql::Connection> c = best_effort("Opening the database to merge the old settings into", open_new);
  if (!c) return;
  // A table or column the old file lacks: that step adds nothing.
  // The path is bound, not quoted into the SQL text.
  best_effort("Attaching the old database",
              [&] { c->prepare("ATTACH DATABASE ?1 AS legacy").bind(1, old_db.string()).run(); });
  best_effort("Copying the old settings", [&] {
    c->exec("INSERT OR IGNORE INTO settings(key, value) SELECT key, value FROM legacy.settings");
  });
  for (const char* key : kFilledKeys) {
    best_effort("Filling an empty setting from the old database", [&] {
      c->prepare(
           "UPDATE settings SET value = (SELECT value FROM legacy.settings WHERE key = ?1) "
           "WHERE key = ?1 AND (value IS NULL OR value = '')")
          .bind(1, key)
          .run();
    });
  }
  best_effort("Detaching the old database", [&] { c->exec("DETACH DATABASE legacy"); });
}

Expected<void> copy_tree(const fs::path& source, const fs::path& target, std::set<fs::path>& active) {
  std::error_code ec;
  // Links to folders are followed, so a link to an ancestor would recurse
  // without end: a folder already being copied on this path is skipped.
  fs::path canonical = fs::canonical(source, ec);
  if (ec) return Error(os_error_text(ec));
  if (active.contains(canonical)) return {};
  fs::create_directories(target, ec);
  if (ec) return Error(os_error_text(ec));
  active.insert(canonical);
  fs::directory_iterator it(source, ec);
  if (ec) {
    active.erase(canonical);
    return Error(os_error_text(ec));
  }
  Expected<void> copied;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    fs::path destination = target / entry.path().filename();
    std::error_code kind_ec;
    if (fs::is_directory(entry.path(), kind_ec)) {
      copied = copy_tree(entry.path(), destination, active);
    } else if (!fs::exists(fs::symlink_status(destination, kind_ec))) {
      std::error_code copy_ec;
      fs::copy_file(entry.path(), destination, copy_ec);
      if (copy_ec) copied = Error(os_error_text(copy_ec));
    }
    if (!copied) break;
  }
  if (copied && ec) copied = Error(os_error_text(ec));
  active.erase(canonical);
  return copied;
}

}  // namespace

Expected<void> copy_dir_skip_existing(const fs::path& source, const fs::path& target) {
  std::set<fs::path> active;
  return copy_tree(source, target, active);
}

Expected<void> migrate_legacy_data_in(const fs::path& data_dir) {
  Expected<fs::path> db_dir = attempt([&] { return db_path_in(data_dir).parent_path(); });
  if (!db_dir) return db_dir.error();
  const fs::path& dir = *db_dir;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir / kMarker, ec))) return {};

  fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) {
    write_marker(dir, "no-parent");
    return {};
  }
  fs::path legacy = parent / kLegacyBundle;
  if (!is_dir(legacy) || legacy == dir) {
    write_marker(dir, "no-legacy");
    return {};
  }

  for (const char* sub : {"projects", "knowledge-repo"}) {
    if (!is_dir(legacy / sub)) continue;
    if (auto copied = copy_dir_skip_existing(legacy / sub, dir / sub); !copied) return copied;
  }

  fs::path old_db = legacy / "quenza.db";
  fs::path new_db = dir / "quenza.db";
  if (is_file(old_db) && is_file(new_db)) {
    merge_settings(old_db, new_db);
  } else if (is_file(old_db) && !fs::exists(fs::symlink_status(new_db, ec))) {
    fs::copy_file(old_db, new_db, ec);  // a failed copy is not reported
    // Rows the old program committed to its write-ahead log but never wrote
    // back into the file (it was stopped hard) come along with it; SQLite
    // replays the log at the first open.
    fs::path old_log = legacy / "quenza.db-wal";
    if (!ec && is_file(old_log)) fs::copy_file(old_log, dir / "quenza.db-wal", ec);
  }

  write_marker(dir, "ok");
  log::get("quenza_lib::commands")
      ->info("Migrated legacy app data from {} → {}", kLegacyBundle, dir.string());
  return {};
}

}  // namespace quenza

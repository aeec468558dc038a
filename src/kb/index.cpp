// The index of the clone's Markdown files and the small sync-state table.
#include <functional>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "db/batch.hpp"
#include "db/pool.hpp"
#include "db/with_pool.hpp"
#include "kb/kb.hpp"
#include "knowledge/internal.hpp"
#include "knowledge/knowledge.hpp"
#include "shell/app.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/path.hpp"
#include "util/root_guard.hpp"
#include "util/file.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

// Rows of the file index written per transaction: the write lock is held
// for a few hundred files at most.
constexpr std::size_t kRowsPerBatch = 500;

std::string clone_prefix(const App& app) { return kb_clone_key(get_kb_repo_dir(app)); }

std::string escape_like(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Json row_to_kb_file(const sql::Statement& st) {
  Json j = Json::object();
  j["id"] = st.get_text(0).value_or("");
  j["relativePath"] = st.get_text(1).value_or("");
  j["filepath"] = st.get_text(2).value_or("");
  auto category = st.get_text(3);
  j["category"] = json_or_null(category);
  auto words = st.type(4) == 1 ? st.get_int(4) : std::nullopt;  // SQLITE_INTEGER
  j["wordCount"] = json_or_null(words);
  j["updatedAt"] = st.get_text(5).value_or("");
  return j;
}

// The active clone's rows, newest first, the prefix filter (if any) applied:
// without an organisation the clone holds the organisations' clones, whose
// files it does not list.
Json own_rows(sql::Connection& db, const fs::path& clone, const std::string& key,
              const std::optional<std::string>& prefix) {
  std::string sql =
      "SELECT id, relative_path, filepath, category, word_count, updated_at FROM kb_files WHERE clone_dir = ?1";
  if (prefix) sql += " AND (relative_path = ?2 OR relative_path LIKE ?3 ESCAPE '\\')";
  sql += " ORDER BY updated_at DESC, relative_path ASC";
  auto st = db.prepare(sql);
  st.bind(1, key);
  if (prefix) {
    st.bind(2, *prefix);
    st.bind(3, escape_like(*prefix) + "/%");
  }
  NestedRepoFilter nested(clone);
  Json out = Json::array();
  while (st.step())
    if (!nested.file_nested(st.get_text(1).value_or(""))) out.push_back(row_to_kb_file(st));
  return out;
}

std::int64_t count_own_rows(sql::Connection& db, const std::string& key) {
  auto st = db.prepare("SELECT COUNT(*) FROM kb_files WHERE clone_dir = ?1");
  st.bind(1, key);
  return st.step() ? st.get_int(0).value_or(0) : 0;
}

// A clone whose folder is gone while rows of it remain: its files are not
// there to read.
bool clone_missing(const fs::path& clone) {
  std::error_code ec;
  return fs::symlink_status(clone, ec).type() == fs::file_type::not_found;
}

// The clone comes from a remote and may hold links planted by whoever
// pushed to it: its files are read through the rooted open, so that a link
// swapped in after the walk or the check cannot lead out of it.
std::string utf8_text_or_empty(const fs::path& file, const fs::path& real_root) {
  auto bytes = read_file_in(file, real_root);
  if (!bytes || !text::is_valid_utf8(*bytes)) return {};
  return std::move(*bytes);
}

std::string read_utf8_or_throw(const fs::path& file, const fs::path& real_root) {
  auto bytes = read_file_in(file, real_root);
  if (!bytes) throw bytes.error();
  if (!text::is_valid_utf8(*bytes)) throw Error("stream did not contain valid UTF-8");
  return std::move(*bytes);
}

}  // namespace

Task<std::optional<std::string>> load_kb_state(App& app, std::string key) {
  auto read = [key = std::move(key)](sql::Connection& db) -> std::optional<std::string> {
    auto st = db.prepare("SELECT value FROM kb_sync_state WHERE key = ?1");
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    return st.get_text(0);
  };
  // An unreadable state reads as none.
  auto reading = with_pool(app, std::move(read));
  co_return (co_await best_effort("Reading the sync state", std::move(reading))).value_or(std::nullopt);
}

Task<void> save_kb_state(App& app, std::string key, std::string value) {
  DbPool pool = co_await get_pool(app);
  auto write = [key = std::move(key), value = std::move(value)](sql::Connection& db) {
    auto st = db.prepare(
        "INSERT INTO kb_sync_state (key, value) VALUES (?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    st.bind_all(key, value);
    st.run();
  };
  co_await pool.with(std::move(write));
}

std::string kb_clone_key(const fs::path& clone) { return path_text(clone / ""); }

Task<void> clear_kb_index(App& app, fs::path clone) {
  DbPool pool = co_await get_pool(app);
  auto clear = [key = kb_clone_key(clone)](sql::Connection& db) {
    auto st = db.prepare("DELETE FROM kb_files WHERE clone_dir = ?1");
    st.bind(1, key);
    st.run();
  };
  co_await pool.with(std::move(clear));
}

Task<std::int64_t> index_kb_repo(App& app, fs::path clone) {
  DbPool pool = co_await get_pool(app);
  std::string now = rfc3339_now();
  if (!path_exists(clone)) co_return 0;
  auto run = [clone = std::move(clone), now = std::move(now)](sql::Connection& db) -> std::int64_t {
    std::int64_t changed = 0;
    // Each organisation's clone has rows of its own: the same path with the
    // same text in two clones is two rows.
    const std::string key = kb_clone_key(clone);
    const fs::path real_root = real_root_of(clone);
    auto lookup = db.prepare("SELECT content_hash FROM kb_files WHERE clone_dir = ?1 AND relative_path = ?2");
    auto upsert = db.prepare(
        "INSERT INTO kb_files (id, clone_dir, relative_path, filepath, category, word_count, content_hash, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(clone_dir, relative_path) DO UPDATE SET "
        "filepath = excluded.filepath, category = excluded.category, word_count = "
        "excluded.word_count, content_hash = excluded.content_hash, updated_at = excluded.updated_at");
    // The rows are written in batches, each one transaction: one commit for
    // many files, while a file whose row cannot be written still fails the
    // run with the rows before it kept.
    std::optional<sql::BatchWriter> batch;
    std::size_t in_batch = 0;
    auto end_batch = [&] {
      if (!batch) return;
      Expected<void> done = batch->finish();
      batch.reset();
      in_batch = 0;
      done.value();
    };
    auto in_a_batch = [&](std::function<void()> unit) {
      if (!batch) batch.emplace(db);
      Expected<void> one = batch->run(std::move(unit));
      if (++in_batch == kRowsPerBatch) end_batch();
      return one;
    };
    for (const KbMarkdownFile& file : markdown_files_below(clone)) {
      std::string relative = path_text(file.relative);
      for (char& c : relative)
        if (c == '\\') c = '/';
      std::string content = utf8_text_or_empty(file.path, real_root);
      std::string hash = content_hash(content);
      lookup.reset();
      lookup.bind_all(key, relative);
      bool same = lookup.step() && lookup.get_text(0) == hash;
      lookup.reset();
      if (same) continue;
      auto write_row = [&, relative, hash, words = count_words(content), path = path_text(file.path)] {
        upsert.reset();
        upsert.bind_all(uuid_v4(), key, relative, path, category_from_path(relative), words, hash, now);
        upsert.run();
      };
      if (Expected<void> written = in_a_batch(std::move(write_row)); !written) {
        end_batch();
        throw written.error();
      }
      ++changed;
    }
    end_batch();
    auto list_stored = [&db, &key] {
      std::vector<std::string> stored;
      auto all = db.prepare("SELECT relative_path FROM kb_files WHERE clone_dir = ?1");
      all.bind(1, key);
      while (all.step())
        if (auto p = all.get_text(0)) stored.push_back(std::move(*p));
      return stored;
    };
    // Without the stored list no stale row is dropped this time.
    std::optional<std::vector<std::string>> stored = best_effort("Listing the indexed files", list_stored);
    if (!stored) return changed;
    // A file inside a nested repository (an organisation's clone inside the
    // folder without one) is not this clone's, although it exists.
    NestedRepoFilter nested(clone);
    std::set<std::string> dropped;
    for (const std::string& relative : *stored) {
      std::error_code ec;
      if (fs::symlink_status(clone / relative, ec).type() != fs::file_type::not_found &&
          !nested.file_nested(relative))
        continue;
      // A row that cannot be dropped now is dropped by the next index run.
      best_effort("Dropping the row of a gone file", [&] {
        auto drop = [&db, &key, relative, &dropped] {
          auto del = db.prepare("DELETE FROM kb_files WHERE clone_dir = ?1 AND relative_path = ?2");
          del.bind_all(key, relative);
          if (del.run() > 0) dropped.insert(relative);
          else dropped.erase(relative);
        };
        in_a_batch(std::move(drop)).value();
      });
    }
    best_effort("Dropping the rows of gone files", end_batch);
    return changed + static_cast<std::int64_t>(dropped.size());
  };
  co_return co_await pool.with(std::move(run));
}

Task<Json> list_kb_files(App& app, std::optional<std::string> prefix) {
  DbPool pool = co_await get_pool(app);
  std::string wanted(prefix ? text::trim(*prefix) : std::string_view());
  bool all = wanted.empty() || wanted == "." || wanted == "/";
  while (!all && !wanted.empty() && wanted.back() == '/') wanted.pop_back();
  std::optional<std::string> filter;
  if (!all) filter = wanted;
  fs::path clone = get_kb_repo_dir(app);
  // Rows of a clone that is gone name files nobody can read.
  if (clone_missing(clone)) co_return Json::array();
  auto query = [filter, clone, root = clone_prefix(app)](sql::Connection& db) {
    return own_rows(db, clone, root, filter);
  };
  co_return co_await pool.with(std::move(query));
}

Task<bool> kb_clone_gone(App& app) {
  fs::path clone = get_kb_repo_dir(app);
  if (!clone_missing(clone)) co_return false;
  DbPool pool = co_await get_pool(app);
  auto count = [root = clone_prefix(app)](sql::Connection& db) { return count_own_rows(db, root); };
  co_return co_await pool.with(std::move(count)) > 0;
}

Task<std::string> read_kb_file(App& app, std::string relative_path) {
  // A NUL would cut the path short; the clone's own git folder holds its
  // remote's address and credentials helpers, not knowledge.
  if (relative_path.find('\0') != std::string::npos || has_path_component(relative_path, ".git"))
    throw Error("Path not allowed");
  DbPool pool = co_await get_pool(app);
  fs::path clone = get_kb_repo_dir(app);
  auto lookup = [relative_path, root = clone_prefix(app)](sql::Connection& db)
      -> std::optional<std::string> {
    auto st = db.prepare("SELECT filepath FROM kb_files WHERE clone_dir = ?1 AND relative_path = ?2");
    st.bind_all(root, relative_path);
    if (!st.step()) return std::nullopt;
    auto filepath = st.get_text(0);
    if (!filepath) throw Error("Invalid column type: filepath is not text");
    return filepath;
  };
  if (clone_missing(clone)) throw Error(std::string(kCloneMissing));
  auto stored = co_await pool.with(std::move(lookup));
  const std::string refused =
      fmt::format("Path must stay inside the knowledge repository: {}", relative_path);
  fs::path file;
  if (stored) {
    file = *stored;
  } else {
    if (relative_path.empty() || relative_path.front() == '/' || relative_path.front() == '\\' ||
        has_path_component(relative_path, ".."))
      throw Error(refused);
    file = clone / relative_path;
  }
  // The clone comes from a remote and may hold links that leave it; without
  // an organisation it also holds the organisations' clones.
  auto read = [file, clone, refused, relative_path]() -> std::string {
    std::string slashed = relative_path;
    for (char& c : slashed)
      if (c == '\\') c = '/';
    if (NestedRepoFilter(clone).file_nested(slashed)) throw Error(refused);
    if (path_exists(file) && !canonical_inside(file, clone)) throw Error(refused);
    return read_utf8_or_throw(file, real_root_of(clone));
  };
  co_return co_await run_blocking(std::move(read));
}

Task<KbSyncStatus> get_kb_sync_status(App& app) {
  DbPool pool = co_await get_pool(app);
  KbSyncStatus status;
  std::string url_key = setting_key::knowledge_repo_url;
  status.repo_url = co_await load_setting(app, std::move(url_key));
  status.branch = co_await load_kb_branch(app);
  status.local_path = path_text(get_kb_repo_dir(app));
  std::string synced_key = "last_synced_at";
  status.last_synced_at = co_await load_kb_state(app, std::move(synced_key));
  std::string message_key = "last_message";
  auto message = co_await load_kb_state(app, std::move(message_key));
  if (message) status.last_message = *message;
  std::string syncing_key = "syncing";
  auto syncing = co_await load_kb_state(app, std::move(syncing_key));
  status.syncing = syncing && *syncing == "true";
  // The active clone's rows, not those of every organisation.
  auto count = [root = clone_prefix(app)](sql::Connection& db) { return count_own_rows(db, root); };
  auto counting = pool.with(std::move(count));
  std::int64_t rows = (co_await best_effort("Counting the indexed files", std::move(counting))).value_or(0);
  fs::path clone = get_kb_repo_dir(app);
  auto looking = [clone] {
    return std::make_pair(clone_missing(clone), static_cast<std::int64_t>(kb_clone_backups(clone).size()));
  };
  auto [missing, backups] = co_await run_blocking(std::move(looking));
  status.backups = backups;
  if (missing && rows > 0) {
    status.last_message = std::string(kCloneMissing);
    rows = 0;
  }
  status.file_count = rows;
  co_return status;
}

}  // namespace quenza

// The start-up sweep of screenshot and sample copies that no row names:
// what an edit or a save that was killed between its copies and its row
// leaves behind.
#include "journal/sweep.hpp"

#include <algorithm>
#include <system_error>

#include "db/pool.hpp"
#include "journal/journal.hpp"
#include "knowledge/knowledge.hpp"
#include "shell/app.hpp"
#include "util/atomic_file.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/walk.hpp"

namespace fs = std::filesystem;

namespace quenza::journal {

namespace {

// Deletes leftover files from the project memory folders by holding what is on disk against what
// the database rows name. sweep_orphan_copies lists the folders, reads the rows into one
// NamedCopies, then has sweep_unnamed_copies walk each folder with it. A copy goes only when its
// name has the app's shape, no row names it and its owner's row could be read; any doubt keeps the
// file. The rows must be read in full before the first removal, and no save may run meanwhile,
// since a copy without its row yet looks like a leftover.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Lower case only: a name that starts with "0A1B2C3D" is not taken for a copy and stays.
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_name_piece(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// The stem and extension of a copy name, the ".<8 hex>" of a name of its
// own taken off the stem; false without an extension.
bool split_copy_name(std::string_view name, std::string_view& stem) {
  std::size_t dot = name.rfind('.');
  // Refuses "name", ".png" and "name."; a stem and an extension must both be there.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  std::string_view ext = name.substr(dot + 1);
  // An empty result means the name has no such suffix, and the stem then runs to the last dot. The
  // stem is a view, so the caller must keep the name alive.
  std::string_view own = landed_stem(name, ext);
  stem = own.empty() ? name.substr(0, dot) : own;
  return true;
}

// "{id8}-{NN}-{role}-{label}.{ext}": 8 hexadecimal digits, a slot number of
// two digits or more, then letters, digits and "-".
bool is_screenshot_copy_name(std::string_view name) {
  std::string_view stem;
  // 12 is 8 digits, "-", two digits and "-", as in "0a1b2c3d-01-". The length is tested first
  // because stem[8] is read next.
  if (!split_copy_name(name, stem) || stem.size() < 12 || stem[8] != '-') return false;
  if (!std::all_of(stem.begin(), stem.begin() + 8, is_hex)) return false;
  // Counting starts behind the first "-": "0a1b2c3d-01-x" stops at position 11 with 2 digits,
  // while "0a1b2c3d-1-x" has 1 and is refused.
  std::size_t pos = 9, digits = 0;
  while (pos < stem.size() && is_digit(stem[pos])) ++pos, ++digits;
  if (digits < 2 || pos >= stem.size() || stem[pos] != '-') return false;
  return std::all_of(stem.begin() + static_cast<std::ptrdiff_t>(pos), stem.end(),
                     [](char c) { return is_name_piece(c) && c != '_'; });
}

// "{NN}-{way}-{role}-{label}-{sid}.{ext}": a two-digit position, then
// letters, digits, "-" and "_".
bool is_sample_copy_name(std::string_view name) {
  std::string_view stem;
  // The shortest stem is like "01-a"; the length test also guards the three reads below.
  if (!split_copy_name(name, stem) || stem.size() < 4) return false;
  if (!is_digit(stem[0]) || !is_digit(stem[1]) || stem[2] != '-') return false;
  return std::all_of(stem.begin() + 3, stem.end(), is_name_piece);
}

// The app's temporary files: hidden, ending in ".part" (a write in progress
// or a staged copy).
bool is_temporary_name(std::string_view name) {
  // ".part" alone has 5 characters and is refused, as is "..part" with 6; ".a.part" with 7 passes.
  return name.size() > 6 && name.front() == '.' && name.ends_with(".part");
}

// A failed removal is not counted and does not throw, so one stubborn file cannot end the sweep.
void remove_file(const fs::path& path, std::size_t& removed) {
  std::error_code ec;
  if (fs::remove(path, ec)) ++removed;
}

void sweep_journal(const fs::path& journal, const NamedCopies& named, std::size_t& removed) {
  WalkOptions options;
  options.max_depth = 4;  // <Y>/<N>/media/<copy>
  walk_tree(journal, options, [&](const WalkEntry& entry) {
    if (!entry.ok() || entry.type != WalkEntry::Type::File) return true;
    std::string name = entry.path.filename().string();
    // Tested first and in whatever folder the walk reaches, with no look at the rows: a temporary
    // file is never named by one. This is why no write may be in progress.
    if (is_temporary_name(name)) {
      remove_file(entry.path, removed);
    } else if (entry.path.parent_path().filename() == "media" && is_screenshot_copy_name(name) &&
               !named.journal_files.contains(name) && !named.unreadable_entries.contains(name.substr(0, 8))) {
      // Entries are matched by file name alone, so a row of any project that names the same file
      // keeps it. For "0a1b2c3d-01-x.png" the set of unreadable entries is asked for "0a1b2c3d".
      remove_file(entry.path, removed);
    }
    return true;
  });
}

void sweep_strategies(const fs::path& strategies, const NamedCopies& named, std::size_t& removed) {
  WalkOptions options;
  options.max_depth = 3;  // <id>/samples/<copy>
  walk_tree(strategies, options, [&](const WalkEntry& entry) {
    if (!entry.ok() || entry.type != WalkEntry::Type::File) return true;
    std::string name = entry.path.filename().string();
    if (is_temporary_name(name)) {
      remove_file(entry.path, removed);
      return true;
    }
    // Depth 3 makes sure the folder above "samples" is the strategy's own, so that its name can
    // serve as the id below.
    if (entry.depth != 3 || entry.path.parent_path().filename() != "samples") return true;
    std::string id = entry.path.parent_path().parent_path().filename().string();
    if (is_sample_copy_name(name) && !named.sample_files.contains(id + "/" + name) &&
        !named.unreadable_strategies.contains(id))
      remove_file(entry.path, removed);
    return true;
  });
}

// "/m/strategies/s1/samples/01-a.png" gives "s1/01-a.png", the same form sweep_strategies builds
// from the disk. The id keeps equal file names of two strategies apart.
std::string sample_key(const fs::path& path) {
  return path.parent_path().parent_path().filename().string() + "/" + path.filename().string();
}

NamedCopies read_named_copies(sql::Connection& db) {
  NamedCopies named;
  {
    // Rows of all projects are read, because one NamedCopies serves every memory folder.
    auto st = db.prepare("SELECT id, media_paths_json, media_slots_json FROM journal_entries");
    while (st.step()) {
      std::string id = st.text_or(0);
      // A null column counts as an empty list, which is readable and names nothing.
      std::optional<std::vector<std::string>> paths = read_text_list(st.get_text(1).value_or("[]"));
      std::optional<std::vector<JournalMediaSlot>> slots = read_media_slots(st.get_text(2).value_or("[]"));
      // One bad list is enough: the other may not name every copy, so the whole entry is protected
      // by its prefix.
      if (!paths || !slots) {
        named.unreadable_entries.insert(std::string(text::take_chars(id, 8)));
        continue;
      }
      for (const std::string& p : *paths) named.journal_files.insert(fs::path(p).filename().string());
      for (const JournalMediaSlot& s : *slots) named.journal_files.insert(fs::path(s.path).filename().string());
    }
  }
  auto st = db.prepare("SELECT id, samples_json FROM practice_strategies");
  while (st.step()) {
    std::string id = st.text_or(0);
    Json samples = parse_json_marking_duplicates(st.get_text(1).value_or("[]"));
    // Anything but an array leaves the names unknown, so the strategy's whole folder is kept.
    if (!samples.is_array()) {
      named.unreadable_strategies.insert(id);
      continue;
    }
    for (const Json& sample : samples) {
      // A sample whose path cannot be read may name any file of its folder.
      if (!sample.is_object() || !sample.contains("path") || !sample["path"].is_string()) {
        named.unreadable_strategies.insert(id);
        // The id now protects the folder, so the remaining samples have nothing to add.
        break;
      }
      named.sample_files.insert(sample_key(fs::path(sample["path"].get<std::string>())));
    }
  }
  return named;
}

}  // namespace

std::size_t sweep_unnamed_copies(const std::vector<fs::path>& memory_dirs, const NamedCopies& named) {
  std::size_t removed = 0;
  for (const fs::path& memory : memory_dirs) {
    std::error_code ec;
    // symlink_status does not follow links, so a "journal" that is a link to a folder elsewhere is
    // not walked. A missing folder is skipped the same way.
    if (fs::is_directory(fs::symlink_status(memory / "journal", ec))) sweep_journal(memory / "journal", named, removed);
    if (fs::is_directory(fs::symlink_status(memory / "strategies", ec)))
      sweep_strategies(memory / "strategies", named, removed);
  }
  return removed;
}

Task<void> sweep_orphan_copies(App& app) {
  // No database or no folders to read: nothing is removed.
  auto listing = project_memory_dirs(app);
  std::optional<std::vector<fs::path>> dirs =
      co_await best_effort("Listing the project memory folders to sweep", std::move(listing));
  if (!dirs || dirs->empty()) co_return;
  // The coroutine reaches app through the lambda's capture, so the lambda must outlive it; as a
  // named local it does. Opening the pool inside it puts that failure under best_effort too.
  auto reading = [&app]() -> Task<NamedCopies> {
    DbPool pool = co_await get_pool(app);
    auto read_rows = [](sql::Connection& db) { return read_named_copies(db); };
    co_return co_await pool.with(std::move(read_rows));
  };
  auto read = reading();
  std::optional<NamedCopies> named = co_await best_effort("Reading the copies the saved rows name", std::move(read));
  // A failed read must not pass for an empty set: with no names at all, every copy would look like
  // a leftover and be removed.
  if (!named) co_return;
  // The references hold because dirs and named live in this coroutine, which waits for the sweep
  // to end.
  auto sweep = [&dirs, &named] { return sweep_unnamed_copies(*dirs, *named); };
  std::size_t removed = co_await run_blocking(std::move(sweep));
  if (removed > 0) log::get("quenza_lib::journal")->info("Removed {} copies no saved entry or strategy names", removed);
}

}  // namespace quenza::journal

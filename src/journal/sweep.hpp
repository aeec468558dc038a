#pragma once
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "util/runtime.hpp"

namespace quenza {
class App;
}

namespace quenza::journal {

// What the saved rows name, for the sweep of copies no row names.
struct NamedCopies {
  // File names of every screenshot path of every journal entry.
  std::set<std::string> journal_files;
  // The first 8 characters of entries whose lists cannot be read: their
  // copies all stay.
  std::set<std::string> unreadable_entries;
  // "<strategy id>/<file name>" of every strategy sample path.
  std::set<std::string> sample_files;
  // Strategies whose samples cannot be read: their folders stay.
  std::set<std::string> unreadable_strategies;
};

// Removes, inside the journal and strategies folders of each memory folder,
// what a save that was killed left: the app's temporary files there, and
// screenshot and sample copies (only files named as the app names them)
// that no row names. Links and other names are left alone. The number of
// files removed.
std::size_t sweep_unnamed_copies(const std::vector<std::filesystem::path>& memory_dirs, const NamedCopies& named);

// The same for every project's memory folder, from the rows of the
// database: run at start, before any save can begin. Never fails.
Task<void> sweep_orphan_copies(App& app);

}  // namespace quenza::journal

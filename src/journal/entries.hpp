#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal.hpp"
#include "util/runtime.hpp"

namespace quenza {
class App;
}

namespace quenza::journal {

// The project's latest entries, newest entry date first, then newest
// creation: `limit` absent 50, clamped to 1..200; a non-blank `domain`
// filters on its normalised form. Throws Error with the pool's or the
// database's text, or the first bad row's text.
Task<std::vector<JournalEntry>> list_journal_entries(App& app, std::string project_id,
                                                     std::optional<std::string> domain,
                                                     std::optional<std::int64_t> limit);

// Rates one entry: "Outcome is required", "Journal entry not found".
Task<JournalEntry> update_journal_outcome(App& app, std::string entry_id, std::string outcome);

// Removes the row, then its slot files and Markdown file; an unknown id does
// nothing.
Task<void> delete_journal_entry(App& app, std::string entry_id);

// The page's save of a new entry and of an edit, from the checked `input`
// record object. Throw Error with the validation, file and database texts.
Task<JournalEntry> create_journal_entry(App& app, Json input);
Task<JournalEntry> update_journal_entry(App& app, Json input);

// After Markdown in the memory folder changed: the knowledge-file listing,
// then the re-index, each awaited, results and failures ignored.
Task<void> refresh_project_knowledge(App& app, std::string project_id);

CommandList journal_entry_commands();

}  // namespace quenza::journal

#include "journal/journal.hpp"

namespace quenza {

// Not built yet: listed for the contract table, answered as unknown.
CommandList journal_commands() {
  return {
      {"read_journal_text_file", {arg::text("path")}, nullptr},
      {"list_journal_vault_assets", {arg::text("projectId")}, nullptr},
      {"read_journal_image_data_url", {arg::text("path")}, nullptr},
      {"update_journal_entry", {arg::record("input", "UpdateJournalInput")}, nullptr},
      {"find_similar_journal_entries",
       {arg::text("projectId"), arg::opt_text_list("tags"), arg::opt_text("query"),
        arg::opt_text("domain"), arg::opt_text("excludeId"), arg::opt_int("limit")},
       nullptr},
      {"get_journal_scorecard", {arg::text("projectId")}, nullptr},
      {"get_journal_patterns", {arg::text("projectId"), arg::opt_int("minSamples")}, nullptr},
      {"get_journal_stats", {arg::text("projectId")}, nullptr},
      {"delete_journal_entry", {arg::text("entryId")}, nullptr},
      {"update_journal_outcome", {arg::text("entryId"), arg::text("outcome")}, nullptr},
      {"list_journal_entries",
       {arg::text("projectId"), arg::opt_text("domain"), arg::opt_int("limit")},
       nullptr},
      {"create_journal_entry", {arg::record("input", "CreateJournalInput")}, nullptr},
  };
}

}  // namespace quenza

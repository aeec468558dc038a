#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace quenza {
class App;
}

namespace quenza::journal {

// One exportable journal file or strategy sample.
struct JournalVaultAsset {
  std::string vault_filename;
  std::string absolute_path;
  std::string kind;
  std::string content_type;
  std::string entry_id;
  std::string entry_date;
};
Json to_json(const JournalVaultAsset& asset);

// ASCII letters, digits, "-" and "." kept, anything else one "_", cut at 160.
std::string vault_safe_name(std::string_view name);
// "image/jpeg", "image/gif", "image/webp", else "image/png", by extension.
std::string image_type_of(std::string_view extension);

// "." and ".." resolved on the text alone (".." at the root stays there).
std::string resolve_dots(std::string_view path);

// The whole text of a file inside the journal's folders: "Path not allowed",
// "File not found", or the reader's text.
Task<std::string> read_journal_text_file(App& app, std::string path);
// An image inside the journal's folders or the upload folder as a data URL:
// "Path not allowed", "Image not found", "Not an image", "Image too large".
Task<std::string> read_journal_image_data_url(App& app, std::string path);
// Every journal file and strategy sample of the project, for export.
Task<std::vector<JournalVaultAsset>> list_journal_vault_assets(App& app, std::string project_id);

CommandList journal_reader_commands();

}  // namespace quenza::journal

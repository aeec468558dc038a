#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/runtime.hpp"
#include "util/json.hpp"
#include "commands/registry.hpp"

namespace quenza {

class App;

// ---- project memory folder -------------------------------------------------

// Throws Error("Invalid project id") unless the id is one plain path
// component (is_plain_path_name). Real ids are UUIDs; anything else could
// reach outside the data directory once joined.
void check_project_id(std::string_view project_id);

// The project's memory folder: its `memory_path` trimmed and taken
// literally; else the setting `default_memory_path` trimmed / id / ".memory";
// else <data dir>/projects/<id>/.memory. The folder is created with its
// parents (creation errors ignored); without a database the last form is
// returned uncreated. Throws only Error("Invalid project id").
Task<std::filesystem::path> get_project_memory_dir(App& app, std::string project_id);
// The memory folders of every project that exist, resolved by the same rule
// and created by none. Throws Error when the database cannot be opened.
Task<std::vector<std::filesystem::path>> project_memory_dirs(App& app);

// ---- knowledge-file records --------------------------------------------------

struct KnowledgeFile {
  std::string id;
  std::string project_id;
  std::string filename;
  std::string filepath;
  std::optional<std::string> category;
  std::optional<std::int64_t> word_count;
  std::string updated_at;
  std::optional<std::string> added_by_user_id;
  // The file an import converted into this one ("report.pdf"), when known;
  // not stored, read from the file's source line while it is counted.
  std::optional<std::string> source_name;
};

// {id, projectId, filename, filepath, category, wordCount, updatedAt,
// addedByUserId, sourceName} in that order.
Json to_json(const KnowledgeFile& file);
Json to_json(const std::vector<KnowledgeFile>& files);

// Registers the top-level Markdown files of the memory folder and of the
// project's local folder (after the overview repair), then returns the
// project's records that the active organisation may see, ordered by file
// name. Fails only with the pool's text or the final query's text (and
// "Invalid project id").
Task<std::vector<KnowledgeFile>> list_knowledge_files(App& app, std::string project_id);

// Number of words separated by runs of Unicode white space; 0 for text that
// is not valid UTF-8.
std::int64_t count_words(std::string_view text);

// The whole text of a registered knowledge file. Fails with
// "Failed to read <path>: <error>", also for a path that is no record's
// `filepath` or not a regular file ("not a knowledge file").
Task<std::string> read_knowledge_file(App& app, std::string filepath);

// ---- byte uploads --------------------------------------------------------------

// The user's file name as one path component: "/", NUL and control
// characters become "_", invalid UTF-8 is replaced, "." and ".." become "_"
// and "__", and a name longer than a file name may be keeps its extension and
// loses the end of its stem. An empty name becomes "paste-<unix ms>.png".
std::string safe_upload_name(std::string_view filename, std::int64_t now_ms);

// The private upload folder: $XDG_RUNTIME_DIR/quenza-uploads, else
// /tmp/quenza-uploads-<uid>.
std::filesystem::path upload_dir();

// Decodes, screens and writes one upload; returns the new file's path. Each
// upload gets a folder of its own in the upload folder, so the file keeps the
// user's name (spaces and all) and an import names its output after it.
std::filesystem::path save_temp_upload(std::string_view bytes_base64, std::string_view filename);

// Removes the uploads of this process among `paths` (each with its own
// folder); any other path is left alone. An import calls it when it ends.
void remove_temp_uploads(const std::vector<std::string>& paths);

// Decodes and writes bytes to a chosen path (temporary file and rename).
void save_file_bytes(std::string_view path, std::string_view bytes_base64);


// ---- import ----------------------------------------------------------------------

// A file of an import that was not imported, named as the user knows it,
// with the reason (the screening's or the converter's text).
struct ImportRefusal {
  std::string name;
  std::string reason;
};

// The tally of one import run.
struct ImportStats {
  std::vector<std::string> imported;  // source names (converted) or written names (copied)
  std::vector<std::string> errors;    // the first five error texts
  std::uint32_t md = 0;
  std::uint32_t pdf = 0;
  std::uint32_t sheets = 0;
  std::uint32_t docs = 0;
  std::uint32_t images = 0;
  std::uint32_t skipped = 0;
  // The memory-folder file names written, in order; context intelligence
  // looks files up by these, not by the source names.
  std::vector<std::string> written;
  // Every file not imported, in order, each with its reason.
  std::vector<ImportRefusal> refused;
  // The latest error text recorded, for naming the file it belongs to.
  std::string last_error;
};

enum class OnDuplicate { Replace, KeepBoth };

// "replace" in any ASCII case with white space around selects Replace;
// anything else, or nothing, KeepBoth.
OnDuplicate parse_on_duplicate(const std::optional<std::string>& text);

bool is_allowed_ext(std::string_view ext);
bool is_image_ext(std::string_view ext);

// The file stem: the name without its last extension (the whole name when
// it has no dot after its first character); none when missing or not UTF-8.
std::optional<std::string> file_stem_of(const std::filesystem::path& path);
std::optional<std::string> file_name_of(const std::filesystem::path& path);

// Regular files under a chosen folder: depth 5, symbolic links neither
// followed nor taken, build and tool folders skipped (the folder itself too),
// depth first in listing order.
std::vector<std::filesystem::path> walk_import_sources(const std::filesystem::path& dir);

// Every file an import of `paths` would consider, without importing.
std::vector<std::filesystem::path> collect_file_sources(const std::vector<std::string>& paths);

// Markdown files (md, markdown in any case) in a tree, to depth 3.
std::uint64_t count_md_in_dir(const std::filesystem::path& dir);

// Records one error: warn line, kept while fewer than five, skipped + 1.
void push_ingest_error(ImportStats& stats, std::string text);

// Imports every path into the project's memory folder. Throws Error with the
// file system's text when the folder cannot be created. `on_file` is told
// before each file: its number (from 1), the run's count of files and the
// file's name. The run's temporary uploads are removed when it ends, however
// it ends.
using ImportProgressFn = std::function<void(std::size_t current, std::size_t total, const std::string& name)>;
Task<ImportStats> ingest_local_paths(App& app, std::string project_id,
                                     std::vector<std::string> paths, OnDuplicate policy,
                                     ImportProgressFn on_file = {});

// Imports one file; every outcome lands in `stats`.
Task<void> ingest_one_file(App& app, std::string project_id, std::filesystem::path source,
                           std::filesystem::path memory_dir, ImportStats& stats, OnDuplicate policy);
// The second half, for a screened file that is not an image.
Task<void> ingest_one_file_trusted(App& app, std::string project_id, std::filesystem::path source,
                                   std::filesystem::path memory_dir, ImportStats& stats,
                                   OnDuplicate policy);

// Writes one converted text under stem + ".md" (the plain name under Replace,
// else the first free name, claimed exclusively) through a temporary file,
// and tallies it under the kind word. Under Replace the earlier copies are
// removed only now, after the conversion succeeded.
Task<void> write_converted_md(App& app, std::string project_id, std::filesystem::path memory_dir,
                              std::string stem, std::string markdown, ImportStats& stats,
                              std::string kind, std::optional<std::string> source_name,
                              OnDuplicate policy);

// Removes the staging files (".import-<uuid>.part") that an import killed
// part-way left in a memory folder; those of imports running now stay.
void remove_stale_staging(const std::filesystem::path& memory_dir);
// Once at start-up, for every project's memory folder: the staging files
// of killed imports, and every other temporary file of the program's writers
// (is_temp_file_name: ".code-rag-manifest.json.<uuid>.part" and the like)
// last changed before the sweep began, so that none a running writer still
// needs goes.
Task<void> sweep_stale_import_files(App& app);
// The part of that sweep for one folder: temporary files last changed before
// `before` go.
void remove_stale_temp_files(const std::filesystem::path& memory_dir, std::filesystem::file_time_type before);

// The Markdown count of the memory folder, else imports the project's local
// folder and returns what it imported.
Task<std::uint64_t> ensure_memory_ready_to_publish(App& app, std::string project_id);

// ---- duplicates ---------------------------------------------------------------------

struct KnowledgeDuplicate {
  std::string source_path;
  std::string source_name;
  std::vector<std::string> existing_names;
};
Json to_json(const KnowledgeDuplicate& duplicate);

// Top-level Markdown files of the memory folder that are earlier copies of
// a source with this stem and name: same stem, stem-<digits>, or holding the
// converters' own source line for the name.
std::vector<std::filesystem::path> find_matching_memory_files(
    const std::filesystem::path& memory_dir, std::string_view stem, std::string_view source_name);

// One listing of a memory folder for many sources: every top-level Markdown
// file's stem, and the source names its converter lines cite, read at most
// once and only as far as such a line can stand (the first and last 4 KiB).
class MemoryFolderIndex {
 public:
  explicit MemoryFolderIndex(const std::filesystem::path& memory_dir);
  ~MemoryFolderIndex();
  // The earlier copies of one source, in folder-listing order.
  std::vector<std::filesystem::path> matches(std::string_view stem, std::string_view source_name);

 private:
  struct Entry {
    std::filesystem::path path;
    std::string stem;
    std::optional<std::set<std::string, std::less<>>> cited;
  };
  std::vector<Entry> m_entries;
};

// True when the text holds a converter's source line citing `name`:
// "> Imported from <kind>: `name`" or "> Source: photo/screenshot `name` · …".
bool cites_source(std::string_view text, std::string_view name);
// The name of the file a memory file was converted from, as its converter's
// source line cites it; nullopt for a file written as Markdown.
std::optional<std::string> imported_source_name(std::string_view text);

// Deletes the files and their knowledge-file and retrieval rows.
Task<void> remove_memory_files(App& app, std::string project_id,
                               std::vector<std::filesystem::path> paths);
// The same after a replacing import put its new file at `kept`: the other
// earlier copies go with their rows, and `kept` loses only its old rows.
Task<void> remove_replaced_files(App& app, std::string project_id, std::vector<std::filesystem::path> paths,
                                 std::filesystem::path kept);

// The first free destination: name, stem-2.ext … stem-199.ext, stem-<UUID>.ext.
std::filesystem::path unique_dest(const std::filesystem::path& dir, std::string_view name);

Task<std::vector<KnowledgeDuplicate>> check_knowledge_duplicates(
    App& app, std::string project_id, std::vector<std::string> source_paths);

// The module's commands, for the dispatcher.
CommandList knowledge_record_commands();
CommandList knowledge_import_commands();
CommandList knowledge_duplicate_commands();
CommandList knowledge_upload_commands();

}  // namespace quenza

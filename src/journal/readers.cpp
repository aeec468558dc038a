/*
 * Serves the files behind journal entries and strategies: a text file, an image as a data URL, and
 * a list of the files that exist for a project. A requested path runs through checked_path, which
 * collects the allowed roots with reader_roots, finds the one holding the path with root_holding,
 * and hands path and root on to the read. The read then opens the file against that same root, so
 * the check and the open belong together. The listing takes its paths from stored records and
 * returns names and types, not contents. File access happens inside run_blocking, after the
 * awaited lookups are done.
 */
#include "journal/readers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "journal/entries.hpp"
#include "journal/practice_strategy.hpp"
#include "knowledge/file_safety.hpp"
#include "knowledge/knowledge.hpp"
#include "shell/app.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/root_guard.hpp"
#include "util/text.hpp"
#include "workspace/settings.hpp"
#include "workspace/projects.hpp"

namespace fs = std::filesystem;

namespace quenza::journal {

namespace {

// Decimal megabytes, counted on the file itself. The base64 text is a third longer, so a file at
// the limit becomes about 16,000,000 characters.
constexpr std::uintmax_t kMaxImageBytes = 12'000'000;

// The folders the readers serve from, canonical.
struct Roots {
  // Files anywhere below one of these.
  std::vector<fs::path> folders;
  // Files below "<parent>/<id>/.memory/".
  std::vector<fs::path> memory_parents;
};

// Resolves links in the part of the path that exists and normalises the rest, so a file that is
// not there can still be compared. On an error only the text is normalised. Roots and requested
// paths both pass through here, so that like is compared with like.
fs::path canonical_form(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : out;
}

// Whether `p` lies below `root`, by whole components.
bool below(const fs::path& p, const fs::path& root) {
  // Comparing components and not characters keeps "/a/bc" from counting as below "/a/b". An empty
  // root has no components to compare and would hold any non-empty path, so none must get into the
  // roots.
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty() && std::next(ri) == root.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  // A path equal to the root has nothing left over and is not below it.
  return pi != p.end();
}

// The root of the roots that `canonical` lies below; empty when none.
fs::path root_holding(const fs::path& canonical, const Roots& roots) {
  for (const fs::path& root : roots.folders)
    if (below(canonical, root)) return root;
  for (const fs::path& parent : roots.memory_parents) {
    if (!below(canonical, parent)) continue;
    // With parent /d/projects, the file /d/projects/p1/.memory/journal/x.md leaves
    // p1/.memory/journal/x.md and gives the root /d/projects/p1/.memory. The file
    // /d/projects/p1/x.md is refused, because its second component is not ".memory".
    fs::path rest = canonical.lexically_relative(parent);
    auto it = rest.begin();
    if (it == rest.end()) continue;
    fs::path project = *it;
    if (++it == rest.end()) continue;
    // Something must follow ".memory"; the folder itself is not a file to serve.
    if (*it == ".memory" && std::next(it) != rest.end()) return parent / project / ".memory";
  }
  return {};
}

// Collects the roots afresh for every request, so a changed setting or a new project counts from
// the next read on. The projects folder of the data directory is there even when both lookups
// fail.
Task<Roots> reader_roots(App& app, bool uploads) {
  Roots roots;
  roots.memory_parents.push_back(canonical_form(app.data_dir() / "projects"));
  // Unreadable settings add no folder: the readers allow less, never more.
  auto loading = load_settings_map(app);
  if (auto settings = co_await best_effort("Reading the default memory folder", std::move(loading))) {
    auto it = settings->find(setting_key::default_memory_path);
    // A blank setting is skipped because it would become an empty parent path, which below() does
    // not reject.
    if (it != settings->end() && !text::is_blank(it->second))
      roots.memory_parents.push_back(canonical_form(fs::path(std::string(text::trim(it->second)))));
  }
  // Without the project list no memory folder is allowed.
  auto listing = project_memory_dirs(app);
  if (auto dirs = co_await best_effort("Listing the project memory folders", std::move(listing))) {
    for (const fs::path& dir : *dirs) {
      fs::path d = canonical_form(dir);
      // Joined after the folder was resolved and not resolved again. If "journal" is itself a
      // link, its files resolve to the link's target and do not match this root.
      roots.folders.push_back(d / "journal");
      roots.folders.push_back(d / "strategies");
      // The whole folder is opened up only when it is really named ".memory". A memory folder with
      // another name gives access to its two subfolders alone.
      if (d.filename() == ".memory") roots.folders.push_back(d);
    }
  }
  // Set for image reads only; text reads do not reach the upload folder.
  if (uploads) roots.folders.push_back(canonical_form(upload_dir()));
  co_return roots;
}

struct CheckedPath {
  fs::path file;  // trimmed and textually resolved
  fs::path root;  // the real path of the root it lies in
};

// The path when it lies inside the roots, with the root it is to be read
// from: the check here resolves links once, the read opens the file again
// and must find it inside the same root (a link swapped in meanwhile).
Task<CheckedPath> checked_path(App& app, const std::string& path, bool uploads) {
  // The ".." parts are resolved in the text first, then canonical_form follows links for the
  // check. The textual form is what gets opened later.
  fs::path resolved(resolve_dots(text::trim(path)));
  Roots roots = co_await reader_roots(app, uploads);
  // A blank path is turned into an empty root here, so it is refused with the same error as a path
  // outside the roots.
  fs::path root = resolved.empty() ? fs::path() : root_holding(canonical_form(resolved), roots);
  if (root.empty()) throw Error("Path not allowed");
  co_return CheckedPath{std::move(resolved), real_root_of(root)};
}

// A file without an extension is named and typed as png, which agrees with the fallback of
// image_type_of.
std::string extension_or_png(const std::string& path) {
  std::string ext = ext_of(fs::path(path)).value_or("");
  return ext.empty() ? "png" : ext;
}

// Padding keeps names in slot order when sorted as text: 3 gives "03". From 100 on the number
// simply grows longer.
std::string two_digits(std::size_t n) { return fmt::format("{:02}", n); }

}  // namespace

Json to_json(const JournalVaultAsset& a) {
  Json j = Json::object();
  j["vaultFilename"] = a.vault_filename;
  j["absolutePath"] = a.absolute_path;
  j["kind"] = a.kind;
  j["contentType"] = a.content_type;
  j["entryId"] = a.entry_id;
  j["entryDate"] = a.entry_date;
  return j;
}

// Each character outside ASCII letters, digits, '-' and '.' becomes one '_', so "a b/c.md" gives
// "a_b_c.md". With slashes replaced, the result is a single file name. Only the first 160
// characters are used.
std::string vault_safe_name(std::string_view name) {
  std::string out;
  std::size_t pos = 0, count = 0;
  while (pos < name.size() && count < 160) {
    char32_t c = text::next_char(name, pos);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    out += keep ? static_cast<char>(c) : '_';
    ++count;
  }
  return out;
}

// Expects the extension without its dot and in lower case; whatever is not matched counts as png.
std::string image_type_of(std::string_view ext) {
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return "image/png";
}

// Works on the text alone, without touching the disk. "/a/./b/../c" gives "/a/c", and "/../x"
// gives "/x" since nothing lies above the root. A relative path keeps its leading "..", so "../x"
// stays as it is, while "a/.." gives an empty string, which checked_path refuses.
std::string resolve_dots(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string_view piece = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (piece == "..") {
      // A ".." cancels only a real component. After a ".." that was kept, another one is added, so
      // "../../x" is not shortened to "x".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(piece);
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

Task<std::string> read_journal_text_file(App& app, std::string path) {
  CheckedPath checked = co_await checked_path(app, path, false);
  // Captures the checked path by copy, so the work does not depend on this frame's variables.
  auto read = [checked] {
    // Tested before the open so that a folder or a missing file gets this message and not the
    // system's error text.
    if (!is_regular_file_at(checked.file)) throw Error("File not found");
    UniqueFd fd = open_file_in(checked.file, checked.root);
    // errno must be read straight after the failed open, before another call can overwrite it.
    if (!fd) throw Error(os_error_text(errno));
    std::optional<TextPrefix> text = read_utf8_prefix(fd);
    if (!text) throw Error("stream did not contain valid UTF-8");
    return std::move(text->text);
  };
  co_return co_await run_blocking(std::move(read));
}

// Like the text read, but upload files are allowed too. The extension is tested before the file is
// opened, the size before it is read, and the result is "data:", the type, ";base64," and the
// encoded bytes.
Task<std::string> read_journal_image_data_url(App& app, std::string path) {
  CheckedPath checked = co_await checked_path(app, path, true);
  auto read = [checked] {
    const fs::path& file = checked.file;
    if (!is_regular_file_at(file)) throw Error("Image not found");
    std::optional<std::string> ext = ext_of(file);
    static const std::string_view kImages[] = {"png", "jpg", "jpeg", "gif", "webp", "bmp", "heic"};
    if (!ext || std::find(std::begin(kImages), std::end(kImages), *ext) == std::end(kImages))
      throw Error("Not an image");
    UniqueFd fd = open_file_in(file, checked.root);
    if (!fd) throw Error(os_error_text(errno));
    // The size is checked before anything is read, on the file opened.
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) throw Error(os_error_text(errno));
    if (static_cast<std::uintmax_t>(opened.st_size) > kMaxImageBytes) throw Error("Image too large");
    std::string bytes = read_file(fd).value();
    // Checked again on the bytes read, since the file may have grown after its size was taken.
    if (bytes.size() > kMaxImageBytes) throw Error("Image too large");
    return fmt::format("data:{};base64,{}", image_type_of(*ext), base64::encode(bytes));
  };
  co_return co_await run_blocking(std::move(read));
}

Task<std::vector<JournalVaultAsset>> list_journal_vault_assets(App& app, std::string project_id) {
  std::string project(text::trim(project_id));
  if (project.empty()) throw Error("projectId is required");
  // A copy is handed over because the trimmed id is needed again for the strategies query.
  std::string entries_project = project;
  std::optional<std::string> no_domain;
  std::optional<std::int64_t> newest = 200;
  // Not wrapped in best_effort: without the entries the whole listing fails, whereas the
  // strategies below are optional.
  std::vector<JournalEntry> entries =
      co_await list_journal_entries(app, std::move(entries_project), std::move(no_domain), newest);
  // Without the strategies the vault lists the entries' files alone.
  std::vector<PracticeStrategy> strategies;
  auto opening = get_pool(app);
  if (auto pool = co_await best_effort("Opening the database for the vault's strategies", std::move(opening))) {
    auto read = [&project](sql::Connection& db) {
      auto st = db.prepare(
          "SELECT * FROM practice_strategies WHERE project_id = ?1 ORDER BY active DESC, updated_at DESC");
      st.bind_all(project);
      return strategies_from_rows(st);
    };
    auto reading = pool->with(std::move(read));
    if (auto read_strategies = co_await best_effort("Reading the strategies for the vault", std::move(reading)))
      strategies = std::move(*read_strategies);
  }
  // The references stay valid because the frame holding both lists waits for this work to finish.
  auto collect = [&entries, &strategies] {
    std::vector<JournalVaultAsset> out;
    for (const JournalEntry& e : entries) {
      const std::string id8(text::take_chars(e.id, 8));
      // A recorded path whose file is gone is left out without an error, here and for the images
      // below.
      if (!e.knowledge_path.empty() && is_regular_file_at(fs::path(e.knowledge_path))) {
        std::string name = file_name_of(fs::path(e.knowledge_path)).value_or("journal.md");
        out.push_back({vault_safe_name(fmt::format("journal__{}__{}__{}", e.entry_date, id8, name)), e.knowledge_path,
                       "markdown", "text/markdown; charset=utf-8", e.id, e.entry_date});
      }
      // The number in the name is the slot's position, counted over skipped slots too. If the file
      // of slot 1 is missing, the names carry 00 and 02, and the others do not shift.
      for (std::size_t n = 0; n < e.media_slots.size(); ++n) {
        const JournalMediaSlot& s = e.media_slots[n];
        if (s.path.empty() || !is_regular_file_at(fs::path(s.path))) continue;
        std::string ext = extension_or_png(s.path);
        // For id 1a2b3c4d5e, slot 0, role "entry", label "5s" and a png file the name is
        // journal-media__1a2b3c4d__00-entry-5s.png. Role and label are free text, hence the
        // clean-up around the whole name.
        out.push_back({vault_safe_name(fmt::format("journal-media__{}__{}-{}-{}.{}", id8, two_digits(n), s.role,
                                                   s.label, ext)),
                       s.path, "image", image_type_of(ext), e.id, e.entry_date});
      }
    }
    for (const PracticeStrategy& st : strategies) {
      const std::string id8(text::take_chars(st.id, 8));
      // The first ten characters of updated_at stand in for an entry date; it is empty when the
      // row had none.
      const std::string date(text::take_chars(st.updated_at, 10));
      for (std::size_t n = 0; n < st.samples.size(); ++n) {
        const StrategySample& s = st.samples[n];
        if (s.path.empty() || !is_regular_file_at(fs::path(s.path))) continue;
        std::string ext = extension_or_png(s.path);
        // For samples the entryId and entryDate of the asset carry the strategy's id and date, so
        // the prefix of the name is what tells them from entry images.
        out.push_back({vault_safe_name(fmt::format("strategy-sample__{}__{}-{}-{}.{}", id8, two_digits(n), s.role,
                                                   s.label, ext)),
                       s.path, "image", image_type_of(ext), st.id, date});
      }
    }
    return out;
  };
  co_return co_await run_blocking(std::move(collect));
}

CommandList journal_reader_commands() {
  return {
      {"read_journal_text_file", {arg::text("path")},
       [](App& app, const Args& args) -> Task<Json> {
         auto path = args.text("path");
         std::string text = co_await read_journal_text_file(app, std::move(path));
         co_return Json(std::move(text));
       }},
      {"list_journal_vault_assets", {arg::text("projectId")},
       [](App& app, const Args& args) -> Task<Json> {
         auto project = args.text("projectId");
         // Has to finish before the listing starts, and before the next line moves the project id
         // away.
         co_await check_given_project(app, project);
         std::vector<JournalVaultAsset> assets = co_await list_journal_vault_assets(app, std::move(project));
         Json out = Json::array();
         for (const JournalVaultAsset& a : assets) out.push_back(to_json(a));
         co_return out;
       }},
      {"read_journal_image_data_url", {arg::text("path")},
       [](App& app, const Args& args) -> Task<Json> {
         auto path = args.text("path");
         std::string url = co_await read_journal_image_data_url(app, std::move(path));
         co_return Json(std::move(url));
       }},
  };
}

}  // namespace quenza::journal

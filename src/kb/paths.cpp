// Names, path rules and the Markdown copy shared by every repository operation.
#include <algorithm>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "kb/kb.hpp"
#include "shell/app.hpp"
#include "knowledge/internal.hpp"
#include "retrieval/rag.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/names.hpp"
#include "util/text.hpp"
#include "util/root_guard.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

// Holds the path and naming rules for the clone, and finds, counts and copies its Markdown files.
// Counting and copying both go through markdown_files_below, so they agree on which files belong
// to a folder. Text from settings or the page is normalised or refused here before it becomes a
// path: kb_folder_in_clone guards the project's folder, normalize_kb_delete_path the files to
// delete, normalize_note_type a folder name. No state is kept between calls. Bad paths throw,
// while a missing source folder simply yields nothing.
std::string_view strip_chars(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

// A link counts only when it resolves to a file inside the folder: a link
// that came in with shared files must not publish a private file.
std::vector<KbMarkdownFile> markdown_files_below(const fs::path& source) {
  std::vector<KbMarkdownFile> out;
  if (!path_exists(source)) return out;
  // The resolved root is what each file is checked against. If it cannot be resolved, nothing can
  // be shown to lie inside, so the result is empty.
  const fs::path root = real_root_of(source);
  if (root.empty()) return out;
  NestedRepoFilter nested(source);
  walk_skipping_ignored(source, [&](const WalkEntry& e) {
    if (!e.ok() || e.depth == 0) return true;
    if (!is_markdown_name(e.path.filename().string()) || !is_readable_file_in(e, root)) return true;
    fs::path relative = e.path.lexically_relative(source);
    if (relative.empty()) relative = e.path.filename();
    // Files that belong to another repository nested below source are left out. The filter works
    // on the path relative to source, with forward slashes.
    if (nested.file_nested(relative.generic_string())) return true;
    out.push_back({e.path, std::move(relative)});
    return true;
  });
  return out;
}

std::string slugify_name(std::string_view name) {
  return text::slugify(name, static_cast<std::size_t>(-1), static_cast<std::size_t>(-1), "project");
}

// Gives a form for comparing two URLs, not for cloning, because lowering the case can change the
// path on some servers. Slashes go first so that the suffix is at the end: `Host/Team/Repo.git/`
// loses the slash, then `.git`, and becomes `host/team/repo`.
std::string normalize_git_url(std::string_view url) {
  std::string_view s = text::trim(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  while (s.size() >= 4 && s.substr(s.size() - 4) == ".git") s.remove_suffix(4);
  return text::to_lower(s);
}

// The repository root has one spelling, `.`, whether the input was empty, blank, `/` or `.`.
// Otherwise ` /docs\team/ ` becomes `docs/team`.
std::string normalize_kb_folder_path(std::string_view folder) {
  std::string_view s = text::trim(strip_chars(text::trim(folder), '/'));
  if (s.empty() || s == ".") return ".";
  std::string out(s);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// The ending must match in lower case: `a.b.md` passes, `README.MD` does not. A name whose only
// dot comes first, such as `.md`, has no ending and is refused.
bool is_markdown_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  return ext == "md" || ext == "markdown";
}

// Returns a clean relative path or throws: `team\.//notes/a.md` becomes `team/notes/a.md`.
// Backslashes are turned first, so the checks for a leading slash and for `..` see both ways of
// writing a path.
std::string normalize_kb_delete_path(std::string_view path) {
  std::string s(text::trim(path));
  if (s.empty()) throw Error("Empty path");
  for (char& c : s)
    if (c == '\\') c = '/';
  if (s.front() == '/') throw Error(fmt::format("Invalid KB path: {}", path));
  // These are views into s, which must stay unchanged until joined is built.
  std::vector<std::string_view> pieces;
  std::string_view rest = s;
  while (true) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    // Refused wherever it stands, even where the path would stay inside, as in `a/../b.md`.
    if (piece == "..") throw Error(fmt::format("Path traversal not allowed: {}", path));
    if (!piece.empty() && piece != ".") pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Reached by input such as `.` or `./`, which names the folder itself and no file.
  if (pieces.empty()) throw Error(fmt::format("Path traversal not allowed: {}", path));
  std::string joined;
  for (std::string_view piece : pieces) {
    if (!joined.empty()) joined += '/';
    joined += piece;
  }
  if (!is_markdown_name(pieces.back()))
    throw Error(fmt::format("Only markdown files can be deleted: {}", joined));
  return joined;
}

// The first folder is the category: `guides/a.md` gives `guides`. Without a slash, find returns
// npos and the whole name is returned.
std::string category_from_path(std::string_view relative_path) {
  return std::string(relative_path.substr(0, relative_path.find('/')));
}

bool folder_has_marker_docs(const fs::path& folder) {
  std::error_code ec;
  // Two cheap lookups that spare the walk in the usual case. Without either marker, one Markdown
  // file anywhere below is enough.
  for (const char* marker : {"project-overview.md", "architecture.md"})
    if (fs::symlink_status(folder / marker, ec).type() != fs::file_type::not_found && !ec) return true;
  return count_md_files(folder) > 0;
}

std::string shared_kb_display_name(std::string_view segment) {
  std::string s = text::to_lower(text::trim(segment));
  if (s == "school") return "School Knowledge";
  if (s == "personal") return "My Knowledge";
  return "Company Knowledge";
}

std::string chrono_date_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills the caller's own struct, where plain localtime shares one between threads. The stamp is
  // the local day, and its ten characters fit buf.
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// The result names a folder under `team-notes`, so free text must not pass through: `Decision `
// becomes `decisions`, and an unknown or empty type becomes `note`.
std::string normalize_note_type(std::string_view note_type) {
  std::string s = text::ascii_lower(text::trim(note_type));
  if (s == "onboarding" || s == "onboard") return "onboarding";
  if (s == "decisions" || s == "decision") return "decisions";
  if (s == "incidents" || s == "incident") return "incidents";
  return "note";
}

namespace {

// A front-matter value: quotes become apostrophes, and line breaks spaces so
// that a title cannot end the front matter early.
std::string front_matter_value(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '"') c = '\'';
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

// Keep the title on the second line: note_file_name compares that line to tell whether an existing
// file is the same note. The heading carries the title unchanged, with its quotes. The type goes
// in as given, so callers normalise it first.
std::string format_team_note_markdown(std::string_view title, std::string_view note_type,
                                      std::string_view project_label, std::string_view body) {
  return fmt::format(
      "---\ntitle: \"{}\"\ntype: {}\nproject: \"{}\"\nsource: quenza\ncreated: {}\n---\n\n# {}\n\n{}\n",
      front_matter_value(title), note_type, front_matter_value(project_label), chrono_date_stamp(),
      title, text::trim(body));
}

// Adds and overwrites but deletes nothing: a file that is gone from source stays in target. The
// paths in keep are relative to source with forward slashes; such files are skipped and not
// counted. An error midway leaves the files copied so far in place.
std::uint64_t copy_md_files(const fs::path& source, const fs::path& target,
                            const std::set<std::string>& keep) {
  if (!path_exists(source)) return 0;
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) throw Error(os_error_text(ec));
  std::uint64_t copied = 0;
  const fs::path real_root = real_root_of(source);
  for (const KbMarkdownFile& file : markdown_files_below(source)) {
    if (keep.count(file.relative.generic_string())) continue;
    fs::path dest = target / file.relative;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) throw Error(os_error_text(ec));
    std::string bytes = read_file_in(file.path, real_root).value();
    // Written beside the destination and renamed: a link standing at the
    // destination is replaced, never followed.
    write_file_atomic(dest, bytes).value();
    ++copied;
  }
  return copied;
}

std::uint64_t count_md_files(const fs::path& folder) { return markdown_files_below(folder).size(); }

// The root is resolved as well, so a clone that is itself reached through a link is compared by
// its real place.
bool canonical_inside(const fs::path& path, const fs::path& root) {
  return resolves_inside(path, real_root_of(root));
}

fs::path kb_folder_in_clone(const fs::path& clone, std::string_view folder) {
  std::string_view trimmed = text::trim(folder);
  if (!is_relative_kb_folder(trimmed))
    throw Error("Invalid knowledge folder: use a relative folder inside the knowledge repository");
  if (trimmed.empty() || trimmed == ".") return clone;
  fs::path joined = clone / fs::path(std::string(trimmed));
  // A folder of the clone may be a link that came with the repository, or
  // another organisation's clone inside the one used without an organisation.
  std::string relative(trimmed);
  for (char& c : relative)
    if (c == '\\') c = '/';
  // A folder that does not exist yet cannot be resolved, so it is judged by its name and the
  // nested-repository filter alone.
  if ((path_exists(joined) && !canonical_inside(joined, clone)) ||
      NestedRepoFilter(clone).folder_nested(relative))
    throw Error("Invalid knowledge folder: use a relative folder inside the knowledge repository");
  return joined;
}

// The tail is kept whole and the stem gives way, counted in bytes. With room for 5, the six bytes
// of `abcdé` would be cut inside the last letter, so end steps back from 5 to 4 and `abcd`
// remains. A tail at or over the limit leaves no stem.
std::string fit_file_name(std::string_view stem, std::string_view tail) {
  std::size_t room = tail.size() >= kFileNameMax ? 0 : kFileNameMax - tail.size();
  if (stem.size() > room) {
    std::size_t end = room;  // on a character boundary
    while (end > 0 && (static_cast<unsigned char>(stem[end]) & 0xC0) == 0x80) --end;
    stem = stem.substr(0, end);
  }
  return std::string(stem) + std::string(tail);
}

std::uint64_t sweep_app_temp_files(const fs::path& clone) {
  std::uint64_t removed = 0;
  if (!path_exists(clone)) return removed;
  // Collected first and deleted afterwards, so the walk does not run over a folder that is
  // changing under it.
  std::vector<fs::path> found;
  walk_skipping_ignored(clone, [&](const WalkEntry& e) {
    if (e.ok() && e.depth > 0 && e.type == WalkEntry::Type::File &&
        is_temp_file_name(e.path.filename().native()))
      found.push_back(e.path);
    return true;
  });
  for (const fs::path& file : found) {
    std::error_code ec;
    // A file that is already gone or cannot be removed is passed over and not counted.
    if (fs::remove(file, ec)) ++removed;
  }
  // Never staged either: a copy being written while git runs stays out.
  fs::path exclude = clone / ".git" / "info" / "exclude";
  std::error_code ec;
  if (fs::is_directory(clone / ".git", ec)) {
    // Has no slash, so git applies it at each depth. It matches names such as `.note.md.17.part`.
    // Finding it in the file already means there is nothing to add, so repeated sweeps do not grow
    // the file.
    constexpr std::string_view kPattern = ".*.*.part";
    auto existing = read_file(exclude);
    std::string text = existing ? *existing : std::string();
    if (text.find(kPattern) == std::string::npos) {
      fs::create_directories(exclude.parent_path(), ec);
      // Without this the text added next would run on from an unfinished last line and spoil that
      // line's pattern.
      if (!text.empty() && text.back() != '\n') text += '\n';
      text += "# temporary copies of the app\n";
      text += kPattern;
      text += '\n';
      best_effort("Keeping temporary copies out of git", [&] { write_file_atomic(exclude, text).value(); });
    }
  }
  return removed;
}

// An empty path is not a usable pathspec, so the root is spelled `.`, which stands for the whole
// repository.
std::string kb_pathspec(std::string_view folder) {
  std::string_view s = strip_chars(folder, '/');
  if (s.empty() || s == ".") return ".";
  return std::string(s);
}

}  // namespace quenza

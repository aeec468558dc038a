// Which files an import considers: kinds, names, and the folder walk.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "knowledge/file_safety.hpp"
#include "knowledge/knowledge.hpp"
#include "util/text.hpp"
#include "util/walk.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

// Entries are lower case and have no dot, and the lookup compares bytes exactly, so an extension
// must be lower-cased first, as both functions below do.
constexpr std::array<std::string_view, 9> kConvertedOrCopied = {
    "md", "markdown", "pdf", "csv", "xls", "xlsx", "ods", "txt", "docx"};
constexpr std::array<std::string_view, 5> kImages = {"png", "jpg", "jpeg", "gif", "webp"};
constexpr std::array<std::string_view, 8> kSkippedDirs = {
    ".git", "dist", "build", ".next", "target", ".memory", "__pycache__", "node_modules"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

bool is_allowed_ext(std::string_view ext) {
  std::string lower = text::ascii_lower(ext);
  return contains(kConvertedOrCopied, lower) || contains(kImages, lower);
}

bool is_image_ext(std::string_view ext) { return contains(kImages, text::ascii_lower(ext)); }

std::optional<std::string> file_name_of(const fs::path& path) {
  std::string_view name = last_path_component(path.native());
  if (name.empty() || !text::is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

// Only the last dot cuts: "a.tar.gz" gives "a.tar", while ".env" keeps its whole name because its
// dot comes first. An empty name, or a stem that is not valid UTF-8, gives nullopt.
std::optional<std::string> file_stem_of(const fs::path& path) {
  std::string_view name = last_path_component(path.native());
  if (name.empty()) return std::nullopt;
  auto dot = name.rfind('.');
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  if (!text::is_valid_utf8(stem)) return std::nullopt;
  return std::string(stem);
}

// Replacing needs the explicit word: " Replace " is trimmed and lower-cased into a match, while an
// absent or unknown value means KeepBoth.
OnDuplicate parse_on_duplicate(const std::optional<std::string>& value) {
  if (!value) return OnDuplicate::KeepBoth;
  return text::ascii_lower(text::trim(*value)) == "replace" ? OnDuplicate::Replace
                                                            : OnDuplicate::KeepBoth;
}

std::vector<fs::path> walk_import_sources(const fs::path& dir) {
  // Five levels below the chosen folder; links are not followed.
  WalkOptions options{{kSkippedDirs.begin(), kSkippedDirs.end()}, 5, true};
  std::vector<fs::path> out;
  walk_tree(dir, options, [&](const WalkEntry& e) {
    // Depth 0 is the chosen folder itself. Entries that report an error are passed over, and
    // extensions are not checked here, so the result can hold files that is_allowed_ext refuses.
    if (e.depth > 0 && e.ok() && e.type == WalkEntry::Type::File) out.push_back(e.path);
    return true;
  });
  return out;
}

std::vector<fs::path> collect_file_sources(const std::vector<std::string>& paths) {
  std::vector<fs::path> out;
  for (const std::string& p : paths) {
    struct stat st {};
    // stat follows links, so a link given directly counts as its target, unlike one met inside a
    // folder. Paths that fail are dropped without an error, and a file given both directly and
    // through its folder appears twice.
    if (p.empty() || ::stat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      out.emplace_back(p);
    } else if (S_ISDIR(st.st_mode)) {
      auto files = walk_import_sources(p);
      out.insert(out.end(), files.begin(), files.end());
    }
  }
  return out;
}

std::uint64_t count_md_in_dir(const fs::path& dir) {
  // Three levels, nothing skipped, files reached through links counted.
  WalkOptions options{{}, 3, false};
  std::uint64_t count = 0;
  walk_tree(dir, options, [&](const WalkEntry& e) {
    // Links go on to is_regular_file, which resolves them, so a broken link is not counted.
    if (e.depth == 0 || !e.ok() || e.type == WalkEntry::Type::Directory) return true;
    std::error_code ec;
    if (!fs::is_regular_file(e.path, ec) || ec) return true;
    auto ext = ext_of(e.path);
    if (ext && (*ext == "md" || *ext == "markdown")) ++count;
    return true;
  });
  return count;
}

}  // namespace quenza

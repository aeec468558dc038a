// Which files an import considers: kinds, names, and the folder walk.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "knowledge/file_safety.hpp"
#include "knowledge/knowledge.hpp"
#include "knowledge/internal.hpp"
#include "util/text.hpp"

namespace quenza {

namespace fs = std::filesystem;
using namespace knowledge_detail;

namespace {

constexpr std::array<std::string_view, 9> kConvertedOrCopied = {
    "md", "markdown", "pdf", "csv", "xls", "xlsx", "ods", "txt", "docx"};
constexpr std::array<std::string_view, 5> kImages = {"png", "jpg", "jpeg", "gif", "webp"};
constexpr std::array<std::string_view, 8> kSkippedDirs = {
    ".git", "dist", "build", ".next", "target", ".memory", "__pycache__", "node_modules"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The last component's text, trailing separators ignored; empty for
// "", "/", "." and "..".
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path == "." || path == "..") return {};
  return path;
}

bool is_skipped_dir_name(const fs::path& dir) {
  return contains(kSkippedDirs, last_component(dir.native()));
}

// Depth first in listing order; `level` is the folder's own level.
void walk(const fs::path& dir, int level, int max_level, bool skip_tool_dirs,
          std::vector<fs::path>& out) {
  if (level + 1 > max_level) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    fs::file_status st = it->symlink_status(kind_ec);
    if (kind_ec || fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      if (skip_tool_dirs && is_skipped_dir_name(it->path())) continue;
      walk(it->path(), level + 1, max_level, skip_tool_dirs, out);
    } else if (fs::is_regular_file(st)) {
      out.push_back(it->path());
    }
  }
}

}  // namespace

bool is_allowed_ext(std::string_view ext) {
  std::string lower = ascii_lower(ext);
  return contains(kConvertedOrCopied, lower) || contains(kImages, lower);
}

bool is_image_ext(std::string_view ext) { return contains(kImages, ascii_lower(ext)); }

std::optional<std::string> file_name_of(const fs::path& path) {
  std::string_view name = last_component(path.native());
  if (name.empty() || !valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> file_stem_of(const fs::path& path) {
  std::string_view name = last_component(path.native());
  if (name.empty()) return std::nullopt;
  auto dot = name.rfind('.');
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  if (!valid_utf8(stem)) return std::nullopt;
  return std::string(stem);
}

OnDuplicate parse_on_duplicate(const std::optional<std::string>& value) {
  if (!value) return OnDuplicate::KeepBoth;
  return text::ascii_lower(text::trim(*value)) == "replace" ? OnDuplicate::Replace
                                                            : OnDuplicate::KeepBoth;
}

std::vector<fs::path> walk_import_sources(const fs::path& dir) {
  std::vector<fs::path> out;
  if (is_skipped_dir_name(dir)) return out;
  walk(dir, 0, 5, true, out);
  return out;
}

std::vector<fs::path> collect_file_sources(const std::vector<std::string>& paths) {
  std::vector<fs::path> out;
  for (const std::string& p : paths) {
    struct stat st {};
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
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  std::uint64_t count = 0;
  // Same walk, but nothing skipped and files reached through links counted.
  std::vector<std::pair<fs::path, int>> stack{{dir, 0}};
  while (!stack.empty()) {
    auto [current, level] = stack.back();
    stack.pop_back();
    if (level + 1 > 3) continue;
    fs::directory_iterator it(current, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code kind_ec;
      fs::file_status own = it->symlink_status(kind_ec);
      if (kind_ec) continue;
      if (fs::is_directory(own)) {
        stack.emplace_back(it->path(), level + 1);
        continue;
      }
      if (!fs::is_regular_file(it->status(kind_ec)) || kind_ec) continue;
      auto ext = ext_of(it->path());
      if (ext && (*ext == "md" || *ext == "markdown")) ++count;
    }
    ec.clear();
  }
  return count;
}

}  // namespace quenza

// The description of a source folder for the document prompts: an indented
// tree of folders and source files, and the start of each key file.
#include <algorithm>
#include <system_error>

#include "analysis/pipeline.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/root_guard.hpp"
#include "util/walk.hpp"

namespace quenza::analysis {

namespace fs = std::filesystem;

namespace {

// The cap counts folders and files together. Once it is reached the walk still goes on, because
// key files are collected whatever the length of the tree.
constexpr std::size_t kMaxTreeLines = 300;
constexpr std::size_t kKeyFileChars = 3000;

const WalkOptions& scan_walk_options() {
  static const WalkOptions options{
      {"node_modules", ".git", "target", "dist", "build", ".next", ".nuxt", "__pycache__", ".venv", "venv",
       ".cargo", "coverage", ".turbo", ".cache", "out"},
      6,
      true};
  return options;
}

// The whole name has to match, but letter case does not count, since both sides are lowered:
// "Readme.MD" is a key file, "package.json.bak" is not. The lowered list is built once, on the
// first call.
bool is_key_file(std::string_view name) {
  static const std::vector<std::string> lowered = [] {
    std::vector<std::string> out;
    for (std::string_view key :
         {"package.json", "Cargo.toml", "requirements.txt", "pom.xml", "build.gradle", "go.mod", "Gemfile",
          "composer.json", "README.md", "readme.md", "ARCHITECTURE.md", "docker-compose.yml", "Dockerfile",
          ".env.example"})
      out.push_back(text::to_lower(key));
    return out;
  }();
  std::string lower = text::to_lower(name);
  return std::find(lowered.begin(), lowered.end(), lower) != lowered.end();
}

// Only the text after the last dot counts, and case matters: "a.test.ts" is judged by "ts", while
// "Main.CPP" is not listed. A name whose only dot comes first, such as ".json", has no extension
// here.
bool is_listed_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  for (std::string_view listed : {"rs", "ts", "js", "py", "kt", "go", "rb", "cs", "md", "java", "dart", "json",
                                  "yaml", "toml", "tsx", "jsx", "cpp", "vue", "yml", "sql", "swift", "c", "h",
                                  "svelte"})
    if (ext == listed) return true;
  return false;
}

// The comparison works on the path text alone and does not touch the disk. It gives an empty path
// when no relative form exists, for example between an absolute and a relative path, and then the
// full path is shown.
std::string relative_text(const fs::path& path, const fs::path& root) {
  fs::path rel = path.lexically_relative(root);
  return text::to_valid_utf8(rel.empty() ? path.string() : rel.string());
}

}  // namespace

RepositoryScan scan_repository(const std::string& folder) {
  RepositoryScan scan;
  const fs::path root(folder);
  const fs::path real_root = real_root_of(root);
  std::vector<std::string> lines;
  walk_tree(root, scan_walk_options(), [&](const WalkEntry& entry) {
    if (!entry.ok()) return true;
    // Depth 0 is the scanned folder itself. Its path may end in a slash, and filename() would then
    // be empty.
    std::string name(entry.depth == 0 ? last_path_component(entry.path.native()) : entry.path.filename().native());
    std::string indent(entry.depth * 2, ' ');
    std::string shown = text::to_valid_utf8(name);
    if (entry.type == WalkEntry::Type::Directory) {
      if (lines.size() < kMaxTreeLines) lines.push_back(indent + "\U0001F4C1 " + shown + "/");
      return true;
    }
    // This test and the extension test are independent: "package.json" lands in both the key files
    // and the tree, "Dockerfile" only in the key files.
    if (is_key_file(name)) {
      // A checkout from a remote may plant a link to a local secret, which
      // would otherwise go into a model prompt.
      if (is_readable_file_in(entry, real_root)) {
        if (auto text = read_utf8_prefix_in(entry.path, real_root, kKeyFileChars)) {
          scan.key_files += "### " + relative_text(entry.path, root) + "\n```\n" + text->text + "\n```\n\n";
        }
      }
    }
    if (is_listed_extension(name) && lines.size() < kMaxTreeLines) lines.push_back(indent + shown);
    return true;
  });
  // Newlines go between the lines only, so the tree has none at its end and stays empty when
  // nothing was listed.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) scan.tree += '\n';
    scan.tree += lines[i];
  }
  return scan;
}

}  // namespace quenza::analysis

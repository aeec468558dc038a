/*
 * Walks a source tree, ranks the files it knows by name or extension, and reads the best of them
 * line by line into routes and declarations, rendered as one Markdown document. The ranking comes
 * before the reading because it decides which files are kept, and the rendering comes last because
 * it prints the totals and the fingerprint. Writing compares that fingerprint with the stored one,
 * and since it is made from file contents, the whole scan runs even when nothing has changed.
 */
#include "sources/code_map.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "retrieval/code_index.hpp"
#include "util/code_line.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"
#include "util/root_guard.hpp"
#include "util/walk.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFiles = 400;
// Applies to each file: text past this limit gives no symbols and does not enter the fingerprint.
constexpr std::size_t kMaxChars = 80000;
// The row limits cut only the rendered tables; the vectors in CodeMap keep all hits.
constexpr std::size_t kHotRows = 40;
constexpr std::size_t kApiRows = 80;
constexpr std::size_t kSymbolRows = 200;

constexpr std::array<std::string_view, 16> kKeyFiles = {
    "package.json", "Cargo.toml",   "requirements.txt", "pom.xml",
    "build.gradle", "go.mod",       "Gemfile",          "composer.json",
    "README.md",    "readme.md",    "ARCHITECTURE.md",  "docker-compose.yml",
    "Dockerfile",   ".env.example", "application.yml",  "application.properties"};

constexpr std::array<std::string_view, 16> kSourceExtensions = {"rs", "ts",  "tsx", "js", "jsx",   "py",
                                                                "java", "kt", "go",  "rb", "cs",    "cpp",
                                                                "c",  "h",   "swift", "dart"};

template <std::size_t N>
bool in_list_ascii_ci(const std::array<std::string_view, N>& list, std::string_view item) {
  std::string lower = text::ascii_lower(item);
  return std::any_of(list.begin(), list.end(), [&](std::string_view e) { return text::ascii_lower(e) == lower; });
}

// "main.RS" passes through its extension and "Dockerfile" through its full name. A name whose only
// dot comes first, such as ".ts", has no extension here and is refused.
bool is_mapped_file(std::string_view name) {
  if (in_list_ascii_ci(kKeyFiles, name)) return true;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return in_list_ascii_ci(kSourceExtensions, name.substr(dot + 1));
}

const WalkOptions& code_walk_options() {
  static const WalkOptions options{
      {".git", "node_modules", "target", "dist", "build", ".next", "__pycache__", "vendor", ".idea", ".vscode"},
      std::nullopt,
      true};
  return options;
}

// Purely lexical, so links are not resolved. The result is used for scoring, sorting, the
// fingerprint and the printed locations, and so has to be the same text on each run.
std::string root_relative(const fs::path& path, const fs::path& root) {
  std::string rel = text::to_valid_utf8(path.lexically_relative(root).string());
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

void scan_lines(std::string_view text, const std::string& file, CodeMap& map) {
  std::optional<std::pair<std::pair<std::string, std::string>, std::size_t>> pending;
  std::size_t number = 0;
  std::size_t start = 0;
  // With <= a text that ends in a newline yields one last empty line, and the break below ends the
  // loop there.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++number;
    std::string_view trimmed = text::trim(line);
    // The route is looked for before the symbol, so a line that holds both is paired with itself.
    if (auto route = extract_api_from_line(trimmed)) pending = std::make_pair(std::move(*route), number);
    if (auto symbol = extract_symbol_from_line(trimmed)) {
      if (pending) {
        map.apis.push_back({pending->first.first, pending->first.second, symbol->second, file, pending->second});
        pending.reset();
      }
      // This decides only the listing: by now the symbol may already have served as a route's
      // handler.
      bool listed = !(symbol->first == "impl" && (symbol->second.size() < 2 || symbol->second == "impl"));
      if (listed) map.symbols.push_back({symbol->first, symbol->second, file, number});
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

std::string render(const CodeMap& map) {
  std::string out = "# Code Map\n\n";
  out += "Deterministic structural index of the repository (no LLM). Use this for APIs, modules, and symbol lookup.\n\n";
  // The totals count everything found, also the rows that the tables below leave out.
  out += fmt::format("- **Files scanned:** {}\n", map.files_scanned);
  out += fmt::format("- **Symbols:** {}\n", map.symbols.size());
  out += fmt::format("- **API routes:** {}\n", map.apis.size());
  out += fmt::format("- **Fingerprint:** `{}`\n\n", map.fingerprint);
  out += "## Hot files\n\n| Score | Path |\n|------:|------|\n";
  for (std::size_t i = 0; i < map.hot_files.size() && i < kHotRows; ++i)
    out += fmt::format("| {} | `{}` |\n", map.hot_files[i].second, map.hot_files[i].first);
  out += "\n## API routes\n\n";
  if (map.apis.empty()) {
    out += "_No route annotations detected with current heuristics._\n\n";
  } else {
    out += "| Method | Route | Handler | File |\n|--------|-------|---------|------|\n";
    for (std::size_t i = 0; i < map.apis.size() && i < kApiRows; ++i) {
      const ApiHit& a = map.apis[i];
      out += fmt::format("| {} | `{}` | `{}` | `{}:{}` |\n", a.method, a.route, a.handler, a.file, a.line);
    }
    out += "\n";
  }
  out += "## Symbols\n\n| Kind | Name | Location |\n|------|------|----------|\n";
  for (std::size_t i = 0; i < map.symbols.size() && i < kSymbolRows; ++i) {
    const SymbolHit& s = map.symbols[i];
    out += fmt::format("| {} | `{}` | `{}:{}` |\n", s.kind, s.name, s.file, s.line);
  }
  // With 250 symbols the table shows 200 and this line names the other 50.
  if (map.symbols.size() > kSymbolRows)
    out += fmt::format("\n_\u2026and {} more symbols (truncated for RAG)._\n", map.symbols.size() - kSymbolRows);
  out += "\n";
  return out;
}

std::string os_text(const std::error_code& ec) { return os_error_text(ec); }

}  // namespace

std::string CodeMap::prompt_excerpt(std::size_t max_chars) const {
  // The limit counts characters, not bytes, so a multi-byte character is not cut in half. The
  // closing note comes on top of it.
  if (text::char_count(markdown) <= max_chars) return markdown;
  return std::string(text::take_chars(markdown, max_chars)) + "\n\n\u2026(code-map truncated)\u2026";
}

std::string hash_text(std::string_view text) { return content_hash(text); }

CodeMap extract_code_map(const fs::path& root) {
  // A clone of a remote may plant a link to a local secret.
  const fs::path real_root = real_root_of(root);
  std::vector<std::pair<std::string, fs::path>> found;  // relative path, path
  walk_tree(root, code_walk_options(), [&](const WalkEntry& entry) {
    // A failed entry is skipped, so one unreadable directory does not end the scan.
    if (!entry.ok() || entry.depth == 0) return true;
    if (!is_mapped_file(entry.path.filename().native()) || !is_readable_file_in(entry, real_root)) return true;
    found.emplace_back(root_relative(entry.path, root), entry.path);
    return true;
  });
  // Pairs of score and index into `found`, so that sorting moves no strings or paths.
  std::vector<std::pair<std::int32_t, std::size_t>> order;
  order.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) order.emplace_back(hot_path_score(found[i].first), i);
  // Equal scores fall back to the path, which makes the order independent of the order of the
  // walk. Both the cut below and the fingerprint rely on that.
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return found[a.second].first < found[b.second].first;
  });
  // Cut only after sorting, so of 1000 files found the 400 best ranked stay.
  if (order.size() > kMaxFiles) order.resize(kMaxFiles);

  CodeMap map;
  map.files_scanned = order.size();
  std::string fingerprint_input;
  for (const auto& [score, index] : order) {
    const std::string& rel = found[index].first;
    // Listed before the file is read, so a blank or unreadable file still counts as scanned and
    // can appear among the hot files.
    map.hot_files.emplace_back(rel, score);
    auto text = read_utf8_prefix_in(found[index].second, real_root, kMaxChars);
    if (!text || text->blank) continue;
    // The path goes in with the content hash, so a rename changes the fingerprint as an edit does.
    fingerprint_input += rel + "\n" + hash_text(text->text) + "\n";
    scan_lines(text->text, rel, map);
  }
  map.fingerprint = hash_text(fingerprint_input);
  map.markdown = render(map);
  return map;
}

WriteCodeMapResult write_code_map(const fs::path& memory_dir, const fs::path& root) {
  // Checked before anything is created, so a wrong root leaves no empty memory directory behind.
  if (!path_exists(root)) throw Error("Code root does not exist: " + root.string());
  std::error_code ec;
  fs::create_directories(memory_dir, ec);
  if (ec) throw Error(os_text(ec));
  WriteCodeMapResult result;
  result.map = extract_code_map(root);
  const fs::path md = memory_dir / "code-map.md";
  const fs::path hash = memory_dir / "code-map.hash";
  std::string stored;
  if (auto text = read_utf8_prefix_in(hash, real_root_of(memory_dir))) stored = std::string(text::trim(text->text));
  // Both conditions are needed: if code-map.md was deleted, a matching hash alone must not stop it
  // from being written again.
  if (stored == result.map.fingerprint && path_exists(md)) {
    result.unchanged = true;
    return result;
  }
  // Each through a temporary file: a cut-off run never leaves a partial map
  // behind a fingerprint that says it is current.
  write_file_atomic(md, result.map.markdown).value();
  // The hash goes last. If a run ends between the two writes, the older hash does not match the
  // changed tree, and the next run writes again.
  write_file_atomic(hash, result.map.fingerprint).value();
  result.written = true;
  return result;
}

}  // namespace quenza

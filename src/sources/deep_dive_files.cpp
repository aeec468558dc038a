// The file half of the live source dive: which files of a tree to read, how
// each scores against the question, and the excerpt around its best line.
#include <algorithm>

#include <fmt/format.h>

#include "retrieval/code_index.hpp"
#include "sources/deep_dive.hpp"
#include "util/phrase_match.hpp"
#include "util/root_guard.hpp"
#include "util/text.hpp"
#include "util/walk.hpp"

namespace quenza::sources {

namespace fs = std::filesystem;

namespace {

// Picks the code files of a tree, scores them against a question's terms and symbols, and cuts an
// excerpt around each file's best line. list_candidate_files walks the tree and appends what
// collect_symbol_files finds; score_files_against_terms then reads those files and keeps the ones
// with a score above zero, keyed by relative path. Both walks use the same options, so they skip
// the same folders. Matching is by substring on lower-cased text, so terms and symbols must arrive
// lower-cased.
constexpr std::string_view kCodeExtensions[] = {"rs",   "ts",    "tsx",   "js",     "jsx",  "py",
                                                "java", "kt",    "go",    "rb",     "cs",   "cpp",
                                                "c",    "h",     "swift", "dart",   "vue",  "xml",
                                                "gradle", "yml", "yaml",  "properties", "sql"};

// The files named after a symbol come on top, so a listing can reach 220 + 24 = 244 files.
constexpr std::size_t kCandidateLimit = 220;
constexpr std::size_t kSymbolFileLimit = 24;
constexpr std::size_t kSymbolWalkEntries = 8000;
// The cut drops only the end of a long file, so the line numbers of an excerpt stay right.
constexpr std::size_t kReadChars = 80000;

WalkOptions code_walk() {
  WalkOptions options;
  options.skipped_names = {".git", "node_modules", "target", "dist",  "build",
                           ".next", "__pycache__", "vendor", ".idea", ".vscode"};
  return options;
}

bool has_code_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  // The extension includes its dot: "Main.KT" gives ".KT", compared as "kt". A name without an
  // extension, or one ending in a lone dot, stops here.
  if (ext.size() < 2) return false;
  return phrase::equals_any(text::ascii_lower(std::string_view(ext).substr(1)), kCodeExtensions);
}

std::string relative_text(const fs::path& root, const fs::path& path, bool whole_when_outside) {
  fs::path rel = path.lexically_relative(root);
  std::string text = rel.empty() || *rel.begin() == ".." ? (whole_when_outside ? path.string() : std::string())
                                                          : rel.generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The text of a file inside the root when it is valid UTF-8, else empty.
std::string read_utf8(const fs::path& path, const fs::path& real_root) {
  Expected<std::string> text = read_file_in(path, real_root);
  // A failed read and invalid UTF-8 both become an empty text, which the scoring loop skips as
  // blank.
  if (!text || !text::is_valid_utf8(*text)) return {};
  return std::move(*text);
}

// Longer terms earn more: "orderservice" has 12 bytes and gives 6 + 8 = 14. If it is also a
// symbol, the line "public class orderservice {" adds 160 for "class " and 100 for the visibility
// word with a brace, 274 in all. The line must already be lower-cased.
std::int32_t line_score(const std::string& lower, const std::vector<std::string>& terms,
                        const std::vector<std::string>& symbols) {
  std::int32_t score = 0;
  for (const std::string& term : terms)
    if (text::contains(lower, term)) score += static_cast<std::int32_t>(term.size() / 2) + 8;
  for (const std::string& symbol : symbols) {
    if (!text::contains(lower, symbol)) continue;
    score += text::contains(lower, "class ") ? 160 : 40;
    bool visibility = text::contains(lower, "public ") || text::contains(lower, "private ") || text::contains(lower, "protected ");
    if (visibility && (text::contains(lower, "(") || text::contains(lower, "{"))) score += 100;
  }
  return score;
}

}  // namespace

bool is_file_inside_root(const fs::path& root, const fs::path& path) {
  return is_readable_file_in(path, real_root_of(root));
}

std::vector<fs::path> collect_symbol_files(const fs::path& root, const std::vector<std::string>& symbols) {
  std::vector<fs::path> found;
  if (symbols.empty()) return found;
  std::size_t entries = 0;
  walk_tree(root, code_walk(), [&](const WalkEntry& entry) {
    // Directories and other non-code entries count too, so this bounds the length of the walk and
    // not just the number of files tested.
    if (++entries > kSymbolWalkEntries) return false;
    if (!entry.ok() || entry.type != WalkEntry::Type::File || !has_code_extension(entry.path)) return true;
    std::string name = text::to_lower(entry.path.filename().string());
    // The stem ends at the first dot, not the last, so "orderservice.test.ts" is compared as
    // "orderservice".
    std::string_view stem = std::string_view(name).substr(0, name.find('.'));
    bool match = std::any_of(symbols.begin(), symbols.end(),
                             [&](const std::string& symbol) { return stem.starts_with(symbol); });
    if (match && std::find(found.begin(), found.end(), entry.path) == found.end()) found.push_back(entry.path);
    return found.size() < kSymbolFileLimit;
  });
  return found;
}

std::vector<fs::path> list_candidate_files(const fs::path& root, const std::vector<std::string>& symbols,
                                           CandidateMode mode) {
  std::vector<fs::path> files;
  walk_tree(root, code_walk(), [&](const WalkEntry& entry) {
    if (!entry.ok() || entry.type == WalkEntry::Type::Directory || !has_code_extension(entry.path)) return true;
    // A link counts only when it leads to a regular file inside the root.
    bool usable = entry.type == WalkEntry::Type::File ||
                  (entry.type == WalkEntry::Type::Symlink && is_file_inside_root(root, entry.path));
    if (usable) files.push_back(entry.path);
    // Ranking needs the whole list before it can cut, so only the first-found mode stops the walk
    // early.
    return mode == CandidateMode::Ranked || files.size() < kCandidateLimit;
  });
  if (mode == CandidateMode::Ranked) {
    struct Ranked {
      std::int32_t score;
      std::string rel;
      fs::path path;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(files.size());
    for (fs::path& f : files) {
      std::string rel = relative_text(root, f, false);
      // Braced initialisers are evaluated left to right, so the score is computed before rel is
      // moved away. Swapping the fields would break this.
      ranked.push_back({hot_path_score(rel), std::move(rel), std::move(f)});
    }
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
      // The path breaks ties, so which files survive the cut does not depend on the order of the
      // walk.
      return a.score != b.score ? a.score > b.score : a.rel < b.rel;
    });
    if (ranked.size() > kCandidateLimit) ranked.resize(kCandidateLimit);
    files.clear();
    for (Ranked& r : ranked) files.push_back(std::move(r.path));
  }
  // Added after the cut, so a file named after a symbol is read even when its path ranks low.
  for (fs::path& f : collect_symbol_files(root, symbols)) {
    if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(std::move(f));
  }
  return files;
}

std::map<std::string, FileHit> score_files_against_terms(const fs::path& root, const std::vector<fs::path>& files,
                                                         const std::vector<std::string>& terms,
                                                         const std::vector<std::string>& symbols) {
  std::map<std::string, FileHit> hits;
  const fs::path real_root = real_root_of(root);
  for (const fs::path& file : files) {
    if (!is_file_inside_root(root, file) && fs::is_symlink(file)) continue;
    std::string rel = relative_text(root, file, true);
    std::string rel_lower = text::to_lower(rel);
    std::string stem = file.stem().string();
    // A stem that is not valid UTF-8 becomes empty and earns no symbol points.
    std::string stem_lower = text::is_valid_utf8(stem) ? text::to_lower(stem) : std::string();

    std::string content = read_utf8(file, real_root);
    if (text::is_blank(content)) continue;
    std::vector<std::string_view> lines = text::split_lines(text::take_chars(content, kReadChars), text::LastLineCr::drop);

    std::int32_t total = 0;
    // Path points count once per file. With "orderservice" as both term and symbol,
    // src/OrderService.java starts at 25 + 400 + 80 = 505 before any line is scored.
    for (const std::string& term : terms)
      if (text::contains(rel_lower, term)) total += 25;
    for (const std::string& symbol : symbols) {
      if (text::contains(stem_lower, symbol)) total += 400;
      if (text::contains(rel_lower, symbol)) total += 80;
    }
    std::size_t best = 0;
    std::int32_t best_score = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::int32_t s = line_score(text::to_lower(lines[i]), terms, symbols);
      total += s;
      // Only a strictly better line takes over, so the first of equal lines wins. When just the
      // path matched, best stays 0 and the excerpt shows the top of the file.
      if (s > best_score) {
        best_score = s;
        best = i;
      }
    }
    if (total == 0) continue;
    // Up to 18 lines on each side of the best one. Index 30 gives first = 12 and end = 49, shown
    // as L13–L49; index 5 in a long file gives L1–L24.
    std::size_t first = best >= 18 ? best - 18 : 0;
    std::size_t end = std::min(lines.size(), best + 19);
    std::string block = fmt::format("### `{}` (L{}–L{})\n```\n", rel, first + 1, end);
    for (std::size_t i = first; i < end; ++i) {
      block += lines[i];
      block += '\n';
    }
    block += "```\n";
    // A relative path met a second time adds to the same hit's score instead of replacing it.
    auto [it, inserted] = hits.try_emplace(rel, FileHit{rel, {}, 0});
    it->second.score += total;
    if (it->second.excerpts.size() < 2) it->second.excerpts.push_back(std::move(block));
  }
  return hits;
}

}  // namespace quenza::sources

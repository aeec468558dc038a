// One hop along the imports of the dive's best files: which files of the
// same tree they name, shown compressed to their declarations.
#include "sources/deps.hpp"

#include <algorithm>
#include <set>

#include "sources/deep_dive.hpp"
#include "util/phrase_match.hpp"
#include "util/root_guard.hpp"
#include "util/text.hpp"
#include "util/walk.hpp"

namespace quenza::sources {

namespace fs = std::filesystem;

namespace {

// Compared with extensions that are already lower-cased and stripped of their dot, so entries must
// be written that way.
constexpr std::string_view kIndexedExtensions[] = {"rs", "ts", "tsx", "js", "jsx", "py",
                                                   "go", "java", "kt", "cs", "rb"};
// The order is the priority for a relative import without an extension: with both src/a.ts and
// src/a/index.ts indexed, "./a" from src picks src/a.ts.
constexpr std::string_view kSuffixes[] = {".ts", ".tsx", ".js",  ".jsx",      ".java",     ".kt",
                                          ".py", ".rs",  ".go",  "/index.ts", "/index.js", ".cs"};
constexpr std::string_view kJvmPlatform[] = {"java.", "javax.", "jakarta.", "kotlin."};
constexpr std::string_view kKeptStarts[] = {"import ", "from ", "use ", "package "};
constexpr std::string_view kRouteWords[] = {"Mapping", "Get", "Post"};

constexpr std::size_t kPrimaryLimit = 5;
constexpr std::size_t kParsedLines = 200;
constexpr std::size_t kRefsPerFile = 40;
// Equal to kDependencyLimit, so the first primary alone can fill the whole list.
constexpr std::size_t kPicksPerFile = 6;
constexpr std::size_t kDependencyLimit = 6;
constexpr std::size_t kBlockBytes = 1800;
constexpr std::size_t kTextBytes = 6000;

constexpr std::string_view kHeader =
    "# Dependency expansion (1-hop imports)\n\n"
    "Related files linked from the primary hits — compressed to APIs/symbols to save tokens.\n\n";

// "a.b.c" as the path "a/b/c".
std::string dots_to_slashes(std::string_view dotted) {
  std::string out(dotted);
  std::replace(out.begin(), out.end(), '.', '/');
  return out;
}

std::string without_hyphens(std::string s) {
  std::erase(s, '-');
  return s;
}

std::string_view strip_prefix_repeatedly(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// Gives the whole of `s` when `sep` is absent, so a plain name is its own last piece.
std::string_view last_piece(std::string_view s, std::string_view sep) {
  std::size_t at = s.rfind(sep);
  return at == std::string_view::npos ? s : s.substr(at + sep.size());
}

// The UTF-8 text of a file inside the root; empty when unreadable, not
// UTF-8, or reached through a link that leaves the root.
std::string read_inside(const fs::path& root, const std::string& rel) {
  fs::path path = root / rel;
  if (!is_file_inside_root(root, path)) return {};
  Expected<std::string> text = read_file_in(path, real_root_of(root));
  // A failed read and invalid UTF-8 both become the empty string, on which expand_dependencies
  // skips the file.
  return text && text::is_valid_utf8(*text) ? std::move(*text) : std::string();
}

// "a/B.TSX" gives "tsx". The empty check is needed because substr(1) on an empty view throws.
std::string lower_extension(std::string_view rel) {
  std::string ext = fs::path(std::string(rel)).extension().string();
  return ext.empty() ? std::string() : text::ascii_lower(std::string_view(ext).substr(1));
}

// Collects the texts between pairs of `quote`, but only those starting with '.', '/' or '@', so a
// bare package name such as 'react' is dropped. An unclosed quote ends the scan.
void quoted_refs(std::string_view line, char quote, std::vector<std::string>& out) {
  std::size_t pos = 0;
  while (true) {
    std::size_t open = line.find(quote, pos);
    if (open == std::string_view::npos) return;
    std::size_t close = line.find(quote, open + 1);
    if (close == std::string_view::npos) return;
    std::string_view inner = line.substr(open + 1, close - open - 1);
    if (!inner.empty() && (inner[0] == '.' || inner[0] == '/' || inner[0] == '@')) out.emplace_back(inner);
    pos = close + 1;
  }
}

// "a.b.c" adds "a/b/c" and then "c". A module without dots adds the same name twice, and
// expand_dependencies drops the repeat.
void module_refs(std::string_view module, std::vector<std::string>& out) {
  out.push_back(dots_to_slashes(module));
  out.emplace_back(last_piece(module, "."));
}

// Reads "from m import x" by its module m alone, and "import a, b" by a alone.
std::vector<std::string> python_refs(std::string_view line) {
  std::vector<std::string> out;
  if (line.starts_with("from ")) {
    auto words = text::split_whitespace(line.substr(5));
    if (words.empty()) return out;
    std::string_view module = words[0];
    if (module.starts_with('.')) {
      while (module.starts_with('.')) module.remove_prefix(1);
      // Without its leading dots a relative module is looked up by name, not by folder: ".pkg.mod"
      // gives "pkg/mod". "from . import x" leaves an empty reference here, which
      // expand_dependencies drops.
      out.push_back(dots_to_slashes(module));
    } else {
      module_refs(module, out);
    }
  } else if (line.starts_with("import ")) {
    std::string_view rest = line.substr(7);
    std::string_view name = text::trim(rest.substr(0, rest.find_first_of(", ")));
    if (!name.empty()) module_refs(name, out);
  }
  return out;
}

// Does not insist on a leading "import ", because the lines of a grouped Go import hold just the
// quoted path. "a/b/c" in quotes gives "c" and then "a/b/c".
std::vector<std::string> go_refs(std::string_view line) {
  std::string_view s = text::trim(strip_prefix_repeatedly(line, "import "));
  for (char quote : {'"', '\''}) {
    std::size_t open = s.find(quote);
    if (open == std::string_view::npos) continue;
    std::size_t close = s.find(quote, open + 1);
    if (close == std::string_view::npos) continue;
    std::string_view inner = s.substr(open + 1, close - open - 1);
    return {std::string(last_piece(inner, "/")), std::string(inner)};
  }
  return {};
}

// `import static a.b.C;` gives "C" and then "b/C". An import under kJvmPlatform gives nothing and
// so takes none of the kRefsPerFile places.
std::vector<std::string> jvm_refs(std::string_view line) {
  if (!line.starts_with("import ")) return {};
  std::string_view s = strip_prefix_repeatedly(line, "import ");
  s = text::trim(strip_prefix_repeatedly(s, "static "));
  while (s.ends_with(';')) s.remove_suffix(1);
  s = text::trim(s);
  if (s.empty() || phrase::starts_with_any(s, kJvmPlatform)) return {};
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    pieces.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::vector<std::string> out;
  std::string_view last = pieces.back();
  if (!last.empty() && last != "*") out.emplace_back(last);
  if (pieces.size() > 1) out.push_back(std::string(pieces[pieces.size() - 2]) + "/" + std::string(last));
  return out;
}

std::vector<std::string> csharp_refs(std::string_view line) {
  // A line with '=' is an alias or a variable declaration rather than a namespace import. `using
  // A.B.C;` goes on to give "C" and then "A/B/C".
  if (!line.starts_with("using ") || line.find('=') != std::string_view::npos) return {};
  std::string_view s = strip_prefix_repeatedly(line, "using ");
  while (s.ends_with(';')) s.remove_suffix(1);
  s = text::trim(s);
  if (s.empty() || s.starts_with("System")) return {};
  return {std::string(last_piece(s, ".")), dots_to_slashes(s)};
}

// The stem of a reference's last component, lower-cased, for look-up by name.
std::string reference_key(std::string_view reference) {
  // "a/b/Foo.ts" gives "foo". When the last component is empty, as in "a/b/", the whole reference
  // is lower-cased instead.
  std::string stem = fs::path(std::string(last_piece(reference, "/"))).stem().string();
  return text::to_lower(stem.empty() ? reference : std::string_view(stem));
}

// The search starts at the second character, so the leading dot of ".env" does not count as an
// extension.
bool has_extension(std::string_view target) {
  std::string_view last = last_piece(target, "/");
  return last.size() > 1 && last.find('.', 1) != std::string_view::npos;
}

}  // namespace

std::vector<BasenameEntry> build_basename_index(const fs::path& root) {
  std::vector<BasenameEntry> index;
  WalkOptions options;
  options.skipped_names = {".git", "node_modules", "target", "dist", "build", ".next", "__pycache__", "vendor"};
  walk_tree(root, options, [&](const WalkEntry& entry) {
    if (!entry.ok() || entry.type == WalkEntry::Type::Directory) return true;
    if (!is_file_inside_root(root, entry.path)) return true;
    std::string ext = entry.path.extension().string();
    // The size test must come first: it rejects "" and ".", and substr(1) on an empty extension
    // would throw.
    if (ext.size() < 2 || !phrase::equals_any(text::ascii_lower(std::string_view(ext).substr(1)), kIndexedExtensions))
      return true;
    std::string stem = entry.path.stem().string();
    if (stem.empty() || !text::is_valid_utf8(stem)) return true;
    std::string rel = text::to_valid_utf8(entry.path.lexically_relative(root).generic_string());
    // resolve_refs_to_paths compares these paths as plain strings with the "/" paths of
    // normalize_rel, so a backslash would hide a match.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    index.push_back({text::to_lower(stem), std::move(rel)});
    return true;
  });
  return index;
}

// `use a::b::C;` gives "C" and then "a/b/C". A glob such as `use a::*;` has nothing left of its
// last piece after the trimming and gives no reference.
std::vector<std::string> parse_rust_use(std::string_view line) {
  if (!line.starts_with("use ")) return {};
  std::string_view s = strip_prefix_repeatedly(line, "use ");
  while (s.ends_with(';')) s.remove_suffix(1);
  std::string whole(text::trim(s));
  text::replace_all(whole, "::{", "::");
  std::string_view last = text::trim(last_piece(whole, "::"));
  while (!last.empty() && (last.front() == '*' || last.front() == '{' || last.front() == '}')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == '*' || last.back() == '{' || last.back() == '}')) last.remove_suffix(1);
  last = text::trim(last);
  if (last.empty()) return {};
  std::string path = whole;
  text::replace_all(path, "::", "/");
  return {std::string(last), std::move(path)};
}

// An extension without a branch gives an empty list. For the first four, single-quoted references
// come before double-quoted ones, whatever their place in the line.
std::vector<std::string> parse_references(std::string_view extension, std::string_view line) {
  if (extension == "ts" || extension == "tsx" || extension == "js" || extension == "jsx") {
    std::vector<std::string> out;
    quoted_refs(line, '\'', out);
    quoted_refs(line, '"', out);
    return out;
  }
  if (extension == "py") return python_refs(line);
  if (extension == "rs") return parse_rust_use(line);
  if (extension == "go") return go_refs(line);
  if (extension == "java" || extension == "kt") return jvm_refs(line);
  if (extension == "cs") return csharp_refs(line);
  return {};
}

// Works on the text alone, without touching the disk. With dir "src/a" and reference "../b/./c",
// ".." removes a, "." is ignored and the result is "src/b/c".
std::string normalize_rel(std::string_view dir, std::string_view reference) {
  std::vector<std::string_view> kept;
  auto pieces = [](std::string_view s, auto&& f) {
    std::size_t start = 0;
    while (start <= s.size()) {
      std::size_t end = s.find('/', start);
      if (end == std::string_view::npos) end = s.size();
      f(s.substr(start, end - start));
      start = end + 1;
    }
  };
  pieces(dir, [&](std::string_view p) {
    if (!p.empty()) kept.push_back(p);
  });
  pieces(reference, [&](std::string_view p) {
    if (p.empty() || p == ".") return;
    if (p == "..") {
      // pop_back on an empty vector is undefined, so a surplus ".." is ignored: "../../x" from
      // "src" gives "x".
      if (!kept.empty()) kept.pop_back();
      return;
    }
    kept.push_back(p);
  });
  std::string out;
  for (std::string_view p : kept) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// A reference starting with '.' is matched by exact path, any other by file stem and then by part
// of the path. One reference adds at most one file, and one without a match is passed over.
std::vector<std::string> resolve_refs_to_paths(const std::vector<BasenameEntry>& index, const std::string& importer,
                                               const std::vector<std::string>& references) {
  // Seeding the set with the importer keeps a file from becoming its own dependency.
  std::set<std::string> picked{importer};
  std::vector<std::string> out;
  std::string dir = fs::path(importer).parent_path().string();
  std::replace(dir.begin(), dir.end(), '\\', '/');
  auto indexed = [&](const std::string& path) {
    return std::any_of(index.begin(), index.end(), [&](const BasenameEntry& e) { return e.path == path; });
  };
  for (const std::string& ref : references) {
    if (out.size() == kPicksPerFile) break;
    std::optional<std::string> pick;
    if (ref.starts_with('.')) {
      std::string target = normalize_rel(dir, ref);
      std::vector<std::string> candidates;
      // "./b" from src/a.ts tries src/b.ts, src/b.tsx and so on, with the bare src/b last;
      // "./b.js" tries only src/b.js.
      if (!has_extension(target))
        for (std::string_view suffix : kSuffixes) candidates.push_back(target + std::string(suffix));
      candidates.push_back(target);
      for (const std::string& c : candidates) {
        if (indexed(c) && !picked.contains(c)) {
          pick = c;
          break;
        }
      }
    } else {
      std::string key = reference_key(ref);
      // Hyphens are ignored on both sides, so "user-card" finds UserCard.tsx as well as
      // user-card.ts.
      std::string key_plain = without_hyphens(key);
      std::vector<const std::string*> matches;
      for (const BasenameEntry& e : index)
        if (e.stem == key || without_hyphens(e.stem) == key_plain) matches.push_back(&e.path);
      // Looser search for when no stem fits: the reference or its key may stand anywhere in a
      // path, so "auth" finds src/auth_service.ts.
      if (matches.empty()) {
        std::string needle = text::to_lower(ref);
        std::replace(needle.begin(), needle.end(), '.', '/');
        std::replace(needle.begin(), needle.end(), '\\', '/');
        for (const BasenameEntry& e : index) {
          std::string lower = text::to_lower(e.path);
          if (lower.find(needle) != std::string::npos || lower.find(key) != std::string::npos)
            matches.push_back(&e.path);
        }
      }
      if (!matches.empty()) {
        // Taking the smallest path makes the choice independent of the walk order. If that file is
        // already picked, the reference adds nothing; the next match is not tried.
        const std::string* smallest =
            *std::min_element(matches.begin(), matches.end(), [](auto* a, auto* b) { return *a < *b; });
        if (!picked.contains(*smallest)) pick = *smallest;
      }
    }
    if (pick) {
      // The set takes its copy before the move, which leaves `*pick` without a dependable value.
      picked.insert(*pick);
      out.push_back(std::move(*pick));
    }
  }
  return out;
}

std::string expand_dependencies(const fs::path& root, const std::vector<std::string>& primaries,
                                const DeclarationTest& is_declaration) {
  std::error_code ec;
  // The error_code overload reports a failed check as false instead of throwing.
  if (primaries.empty() || !fs::exists(root, ec)) return {};
  std::vector<BasenameEntry> index = build_basename_index(root);
  // Holds all primaries, also those past kPrimaryLimit, so none of them comes back as a
  // dependency.
  std::set<std::string> listed(primaries.begin(), primaries.end());
  std::vector<std::string> deps;
  // A primary that cannot be read still uses up one of the five places.
  for (std::size_t i = 0; i < primaries.size() && i < kPrimaryLimit && deps.size() < kDependencyLimit; ++i) {
    const std::string& primary = primaries[i];
    std::string content = read_inside(root, primary);
    if (content.empty()) continue;
    std::string ext = lower_extension(primary);
    std::vector<std::string> refs;
    // The lines are views into `content`, which must stay alive and unchanged while they are read.
    std::vector<std::string_view> lines = text::split_lines(content, text::LastLineCr::drop);
    for (std::size_t n = 0; n < lines.size() && n < kParsedLines && refs.size() < kRefsPerFile; ++n) {
      std::string_view line = text::trim(lines[n]);
      if (line.empty()) continue;
      for (std::string& ref : parse_references(ext, line)) {
        if (refs.size() == kRefsPerFile) break;
        // Empty references must go: the looser search in resolve_refs_to_paths finds an empty text
        // in every path and would pick an unrelated file.
        if (!ref.empty() && std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(std::move(ref));
      }
    }
    for (std::string& path : resolve_refs_to_paths(index, primary, refs)) {
      if (deps.size() == kDependencyLimit) break;
      if (listed.insert(path).second) deps.push_back(std::move(path));
    }
  }
  if (deps.empty()) return {};

  std::string out(kHeader);
  for (const std::string& dep : deps) {
    std::string content = read_inside(root, dep);
    if (text::is_blank(content)) continue;
    std::vector<std::string_view> lines = text::split_lines(content, text::LastLineCr::drop);
    std::vector<std::string> block{"### dep `" + dep + "` (compressed)", "```"};
    std::size_t total = 0;
    std::size_t retained = 0;
    for (std::size_t n = 0; n < lines.size(); ++n) {
      // `block` starts with two lines, heading and fence, so nine means seven kept lines. With
      // that many, reading ends after the first 121 lines; with fewer it goes on through the file.
      if (n > 120 && block.size() >= 9) break;
      std::string_view trimmed = text::trim(lines[n]);
      if (trimmed.empty()) continue;
      // `is_declaration` is tested before the call because calling an empty std::function throws.
      // An annotation that fails the first two tests needs a route word, so "@GetMapping" stays.
      bool keep = (is_declaration && is_declaration(trimmed)) || phrase::starts_with_any(trimmed, kKeptStarts) ||
                  (trimmed.starts_with('@') && phrase::contains_any(trimmed, kRouteWords));
      if (!keep) continue;
      // Cut from the untrimmed line, so the indentation still shows the nesting.
      std::string_view cut = text::take_chars(lines[n], 160);
      // The first line that would pass the budget ends the block. Newlines and fences are not
      // counted.
      if (total + cut.size() > kBlockBytes) break;
      total += cut.size();
      block.emplace_back(cut);
      ++retained;
    }
    // When no line qualified, the first 40 non-blank lines stand in, at most 40 × 120 = 4800
    // characters. kBlockBytes does not apply to them, but the kTextBytes check below does.
    if (retained == 0) {
      for (std::size_t n = 0, taken = 0; n < lines.size() && taken < 40; ++n) {
        if (text::is_blank(lines[n])) continue;
        block.emplace_back(text::take_chars(lines[n], 120));
        ++taken;
      }
    }
    block.emplace_back("```");
    std::string rendered;
    for (const std::string& line : block) rendered += line + "\n";
    // A block goes in whole or not at all, and the first that does not fit ends the list. The
    // blank line after a block and the notice are not counted, so the text can end slightly above
    // kTextBytes.
    if (out.size() + rendered.size() > kTextBytes) {
      out += "\n_…dependency expansion truncated…_\n";
      break;
    }
    out += rendered;
    out += '\n';
  }
  return out;
}

}  // namespace quenza::sources

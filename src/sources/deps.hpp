#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quenza::sources {

// Whether a trimmed source line starts a declaration; empty means none does.
using DeclarationTest = std::function<bool(std::string_view line)>;

struct BasenameEntry {
  std::string stem;  // lower-cased file stem
  std::string path;  // root-relative, "/" separators
};

// The source files of the tree by stem, in walk order.
std::vector<BasenameEntry> build_basename_index(const std::filesystem::path& root);

// The references one trimmed import line of a file with that (lower-case)
// extension names, in order.
std::vector<std::string> parse_references(std::string_view extension, std::string_view line);
std::vector<std::string> parse_rust_use(std::string_view line);

// The root-relative path a relative reference names from `dir`; ".." never
// climbs above the root.
std::string normalize_rel(std::string_view dir, std::string_view reference);

// Up to 6 indexed paths the references of `importer` name, in order found.
std::vector<std::string> resolve_refs_to_paths(const std::vector<BasenameEntry>& index, const std::string& importer,
                                               const std::vector<std::string>& references);

// The files the first 5 primaries import (one hop, at most 6), compressed to
// their declaration and import lines, as one Markdown text; empty when none.
// Never fails.
std::string expand_dependencies(const std::filesystem::path& root, const std::vector<std::string>& primaries,
                                const DeclarationTest& is_declaration);

}  // namespace quenza::sources

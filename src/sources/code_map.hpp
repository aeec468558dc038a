#pragma once
// The code map: a deterministic structural index of a source tree (hot
// files, declared routes, declarations), written as code-map.md with a
// fingerprint in code-map.hash so that an unchanged tree is seen as such.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenza {

struct ApiHit {
  std::string method;
  std::string route;
  std::string handler;
  std::string file;
  std::size_t line = 0;
};

struct SymbolHit {
  std::string kind;
  std::string name;
  std::string file;
  std::size_t line = 0;
};

struct CodeMap {
  std::string fingerprint;
  std::size_t files_scanned = 0;
  std::vector<std::pair<std::string, std::int32_t>> hot_files;
  std::vector<ApiHit> apis;
  std::vector<SymbolHit> symbols;
  std::string markdown;

  // The Markdown whole when it has at most `max_chars` characters, else that
  // many characters and "\n\n…(code-map truncated)…".
  std::string prompt_excerpt(std::size_t max_chars) const;
};

struct WriteCodeMapResult {
  CodeMap map;
  bool written = false;
  bool unchanged = false;
};

// Scans the tree under `root` (at most 400 files, the most central first).
CodeMap extract_code_map(const std::filesystem::path& root);

// Writes code-map.md and code-map.hash into `memory_dir` unless the stored
// fingerprint matches and code-map.md exists. Throws Error("Code root does
// not exist: <root>") or the file system's text.
WriteCodeMapResult write_code_map(const std::filesystem::path& memory_dir, const std::filesystem::path& root);

std::string hash_text(std::string_view text);

}  // namespace quenza

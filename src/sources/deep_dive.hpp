#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/ranking.hpp"
#include "util/runtime.hpp"

namespace quenza {
class App;
}

namespace quenza::sources {

// Whether a chat turn warrants a live dive into the project's source tree:
// a strong phrase decides first, then two or more citations whose best
// score is at least 0.14 say no, then weak words, "(", "." or "_" say yes.
bool should_deep_dive(std::string_view question, const std::vector<RagCitation>& citations);

// At most 12 distinct lower-case search terms of the question, longest
// first (earlier ones first among equal lengths), with camel-case pieces.
std::vector<std::string> query_terms(std::string_view question);

// At most 8 distinct lower-cased mixed-case identifiers of the question,
// longest first.
std::vector<std::string> extract_symbols(std::string_view question);

// Whether the lower-cased word is one of the dive's stop words.
bool is_dive_stop_word(std::string_view word);

// The Unicode Uppercase property.
bool is_uppercase_char(char32_t c);
// Maximal runs of letters, digits and "_", as typed.
std::vector<std::string_view> identifier_tokens(std::string_view s);
// Camel-case pieces of a word as typed: a new piece at every upper-case
// character but the first.
std::vector<std::string_view> camel_pieces(std::string_view word);


// One scored source file of a dive.
struct FileHit {
  std::string path;                   // root-relative, "/" separators
  std::vector<std::string> excerpts;  // at most 2 rendered blocks
  std::int32_t score = 0;
};

enum class CandidateMode { Ranked, FirstFound };

// The code files of one root: ranked by importance (220) or the first 220
// found, then the files named after a symbol. Never fails.
std::vector<std::filesystem::path> list_candidate_files(const std::filesystem::path& root,
                                                        const std::vector<std::string>& symbols, CandidateMode mode);

// At most 24 code files whose lower-cased stem begins with a symbol, among
// the first 8,000 entries of the walk.
std::vector<std::filesystem::path> collect_symbol_files(const std::filesystem::path& root,
                                                        const std::vector<std::string>& symbols);

// The given files that score against the terms and symbols, by
// root-relative path, each with an excerpt around its best line.
std::map<std::string, FileHit> score_files_against_terms(const std::filesystem::path& root,
                                                         const std::vector<std::filesystem::path>& files,
                                                         const std::vector<std::string>& terms,
                                                         const std::vector<std::string>& symbols);

// The project's stored code chunks that contain the question's longer terms,
// as one Markdown text; nothing when none match or the database fails.
Task<std::optional<std::string>> search_code_rag_fallback(App& app, std::string project_id, std::string question);

// Whether `path` (a link or not) is a regular file whose real location lies
// inside `root`, so that a planted link cannot pull in a file from elsewhere.
bool is_file_inside_root(const std::filesystem::path& root, const std::filesystem::path& path);

// One local tree to search, with the label that names it in the dive.
struct DiveRoot {
  std::string label;
  std::filesystem::path path;
};

// Deployment configuration that steers the roots toward the repositories a
// vocabulary refers to; empty disables its rules.
struct DiveAliasTable {
  std::vector<std::string> trigger_phrases;
  std::string trigger_fragment;
  std::vector<std::string> alias_name_fragments;
  std::vector<std::string> alias_path_fragments;
  std::vector<std::string> probe_name_words;
  std::vector<std::string> probe_path_words;
  std::string preferred_name_word;
  std::string preferred_path_fragment;
  std::vector<std::string> secondary_name_fragments;
};

// The compiled-in table (empty in this build).
const DiveAliasTable& builtin_dive_aliases();

// At most 6 existing trees for a question about the project, best first:
// its own folder and working copy and the organisation's projects that fit
// the question, else up to 4 organisation folders. Never fails.
Task<std::vector<DiveRoot>> resolve_dive_roots(App& app, std::string project_id, std::string question);
Task<std::vector<DiveRoot>> resolve_dive_roots(App& app, std::string project_id, std::string question,
                                               const DiveAliasTable& aliases);

// The result of one dive: the rendered excerpts (or the indexed-code
// fallback), the dependency expansion (possibly empty) and the rounds run.
struct DeepDivePacks {
  std::string primary;
  std::string dependencies;
  std::uint32_t rounds = 1;
};

// Up to 8 new search terms from the first 4 hits' file names and excerpts.
std::vector<std::string> follow_up_terms_from_hits(const std::vector<FileHit>& hits);

// The "# Live source dive" text of the hits within 12,000 bytes.
std::string render_primary(const std::vector<std::string>& terms, const std::vector<FileHit>& hits,
                           std::uint32_t rounds);

// The live dive for a question: its roots, one or two search rounds, the ten
// best files and their imports; the indexed-code fallback when the trees
// give nothing; nothing when the question has no search terms. With
// `tree_found`, it is set when the project has a local source tree to dive.
Task<std::optional<DeepDivePacks>> gather_deep_dive_packs(App& app, std::string project_id, std::string question,
                                                          bool* tree_found = nullptr);

// What the chat turn's knowledge context becomes with a dive.
struct DiveEnrichment {
  std::string text;
  bool dived = false;
  std::uint32_t rounds = 0;
  // The question warranted a dive with the knowledge retrieved, so the trees
  // were looked for.
  bool searched = false;
  // A local source tree was there to dive, whether or not a file matched.
  bool tree_found = false;
};

// The turn's knowledge packed with the dive's texts, when the question
// warrants a dive, within 4 × the pack (or planning pack) token budget.
// Never fails.
Task<DiveEnrichment> enrich_context_with_deep_dive_budgeted(App& app, std::string project_id, std::string question,
                                                            std::string knowledge, std::vector<RagCitation> citations,
                                                            bool planning);

}  // namespace quenza::sources

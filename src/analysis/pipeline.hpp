#pragma once
// The steps of a repository analysis: the working copy, the scan, the model
// runner and the generated documents, joined by execute_project_analysis.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/models.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

namespace analysis {

// ---- scan ------------------------------------------------------------------------

struct RepositoryScan {
  std::string tree;       // at most 300 lines, joined with line feeds
  std::string key_files;  // one "### <path>" block per key file, walk order
};

// The tree of folders and source files (six levels deep) and the first 3,000
// characters of each key configuration or documentation file. Never fails:
// a missing or skipped folder gives two empty texts. A key file reached
// through a symbolic link is read only when its target lies inside `folder`.
RepositoryScan scan_repository(const std::string& folder);

// ---- working copy ------------------------------------------------------------

// Clones `address` into `working_copy` (depth 1), or pulls when it already
// holds a checkout, streaming git's lines as analysis-log-<projectId>.
// Throws Error with the blank-address, refused-address, spawn, clone and
// cancellation texts.
Task<void> clone_git_repository(App& app, std::string project_id, std::string address,
                                std::filesystem::path working_copy);

// ---- model runner ------------------------------------------------------------

// The model mode and its candidates as every analysis call resolves them
// (advancing the "auto" rotation once). Throws the pool's or the provider
// context's text.
struct AnalysisCandidates {
  std::string mode;
  std::vector<ModelCandidate> candidates;
  ProviderKeys keys;
};
Task<AnalysisCandidates> resolve_analysis_candidates(App& app);

// The longest answer the runner takes for a document: the prompts ask for a
// few pages. A model that writes more is refused for this prompt (a log and
// a progress line say so) as if it had failed, and the next one is asked.
constexpr std::size_t kMaxDocumentBytes = 1024 * 1024;

// One analysis prompt answered by the first usable model candidate, starting
// at position `slot` of the list. Throws Error with the runner's texts.
Task<std::string> call_claude_for_analysis(App& app, std::string project_id, std::string prompt,
                                           std::uint32_t slot);

// ---- generated documents ---------------------------------------------------

struct KnowledgeDoc {
  std::string_view file_name;
  std::string_view title;
  std::string_view guidelines;
};
// The seven documents, in the order of the jobs and of the reuse test.
extern const std::array<KnowledgeDoc, 7> kKnowledgeDocs;

// The number of parallel model slots: the candidates of the model mode, 1..7.
Task<std::uint32_t> analysis_model_slot_count(App& app);

// The prompt of one document, bounded so that it fits one command-line
// argument (trailing key-file blocks are dropped when it would not).
std::string build_doc_prompt(const KnowledgeDoc& doc, std::string_view tree, std::string_view key_files,
                             std::string_view excerpt);
// A model answer without surrounding fences and white space.
std::string clean_doc_answer(std::string_view answer);

// Has the models write the seven documents into `memory_dir`. Throws only
// Error("Analysis cancelled by user."). Returns how many were written.
Task<std::size_t> generate_knowledge_docs(App& app, std::string project_id, std::filesystem::path memory_dir,
                                          std::string tree, std::string key_files, std::string excerpt);

// ---- the pipeline ------------------------------------------------------------

// The whole analysis of one project; throws Error with the failing step's text.
Task<void> execute_project_analysis(App& app, std::string project_id);

}  // namespace analysis

}  // namespace quenza

#include "voice/realtime/knowledge.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "db/pool.hpp"
#include "retrieval/chunks.hpp"
#include "retrieval/rank_index.hpp"
#include "retrieval/ranking.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"
#include "workspace/context_budget.hpp"

namespace quenza::voice {

namespace {

constexpr const char* kNoProject = "No project is selected. Ask the user to open a project in Quenza first.";
constexpr const char* kNoMatch =
    "No matching knowledge excerpts found for that question. Tell the user briefly that it is not in the "
    "project/company knowledge base, and offer to try a typed chat question or import more docs.";
constexpr const char* kLead = "KNOWLEDGE EXCERPTS (answer aloud from these only; 2–5 short sentences):\n";
constexpr std::size_t kBlockBytes = 1800;
// A spoken answer reads only excerpts that hold their own beside the best one:
// the project's rarity of each word decides the score's scale, so a fixed
// floor would keep every excerpt of a large project and none of a small one
// whose chunks all share the question's words.
constexpr double kMinScore = 0.01;
constexpr double kMinShareOfBest = 0.1;

// The heading when it is not blank, else the file name of the source path,
// else the whole path.
std::string citation_label(const RagCitation& c) {
  std::string_view heading = text::trim(c.heading);
  if (!heading.empty()) return std::string(heading);
  std::string name = std::filesystem::path(c.source_path).filename().string();
  return name.empty() || !text::is_valid_utf8(name) ? c.source_path : name;
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

Task<std::optional<RagRetrieval>> retrieve(App& app, std::string project_id, std::string question) {
  auto opening = get_pool(app);
  std::optional<DbPool> pool = co_await best_effort("Opening the database for a spoken question", std::move(opening));
  if (!pool) co_return std::nullopt;
  auto reading = project_rank_index(app, *pool, project_id, false);
  std::optional<std::shared_ptr<const ProjectRankIndex>> read =
      co_await best_effort("Reading the project's ranking index", std::move(reading));
  if (!read) co_return std::nullopt;
  std::shared_ptr<const ProjectRankIndex> index = std::move(*read);
  if (index->rows().empty()) co_return RagRetrieval{};
  ContextBudgets budgets = co_await load_context_budgets(app);
  std::size_t hits = std::max<std::size_t>(6, budgets.top_k_light / 2);
  std::size_t chars = budgets.rag_voice_chars;
  std::shared_ptr<const ranking::ChunkSource> chunks = std::move(index);
  RagRetrieval retrieval = co_await rank_chunks(app, std::move(project_id), std::move(question), std::move(chunks),
                                                hits, chars, kMinScore, true, false, true, kMinShareOfBest);
  co_return retrieval;
}

}  // namespace

Task<std::string> ask_knowledge(App& app, std::string project_id, std::string question) {
  if (text::is_blank(project_id)) co_return kNoProject;
  std::string trimmed(text::trim(question));
  if (trimmed.empty()) co_return "Empty question.";
  auto retrieval = co_await retrieve(app, std::move(project_id), std::move(trimmed));
  std::string_view block = retrieval ? text::trim(retrieval->context) : std::string_view();
  if (block.empty()) co_return kNoMatch;
  std::string out = kLead;
  std::string_view cut = cut_bytes(block, kBlockBytes);
  out += cut;
  if (cut.size() < block.size()) out += "…";
  if (!retrieval->citations.empty()) {
    out += "\n\nSOURCES (mention at most one): ";
    std::size_t n = std::min<std::size_t>(2, retrieval->citations.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += "; ";
      out += citation_label(retrieval->citations[i]);
    }
  }
  co_return out;
}

}  // namespace quenza::voice

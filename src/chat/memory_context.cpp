/*
 * Gathers the knowledge text for a question from a living context pack, scored chunks of the
 * project's rank index and, as a last resort, Markdown files. load_memory_context builds the pack
 * first, then tries retrieve_rag_context, and turns to file_fallback only when retrieval failed or
 * gave blank text and the kind of question allows it. The pack and the memory folder lookup run
 * under best_effort, so a failure there leaves a gap, whereas retrieve_rag_context passes errors
 * to its caller. names_project_knowledge asks the same index only whether a topic word occurs.
 */
#include "chat/memory_context.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "chat/task_prompt.hpp"
#include "db/pool.hpp"
#include "intel/context_intel.hpp"
#include "knowledge/knowledge.hpp"
#include "retrieval/rag.hpp"
#include "retrieval/rank_index.hpp"
#include "retrieval/recent.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/root_guard.hpp"
#include "util/test_seams.hpp"
#include "util/text.hpp"
#include "workspace/context_budget.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLivingPackLimit = 10000;
constexpr double kMinScore = 0.01;
// The two per-file limits count characters while kMemoryBytes counts bytes, so text outside ASCII
// reaches the byte limit sooner.
constexpr std::size_t kCompanyFileChars = 12000;
constexpr std::size_t kMemoryFileChars = 4000;
constexpr std::size_t kMemoryBytes = 20000;
constexpr std::string_view kMemoryHeading = "# Project Knowledge Context\n\n";

// The Markdown files of the company folder, walked in walk order, each cut
// to its first 12,000 characters; empty when no file could be read.
std::string company_text(const fs::path& repo, const fs::path& dir, std::string_view folder) {
  std::string sections;
  const fs::path real_root = real_root_of(dir);
  for (const fs::path& file : collect_md_files(dir)) {
    std::optional<TextPrefix> read = read_utf8_prefix_in(file, real_root, kCompanyFileChars);
    if (!read) continue;
    sections += fmt::format("## {} (KB)\n\n{}\n\n---\n\n", source_path_under(file, repo), read->text);
  }
  // The heading is added last, so a folder without a readable file gives an empty string, which
  // file_fallback takes as no company text.
  if (sections.empty()) return {};
  return fmt::format("# Company Knowledge Base ({})\n\n", folder) + sections;
}

// The extension exactly "md": the text after the name's last '.', which is
// not its first character.
bool is_md_name(std::string_view name) {
  auto dot = name.rfind('.');
  // "notes.md" passes with its dot at 5; ".md" fails because its dot is at 0, "notes.MD" because
  // case counts, and "README" because it has no dot.
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "md";
}

// The Markdown files directly in the memory folder, in listing order, each
// cut to 4,000 characters, while their blocks stay within 20,000 bytes.
// Nullopt when none was counted.
std::optional<std::string> memory_text(const fs::path& dir) {
  std::string out(kMemoryHeading);
  std::size_t total = 0;
  std::size_t counted = 0;
  const fs::path real_root = real_root_of(dir);
  std::error_code ec;
  // A folder that cannot be opened sets `ec`, so the loop is never entered and the result is
  // nullopt. An error while advancing ends the loop but keeps the blocks gathered so far.
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().native();
    if (!is_md_name(name) || !is_readable_file_in(path, real_root)) continue;
    std::optional<TextPrefix> read = read_utf8_prefix_in(path, real_root, kMemoryFileChars);
    if (!read) continue;
    std::string block = fmt::format("## {}\n\n{}\n\n---\n\n", text::to_valid_utf8(name), read->text);
    // The sum covers each block's heading and separator but not kMemoryHeading. The first block to
    // pass the limit is dropped whole and ends the walk: blocks of 9,000, 8,000 and 4,000 bytes
    // reach 17,000, then 21,000, so two are kept and a small file after them is not tried.
    total += block.size();
    if (total > kMemoryBytes) break;
    out += block;
    ++counted;
  }
  // `out` starts with the heading and is never empty, so only the counter tells whether a file was
  // added.
  if (counted == 0) return std::nullopt;
  return out;
}

// Whole files when retrieval gave nothing; never carries citations.
Task<RagRetrieval> file_fallback(App& app, std::string project_id, std::string living) {
  std::string company;
  {
    auto id = project_id;
    std::optional<std::string> folder = co_await project_kb_folder(app, std::move(id));
    if (folder) {
      fs::path repo = get_kb_repo_dir(app);
      std::string trimmed(text::trim(*folder));
      // The job owns copies of both values, so it does not depend on this coroutine's locals while
      // it runs elsewhere.
      auto read = [repo, trimmed]() -> std::string {
        std::optional<fs::path> dir = company_kb_dir(repo, trimmed);
        return dir ? company_text(repo, *dir, trimmed) : std::string();
      };
      company = co_await run_blocking(std::move(read));
    }
  }
  // An id that is not one folder name has no memory folder.
  auto id = project_id;
  Task<fs::path> find_dir = get_project_memory_dir(app, std::move(id));
  std::string what = "Finding the project's memory folder";
  std::optional<fs::path> memory_dir = co_await best_effort(std::move(what), std::move(find_dir));
  // Without a database there are no files to fall back on.
  Task<DbPool> open = get_pool(app);
  Expected<DbPool> pool = co_await attempt(std::move(open));
  if (!pool) co_return RagRetrieval{std::move(company), {}};
  std::optional<std::string> memory;
  if (memory_dir) {
    auto read = [dir = *memory_dir] { return memory_text(dir); };
    memory = co_await run_blocking(std::move(read));
  }
  if (!memory && company.empty()) co_return RagRetrieval{std::move(living), {}};
  // Parts are put in front one by one, so the final order is living pack, company text, project
  // memory. With company "C", pack "L" and no memory, the text is "L", "C" and then the bare
  // project heading.
  std::string out = memory ? std::move(*memory) : std::string(kMemoryHeading);
  if (!company.empty()) out = company + "\n" + out;
  if (!living.empty()) out = living + "\n" + out;
  co_return RagRetrieval{std::move(out), {}};
}

// The organisation's topics that bear on the question; without them the
// answer still has the project's own knowledge.
Task<std::string> living_context_pack(App& app, std::string question) {
#ifdef QUENZA_TEST_HOOKS
  if (auto fake = app.hooks<ChatTestSeams>().living_context_pack.get())
    co_return co_await fake(app, std::move(question), kLivingPackLimit);
#endif
  Task<std::string> pack = intel::build_living_context_pack(app, std::move(question), kLivingPackLimit);
  std::shared_ptr<spdlog::logger> logger = log::get("quenza_lib::commands::chat");
  std::string what = "The living context pack";
  std::optional<std::string> built = co_await best_effort(std::move(logger), std::move(what), std::move(pack));
  // A failed build becomes an empty string, which the callers already read as no pack.
  co_return std::move(built).value_or(std::string());
}

}  // namespace

Task<RagRetrieval> retrieve_rag_context(App& app, std::string project_id, std::string question) {
  DbPool pool = co_await get_pool(app);
  auto id = project_id;
  std::shared_ptr<const ProjectRankIndex> index = co_await project_rank_index(app, pool, std::move(id), true);
  // Without rows there is nothing to rank, so the budgets are not even loaded.
  if (index->rows().empty()) co_return RagRetrieval{};
  ContextBudgets budgets = co_await load_context_budgets(app);
  // Decided while `question` is still intact, since the ranking call below moves it away. The same
  // flag picks both limits and is handed to the ranking.
  const bool light = is_light_rag_query(question);
  const std::size_t hits = light ? budgets.top_k_light : budgets.top_k;
  const std::size_t chars = light ? budgets.rag_light_chars : budgets.rag_chars;
  std::shared_ptr<const ranking::ChunkSource> chunks = std::move(index);
  co_return co_await rank_chunks(app, std::move(project_id), std::move(question), std::move(chunks), hits, chars,
                                 kMinScore, light, false, false);
}

namespace {

// Joins opening the pool and reading the index in one task, so the single best_effort in
// names_project_knowledge covers a failure of either.
Task<std::shared_ptr<const ProjectRankIndex>> built_rank_index(App& app, std::string project_id) {
  DbPool pool = co_await get_pool(app);
  co_return co_await project_rank_index(app, pool, std::move(project_id), true);
}

}  // namespace

Task<bool> names_project_knowledge(App& app, std::string project_id, std::string question) {
  std::vector<std::string> words = topic_words(question);
  // A question without topic words is answered before the database is touched.
  if (words.empty()) co_return false;
  // Unreadable knowledge names nothing: the prompt stays social chat.
  Task<std::shared_ptr<const ProjectRankIndex>> reading = built_rank_index(app, std::move(project_id));
  std::string what = "Reading the project's ranking index for a short question";
  std::optional<std::shared_ptr<const ProjectRankIndex>> index = co_await best_effort(std::move(what), std::move(reading));
  if (!index || !*index) co_return false;
  // The reference stays valid because `index` holds the shared pointer until the function returns.
  const ProjectRankIndex& held = **index;
  co_return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return held.rows_holding(w) > 0; });
}

Task<RagRetrieval> load_memory_context(App& app, std::string project_id, std::string question) {
  auto q = question;
  std::string living = co_await living_context_pack(app, std::move(q));
  auto id = project_id;
  q = question;
  Task<RagRetrieval> retrieve = retrieve_rag_context(app, std::move(id), std::move(q));
  // A thrown error becomes a value here, so a database failure can still lead to the file fallback
  // or to the pack alone.
  Expected<RagRetrieval> retrieval = co_await attempt(std::move(retrieve));
  // A light question normally gets no whole files. One that asks for a verbatim extract or refers
  // back to earlier talk does, even when it is light.
  const bool fallback_allowed =
      !is_light_rag_query(question) || is_verbatim_extract_request(question) || is_referential_followup(question);
  auto logger = log::get("quenza_lib::commands::chat");
  // Text of nothing but white space counts as no result and goes on to the fallback decision.
  if (retrieval && !text::is_blank(retrieval->context)) {
    if (living.empty()) co_return std::move(*retrieval);
    // Only the text is changed, so the citations found by retrieval stay with the result.
    retrieval->context = living + "\n\n" + retrieval->context;
    co_return std::move(*retrieval);
  }
  if (!retrieval) {
    if (fallback_allowed)
      logger->warn("RAG retrieval failed ({}), falling back to full-file context", retrieval.error().what());
    else
      logger->warn("RAG failed for light query ({}); not falling back to full files", retrieval.error().what());
  } else if (fallback_allowed) {
    logger->info("RAG returned no chunks; falling back to capped full-file context");
  } else {
    logger->info("RAG empty for light query; skipping full-file fallback");
  }
  // The pack alone is the answer here, possibly empty, whether retrieval failed or merely found
  // nothing.
  if (!fallback_allowed) co_return RagRetrieval{std::move(living), {}};
  co_return co_await file_fallback(app, std::move(project_id), std::move(living));
}

}  // namespace quenza

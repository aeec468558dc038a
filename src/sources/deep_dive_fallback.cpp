// The dive's last resort: the code chunks the retrieval index stored
// earlier, found by a plain substring search in the database.
#include <fmt/format.h>

#include "db/pool.hpp"
#include "shell/app.hpp"
#include "sources/deep_dive.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace quenza::sources {

namespace {

// Looks up a question's longer words as substrings in the stored code chunks and renders the
// matching rows as one Markdown text. The words run from symbols_then_terms through a length
// filter into read_code_chunks, which returns rows in term order, so earlier terms get first claim
// on the block and byte limits. No usable term, a failed read and no renderable row all end in an
// empty result.
constexpr std::size_t kMinTermBytes = 5;
constexpr std::size_t kMaxTerms = 6;
constexpr std::size_t kMaxBlocks = 10;
constexpr std::size_t kMaxBytes = 12000;
constexpr std::size_t kContentChars = 2500;

struct ChunkRow {
  std::string path;
  std::string heading;
  std::string content;
};

// The symbols first, in their own order, then the other terms.
std::vector<std::string> symbols_then_terms(std::string_view question) {
  std::vector<std::string> terms = query_terms(question);
  std::vector<std::string> symbols = extract_symbols(question);
  // Walking backwards while inserting at the front keeps the symbols' own order: of [a, b], b goes
  // in first and a then lands before it. A symbol that is already a term stays where it is.
  for (auto it = symbols.rbegin(); it != symbols.rend(); ++it) {
    if (std::find(terms.begin(), terms.end(), *it) == terms.end()) terms.insert(terms.begin(), *it);
  }
  return terms;
}

// The code chunks holding any of the terms, at most 10 per term.
Task<std::vector<ChunkRow>> read_code_chunks(App& app, std::vector<std::string> terms, std::string project_id) {
  using Rows = std::vector<ChunkRow>;
  DbPool pool = co_await get_pool(app);
  auto query = [terms, project_id](sql::Connection& c) {
    Rows out;
    auto st = c.prepare(
        "SELECT source_path, heading, content FROM rag_chunks "
        "WHERE source = 'code' AND lower(content) LIKE lower(?1) "
        "ORDER BY (project_id IS ?2) DESC, (lower(source_path) LIKE lower(?1)) DESC, length(content) ASC "
        "LIMIT 10");
    // One prepared statement serves all terms, and it must be reset after stepping before it can
    // take new bindings.
    for (const std::string& term : terms) {
      st.reset();
      st.bind_all("%" + term + "%", project_id);
      while (st.step()) out.push_back({st.text_or(0), st.text_or(1), st.text_or(2)});
    }
    return out;
  };
  co_return co_await pool.with(std::move(query));
}

}  // namespace

Task<std::optional<std::string>> search_code_rag_fallback(App& app, std::string project_id, std::string question) {
  std::vector<std::string> terms;
  // The length counts bytes, so "auth" (4) is dropped while "retry" (5) stays. A dropped term uses
  // up none of the six places.
  for (std::string& t : symbols_then_terms(question))
    if (t.size() >= kMinTermBytes && terms.size() < kMaxTerms) terms.push_back(std::move(t));
  if (terms.empty()) co_return std::nullopt;

  // Without the index there is nothing to fall back on.
  Task<std::vector<ChunkRow>> read = read_code_chunks(app, std::move(terms), std::move(project_id));
  std::string what = "Reading the indexed code chunks";
  std::optional<std::vector<ChunkRow>> rows = co_await best_effort(std::move(what), std::move(read));
  if (!rows) co_return std::nullopt;

  std::string out =
      "# Indexed source dive (code RAG fallback)\n\n"
      "Live filesystem path was missing or empty — using previously indexed `source=code` chunks.\n\n";
  std::size_t blocks = 0;
  for (const ChunkRow& row : *rows) {
    if (text::is_blank(row.content)) continue;
    std::string block = fmt::format("### code-rag `{}` — {}\n```\n{}\n```\n", row.path, row.heading,
                                    text::take_chars(row.content, kContentChars));
    // The first block that does not fit ends the text, even if a later one is shorter. With 2,500
    // ASCII characters of content each, a fifth block cannot fit.
    if (out.size() + block.size() > kMaxBytes) break;
    out += block;
    out += '\n';
    if (++blocks == kMaxBlocks) break;
  }
  // The heading alone is no result.
  if (blocks == 0) co_return std::nullopt;
  co_return out;
}

}  // namespace quenza::sources

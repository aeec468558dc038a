/*
 * Keeps answers to earlier questions per project and serves them again while the project's indexed
 * chunks are unchanged. Storing and looking up share two keys: the hash of the normalised question
 * and a fingerprint of the chunk table, so a changed index hides old rows without touching them. A
 * lookup first declines short questions, follow-ups and questions that name an indexed file, then
 * tries the exact key, then compares word sets with stored questions. The served row gets its hit
 * counted, and its citations are read last in a separate step. Lookup failures become a miss,
 * while storing and clearing let database errors through.
 */
#include "retrieval/qa_cache.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "db/sqlite.hpp"
#include "retrieval/recent.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"
#include "util/hash.hpp"
#include "util/phrase_match.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace {

constexpr std::size_t kMinQuestionChars = 8;
constexpr std::size_t kMinAnswerChars = 40;
constexpr int kListedEntries = 100;

// Compared with the lowercased answer, so every entry has to be lower case. One phrase is enough
// to reject an answer, however long the rest of it is.
constexpr std::array<std::string_view, 13> kFailurePhrases = {
    "api error",        "all ai models failed", "no ai models available", "rate limit",
    "do not include",   "does not include",     "do not contain",         "does not contain",
    "do not provide",   "does not provide",     "excerpts do not",        "excerpts don't",
    "excerpts provided do not"};
// Too common to reject an answer alone; these count only when the answer also mentions the
// "retrieved knowledge excerpts".
constexpr std::array<std::string_view, 3> kExcerptHedges = {"do not", "primarily", "focus"};
constexpr std::array<std::string_view, 2> kContextHedges = {"do not", "does not"};
constexpr std::array<std::string_view, 11> kNoAnswerPhrases = {
    "no specific information",
    "no information related",
    "no information about",
    "knowledge base looks empty",
    "want me to search the public",
    "search the public internet",
    "additional information or a different source",
    "if you have further details",
    "if you have specific",
    "might be some confusion",
    "confusion regarding"};

Json stats_json(std::int64_t entries, std::int64_t hits, std::string message) {
  Json out = Json::object();
  out["entryCount"] = entries;
  out["totalHits"] = hits;
  out["message"] = std::move(message);
  return out;
}

// The query must take the project as its only parameter and give a number in its first column. A
// failed query and an empty result both read as 0, so callers cannot tell them apart.
std::int64_t count_or_zero(sql::Connection& db, const char* query, const std::string& project_id) {
  auto count = [&]() -> std::int64_t {
    auto st = db.prepare(query);
    st.bind(1, project_id);
    return st.step() ? st.get_int(0).value_or(0) : 0;
  };
  return best_effort("Counting for the knowledge fingerprint", count).value_or(0);
}

}  // namespace

// Both the exact key and the word sets start from this text, so a change here makes stored hashes
// unreachable. "Tier-2: what's new?" becomes "tier-2 what s new": the hyphen stays, the colon,
// apostrophe and question mark turn into spaces.
std::string normalize_question(std::string_view text) {
  std::string lower = text::to_lower(text);
  std::string replaced;
  replaced.reserve(lower.size());
  for (std::size_t pos = 0; pos < lower.size();) {
    std::size_t start = pos;
    // The call moves `pos` past one whole character, so the bytes from `start` to `pos` copy a
    // multi-byte letter intact.
    char32_t c = text::next_char(lower, pos);
    if (text::is_alnum(c) || text::is_space(c) || c == '-' || c == '_')
      replaced.append(lower, start, pos - start);
    else
      replaced.push_back(' ');
  }
  std::string out;
  // Joining the pieces with one space also drops the blanks that leading or trailing punctuation
  // left behind.
  for (std::string_view piece : text::split_whitespace(replaced)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

// Expects text from normalize_question; hashing the raw question would give a key that the lookup
// does not search for.
std::string question_hash(std::string_view normalized) { return content_hash(normalized); }

// Adding or removing a chunk changes the count, and a later update time changes the newest time;
// either gives a new hash. Storing and lookup must both use this function, or rows would be filed
// under a state that is never asked for.
Task<std::string> knowledge_fingerprint(App& app, std::string project_id) {
  auto opening = get_pool(app);
  std::optional<DbPool> pool =
      co_await best_effort("Opening the database for the knowledge fingerprint", std::move(opening));
  if (!pool) co_return std::string("unknown");
  // The lambda borrows `project_id` from the coroutine's frame, which is sound because the read is
  // awaited before the coroutine ends.
  auto read = [&project_id](sql::Connection& db) {
    std::int64_t count = count_or_zero(db, "SELECT COUNT(*) FROM rag_chunks WHERE project_id = $1", project_id);
    auto newest = [&] {
      auto st = db.prepare("SELECT MAX(updated_at) as latest FROM rag_chunks WHERE project_id = $1");
      st.bind(1, project_id);
      return st.step() ? st.text_or(0) : std::string();
    };
    // No latest time: the cache entry counts as stale.
    std::string latest = best_effort("Reading the newest chunk time", newest).value_or("");
    return content_hash(fmt::format("{}:{}:{}", project_id, count, latest));
  };
  auto reading = pool->with(std::move(read));
  // The pool could not lend a connection: both reads count as failed.
  std::optional<std::string> fingerprint =
      co_await best_effort("Reading the knowledge fingerprint", std::move(reading));
  // The same text the lambda hashes for a count of 0 and an empty time, such as "p1:0:" for
  // project p1, so this failure and two failed reads agree on one fingerprint.
  co_return fingerprint ? std::move(*fingerprint) : content_hash(project_id + ":0:");
}

// Tries phrases that suffice alone, then pairs that need both halves: "The retrieved knowledge
// excerpts primarily cover billing" is rejected for its opening together with "primarily". It runs
// when storing and again when looking up, so a phrase added to the lists also weeds out rows
// stored earlier.
bool is_unhelpful_cached_answer(std::string_view answer) {
  std::string lower = text::to_lower(answer);
  if (phrase::contains_any(lower, kFailurePhrases)) return true;
  if (lower.find("retrieved knowledge excerpts") != std::string::npos && phrase::contains_any(lower, kExcerptHedges))
    return true;
  if (lower.find("retrieved knowledge context") != std::string::npos && phrase::contains_any(lower, kContextHedges))
    return true;
  return phrase::contains_any(lower, kNoAnswerPhrases);
}

Task<void> store_qa_cache(App& app, std::string project_id, std::string question, std::string answer,
                          std::vector<RagCitation> citations) {
  std::string norm = normalize_question(question);
  std::string_view trimmed_answer = text::trim(answer);
  // The upper limit is in bytes because it bounds what is sent, while the two minimums are in
  // characters. All tests run before the database is opened, so a declined answer costs no
  // connection.
  if (text::char_count(norm) < kMinQuestionChars || trimmed_answer.size() > kQaCacheAnswerLimit ||
      text::char_count(trimmed_answer) < kMinAnswerChars || is_unhelpful_cached_answer(answer))
    co_return;
  DbPool pool = co_await get_pool(app);
  // Describes the index as it stands at storing time, not as it stood when the question was asked.
  std::string fingerprint = co_await knowledge_fingerprint(app, project_id);
  std::string hash = question_hash(norm);
  std::string now = rfc3339_now();
  // Used only when the row is new; a renewed row keeps its old id.
  std::string id = uuid_v4();
  std::string stored_question(text::trim(question));
  std::string stored_answer(trimmed_answer);
  std::string stored_citations = dump_json(citations_json(citations));
  // The conflict target needs a unique index over the same three columns, or SQLite refuses the
  // statement. On a conflict the id, creation time and hit count stay, so a renewed answer keeps
  // its place by use. `$8` fills both times of a new row, and the values below must follow the
  // placeholders' order.
  auto upsert = [&](sql::Connection& db) {
    // A renewed answer brings its own sources.
    db.prepare(
          "INSERT INTO qa_cache (id, project_id, question, question_norm, question_hash, answer, "
          "knowledge_fingerprint, hit_count, created_at, updated_at, citations_json) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, 0, $8, $8, $9) "
          "ON CONFLICT(project_id, question_hash, knowledge_fingerprint) DO UPDATE SET "
          "answer = excluded.answer, question = excluded.question, "
          "question_norm = excluded.question_norm, updated_at = excluded.updated_at, "
          "citations_json = excluded.citations_json")
        .bind_all(id, project_id, stored_question, norm, hash, stored_answer, fingerprint, now,
                  stored_citations)
        .run();
  };
  co_await pool.with(std::move(upsert));
}

Task<void> bump_hit_count(DbPool pool, std::string id) {
  auto bump = [&id](sql::Connection& db) {
    // The addition happens inside the statement, so two servings at once both count. The update
    // time moves too, which puts the row ahead of others with an equal count.
    db.prepare("UPDATE qa_cache SET hit_count = hit_count + 1, updated_at = $1 WHERE id = $2")
        .bind_all(rfc3339_now(), id)
        .run();
  };
  // A lost hit count only changes the order of the list.
  auto bumping = pool.with(std::move(bump));
  co_await best_effort("Counting a cached answer's hit", std::move(bumping));
}

Task<std::int64_t> invalidate_qa_cache_for_project(App& app, std::string project_id) {
  DbPool pool = co_await get_pool(app);
  auto remove = [&project_id](sql::Connection& db) {
    // Matches on the project alone, so rows left under earlier fingerprints go as well.
    return db.prepare("DELETE FROM qa_cache WHERE project_id = $1").bind_all(project_id).run();
  };
  co_return co_await pool.with(std::move(remove));
}

namespace qa {

namespace {

// Returns a view into the caller's text, which must outlive it. "plans" gives "plan", "gas" is too
// short and stays, and "class" gives "clas", which is harmless because both sides of a comparison
// are cut alike.
std::string_view stem(std::string_view t) {
  if (t.size() >= 4 && t.back() == 's') t.remove_suffix(1);
  return t;
}

}  // namespace

// Hyphens split but underscores do not: "tier-2 plan_a" gives "tier" and "plan_a", and the
// one-byte "2" is dropped. Lengths are in bytes, so a single letter encoded in two bytes is kept.
TokenSet tokenize(std::string_view text) {
  const std::string norm = normalize_question(text);
  TokenSet out;
  std::size_t run = 0;
  for (std::size_t pos = 0; pos < norm.size();) {
    // `run` is where the current piece began and `start` is the separator that ends it; `pos` is
    // already past that separator, so the next piece begins there.
    const std::size_t start = pos;
    const char32_t c = text::next_char(norm, pos);
    if (text::is_alnum(c) || c == U'_') continue;
    if (start - run >= 2) out.emplace(norm, run, start - run);
    run = pos;
  }
  // The last piece has no separator after it and would be lost without this step.
  if (norm.size() - run >= 2) out.emplace(norm, run, norm.size() - run);
  return out;
}

bool tokens_match(std::string_view a, std::string_view b) { return a == b || stem(a) == stem(b); }

std::size_t token_overlap_count(const TokenSet& question, const TokenSet& other) {
  // Equal tokens have equal stems, so matching is equality of stems.
  std::unordered_set<std::string_view> stems;
  // The set holds views into `other`, so `other` must stay unchanged until the count is done.
  for (const std::string& t : other) stems.insert(stem(t));
  std::size_t n = 0;
  // Counts question tokens, not pairs: {"plan", "plans"} against {"plan"} gives 2, more than the
  // other set holds.
  for (const std::string& t : question) n += stems.contains(stem(t)) ? 1 : 0;
  return n;
}

namespace {

// Words whose presence turns a question into its opposite ("should it
// trust the file" and "should it not trust the file"), or narrows it to an
// exception. An apostrophe is a separator by now, so "don't" arrives as
// "don" and the one-character "t", which counts anyway.
constexpr std::string_view kMeaningFlips[] = {
    "not",    "no",      "never",   "without", "cannot",  "cant",    "dont",   "doesnt", "didnt",  "isnt",
    "arent",  "wasnt",   "werent",  "wont",    "wouldnt", "shouldnt", "couldnt", "hasnt", "havent", "hadnt",
    "mustnt", "neednt",  "aint",    "none",    "nor",     "neither", "nothing", "nobody", "nowhere", "except",
    "excluding", "unless", "instead", "only",  "non",     "lack",    "lacks",   "lacking", "fail",   "fails",
    "failed", "unable",  "disallow", "deny",   "forbid",  "prevent", "stop",    "avoid",  "against"};

// An exact comparison, so the word must come from normalised text and list entries must be lower
// case.
bool flips_meaning(std::string_view word) {
  return std::find(std::begin(kMeaningFlips), std::end(kMeaningFlips), word) != std::end(kMeaningFlips);
}

}  // namespace

// Keeps order and repeats, since callers compare whole lists: "plan a or b" and "plan b or a"
// differ. "Don't use v2" is normalised to "don t use v2" and gives {"t", "v2"}.
std::vector<std::string> distinguishing_words(std::string_view text) {
  const std::string norm = normalize_question(text);
  std::vector<std::string> out;
  auto take = [&](std::size_t start, std::size_t end) {
    std::string_view word(norm.data() + start, end - start);
    // Neighbouring separators, as in "a - b", leave an empty piece between them.
    if (word.empty()) return;
    bool number = false;
    // Stops at the first numeric character, so one digit anywhere is enough: "v2" and "tier_2" are
    // both kept whole.
    for (std::size_t pos = 0; pos < word.size() && !number;) number = text::is_numeric(text::next_char(word, pos));
    if (number || text::char_count(word) == 1 || flips_meaning(word)) out.emplace_back(word);
  };
  std::size_t run = 0;
  for (std::size_t pos = 0; pos < norm.size();) {
    const std::size_t start = pos;
    const char32_t c = text::next_char(norm, pos);
    if (text::is_alnum(c) || c == U'_') continue;
    take(run, start);
    run = pos;
  }
  take(run, norm.size());
  return out;
}

}  // namespace qa

namespace {

constexpr int kIndexedPathsRead = 500;
constexpr int kSimilarRowsRead = 200;
// Strict for short questions. One extra word passes from nine distinct tokens up (8/9 is 0.889,
// 7/8 only 0.875); one swapped word needs sixteen on each side (15/17 is 0.882, 14/16 is 0.875).
constexpr double kMinSimilarity = 0.88;
constexpr std::size_t kMinFolderTokenBytes = 3;

// Shared tokens over all tokens, compared exactly; 0 when a set is empty.
double jaccard(const qa::TokenSet& a, const qa::TokenSet& b) {
  // Also keeps the division below from being 0 by 0 when both sets are empty.
  if (a.empty() || b.empty()) return 0.0;
  const qa::TokenSet& small = a.size() <= b.size() ? a : b;
  const qa::TokenSet& large = a.size() <= b.size() ? b : a;
  std::size_t shared = 0;
  for (const std::string& t : small) shared += large.contains(t) ? 1 : 0;
  // Shared tokens sit in both sizes, so they are taken off once: sets of 9 and 8 with 8 shared
  // give 8 / (9 + 8 - 8), about 0.889.
  return static_cast<double>(shared) / static_cast<double>(a.size() + b.size() - shared);
}

// Whether one stored source path names the question (see
// question_matches_indexed_doc).
bool path_names_question(const qa::TokenSet& question, std::string_view stored) {
  std::string path = text::to_lower(stored);
  std::replace(path.begin(), path.end(), '\\', '/');
  // Underscores must go too, because the tokenizer would keep "billing_plan" as one token.
  // "docs/billing-plan.md" becomes "docs billing plan md", and "show billing plans" then matches
  // two of its words.
  std::string words = path;
  for (char& c : words)
    if (c == '/' || c == '.' || c == '-' || c == '_') c = ' ';
  if (qa::token_overlap_count(question, qa::tokenize(words)) >= 2) return true;
  constexpr std::string_view kProjects = "projects/";
  if (!path.starts_with(kProjects)) return false;
  // For "projects/acme-web/notes.md" this is "acme-web". With no further slash the length is huge
  // and `substr` stops at the end of the path.
  std::string folder = path.substr(kProjects.size(), path.find('/', kProjects.size()) - kProjects.size());
  for (char& c : folder)
    if (c == '-' || c == '_') c = ' ';
  std::size_t considered = 0;
  for (const std::string& f : qa::tokenize(folder)) {
    // Short pieces count neither for nor against: in "acme-ui-web" only "acme" and "web" have to
    // be named.
    if (f.size() < kMinFolderTokenBytes) continue;
    ++considered;
    bool named = std::any_of(question.begin(), question.end(), [&](const std::string& q) { return qa::tokens_match(f, q); });
    if (!named) return false;
  }
  // A folder with a single considered word is too weak a sign, so two are required.
  return considered >= 2;
}

struct CachedRow {
  // Empty only when the exact search reads a NULL id; the similar search fills it with text.
  std::optional<std::string> id;
  std::string question;
  std::string answer;
};

void delete_row(sql::Connection& db, const std::string& id) {
  // Another lookup may have removed it; the row is never served either way.
  best_effort("Removing an unhelpful cached answer",
              [&] { db.prepare("DELETE FROM qa_cache WHERE id = $1").bind_all(id).run(); });
}

// Takes the row apart by moving, so callers use its id for the hit count first. The citations stay
// empty until lookup_qa_cache adds them.
QaCacheHit make_hit(CachedRow row, double similarity, std::string message) {
  QaCacheHit hit;
  hit.entry_id = std::move(row.id);
  hit.answer = std::move(row.answer);
  hit.matched_question = std::move(row.question);
  hit.similarity = similarity;
  hit.message = std::move(message);
  return hit;
}

// `Continue` goes on to the similar questions, `Hit` means the row was left in `exact_row`, and
// `End` gives up without trying similar ones.
enum class ExactOutcome { Continue, Hit, End };

}  // namespace

Json qa_cache_hit_json(const QaCacheHit& hit) {
  Json out = Json::object();
  out["cached"] = hit.cached;
  out["entryId"] = json_or_null(hit.entry_id);
  out["answer"] = hit.answer;
  out["matchedQuestion"] = json_or_null(hit.matched_question);
  out["similarity"] = hit.similarity;
  out["message"] = hit.message;
  return out;
}

namespace {

Task<bool> indexed_path_names_question(App& app, std::string project_id, std::string question) {
  DbPool pool = co_await get_pool(app);
  qa::TokenSet tokens = qa::tokenize(question);
  // A single token cannot reach the overlap of two, so the paths are not read.
  if (tokens.size() < 2) co_return false;
  auto read = [&](sql::Connection& db) {
    // There is no order, so in a project with more paths than the limit the database decides which
    // ones are compared.
    auto st = db.prepare("SELECT DISTINCT source_path FROM rag_chunks WHERE project_id = $1 LIMIT $2");
    st.bind_all(project_id, kIndexedPathsRead);
    while (st.step())
      if (path_names_question(tokens, st.text_or(0))) return true;
    return false;
  };
  co_return co_await pool.with(std::move(read));
}

}  // namespace

Task<bool> question_matches_indexed_doc(App& app, std::string project_id, std::string question) {
  // An index that cannot be read names nothing: the cache may answer.
  auto matching = indexed_path_names_question(app, std::move(project_id), std::move(question));
  std::optional<bool> matches = co_await best_effort("Matching the question to the indexed files", std::move(matching));
  co_return matches.value_or(false);
}

namespace {

// The citations kept in a row's `citations_json`; text that is not an array
// of citation records gives none, a record that is not one is skipped.
std::vector<RagCitation> parse_stored_citations(std::string_view text) {
  std::vector<RagCitation> out;
  // With exceptions turned off, broken text gives a discarded value, which fails the array test
  // below.
  Json stored = Json::parse(text, nullptr, false);
  if (!stored.is_array()) return out;
  for (const Json& item : stored) {
    // A result here means the record has a problem, so it is skipped before `citation_of` reads
    // it.
    if (check_record_value(item, "RagCitation")) continue;
    out.push_back(citation_of(item));
  }
  return out;
}

Task<std::vector<RagCitation>> read_stored_citations(DbPool pool, std::string id) {
  auto read = [&id](sql::Connection& db) {
    auto st = db.prepare("SELECT citations_json FROM qa_cache WHERE id = $1");
    st.bind_all(id);
    return st.step() ? parse_stored_citations(st.text_or(0)) : std::vector<RagCitation>{};
  };
  auto reading = pool.with(std::move(read));
  // The answer is served without its sources.
  std::optional<std::vector<RagCitation>> citations =
      co_await best_effort("Reading a cached answer's sources", std::move(reading));
  co_return citations ? std::move(*citations) : std::vector<RagCitation>{};
}

// The served row, found as lookup_qa_cache says, without its citations.
Task<std::optional<QaCacheHit>> search_cached_answer(App& app, std::string project_id, std::string question,
                                                     std::string norm) {
  auto id = project_id;
  auto q = question;
  // Comes before the exact search, so a question that names an indexed file is answered afresh
  // even if its very words are stored.
  if (co_await question_matches_indexed_doc(app, std::move(id), std::move(q))) co_return std::nullopt;
  DbPool pool = co_await get_pool(app);
  // Read once and used for both searches, so they look at the same state of the index.
  std::string fingerprint = co_await knowledge_fingerprint(app, project_id);
  std::string hash = question_hash(norm);

  std::optional<CachedRow> exact_row;
  auto exact = [&](sql::Connection& db) -> ExactOutcome {
    auto read_exact = [&]() -> std::optional<CachedRow> {
      auto st = db.prepare(
          "SELECT id, question, answer FROM qa_cache WHERE project_id = $1 AND question_hash = $2 "
          "AND knowledge_fingerprint = $3 LIMIT 1");
      st.bind_all(project_id, hash, fingerprint);
      if (!st.step()) return std::nullopt;
      return CachedRow{st.get_text(0), st.text_or(1), st.text_or(2)};
    };
    // An exact row that cannot be read: the similar questions may still answer.
    std::optional<std::optional<CachedRow>> read = best_effort("Reading the exact cached answer", read_exact);
    // The outer optional is empty when the read failed, the inner one when there was no such row;
    // both move on to the similar questions.
    if (!read || !*read) return ExactOutcome::Continue;
    CachedRow row = std::move(**read);
    if (!row.id) return ExactOutcome::End;
    // The unhelpful row is removed and the lookup ends, so the question gets a new answer rather
    // than a neighbour's.
    if (is_unhelpful_cached_answer(row.answer)) {
      delete_row(db, *row.id);
      return ExactOutcome::End;
    }
    exact_row = std::move(row);
    return ExactOutcome::Hit;
  };
  ExactOutcome outcome = co_await pool.with(std::move(exact));
  if (outcome == ExactOutcome::End) co_return std::nullopt;
  if (outcome == ExactOutcome::Hit) {
    // Has to come before `make_hit`, which moves the id out of the row.
    co_await bump_hit_count(pool, *exact_row->id);
    std::string message = "Answer served from Q&A cache (exact match).";
    co_return make_hit(std::move(*exact_row), 1.0, std::move(message));
  }

  // Only rows under the current fingerprint compete, the most reused first, up to the row limit.
  // All are read before the loop, so its deletes do not run in the middle of the scan.
  auto similar = [&](sql::Connection& db) -> std::optional<std::pair<CachedRow, double>> {
    std::vector<CachedRow> rows;
    auto st = db.prepare(
        "SELECT id, question, answer FROM qa_cache WHERE project_id = $1 AND knowledge_fingerprint = $2 "
        "ORDER BY hit_count DESC, updated_at DESC LIMIT $3");
    st.bind_all(project_id, fingerprint, kSimilarRowsRead);
    while (st.step()) rows.push_back({st.text_or(0), st.text_or(1), st.text_or(2)});
    const qa::TokenSet query_tokens = qa::tokenize(norm);
    // The sets alone would call "tier 2 pricing" and "tier 1 pricing" equal, with similarity 1.0,
    // because one-byte tokens are dropped. These lists, {"2"} and {"1"}, keep them apart.
    const std::vector<std::string> query_words = qa::distinguishing_words(norm);
    std::optional<std::pair<CachedRow, double>> best;
    for (CachedRow& row : rows) {
      if (is_unhelpful_cached_answer(row.answer)) {
        delete_row(db, *row.id);
        continue;
      }
      // "tier 2" is not "tier 1", whatever the other words share.
      if (qa::distinguishing_words(row.question) != query_words) continue;
      double similarity = jaccard(query_tokens, qa::tokenize(row.question));
      // Only a strictly better score replaces the best, so on a tie the earlier, more reused row
      // wins.
      if (similarity >= kMinSimilarity && (!best || similarity > best->second)) best.emplace(std::move(row), similarity);
    }
    return best;
  };
  auto best = co_await pool.with(std::move(similar));
  if (!best) co_return std::nullopt;
  co_await bump_hit_count(pool, *best->first.id);
  std::string message =
      fmt::format("Answer served from Q&A cache (similar question, {:.0f}% match).", best->second * 100);
  co_return make_hit(std::move(best->first), best->second, std::move(message));
}

Task<std::optional<QaCacheHit>> find_cached_answer(App& app, std::string project_id, std::string question) {
  std::string norm = normalize_question(question);
  // This test and the next need no database, so such questions are turned away cheaply.
  if (text::char_count(norm) < kMinQuestionChars) co_return std::nullopt;
  if (is_referential_followup(question)) co_return std::nullopt;
  // A cache that cannot be read is a miss: the question is answered afresh.
  auto searching = search_cached_answer(app, std::move(project_id), std::move(question), std::move(norm));
  // The outer optional is empty on failure, the inner one on a plain miss; the caller sees the
  // same result for both.
  std::optional<std::optional<QaCacheHit>> hit = co_await best_effort("Looking up the Q&A cache", std::move(searching));
  co_return hit ? std::move(*hit) : std::nullopt;
}

}  // namespace

Task<std::optional<QaCacheHit>> lookup_qa_cache(App& app, std::string project_id, std::string question) {
  std::optional<QaCacheHit> hit = co_await find_cached_answer(app, std::move(project_id), std::move(question));
  // Without an id there is no row to read sources from, so the result goes back as it is.
  if (!hit || !hit->entry_id) co_return hit;
  // No pool now: the answer is served without its sources.
  auto opening = get_pool(app);
  std::optional<DbPool> pool = co_await best_effort("Opening the database for an answer's sources", std::move(opening));
  if (pool) {
    std::string id = *hit->entry_id;
    hit->citations = co_await read_stored_citations(std::move(*pool), std::move(id));
  }
  co_return hit;
}

namespace {

Task<Json> get_qa_cache_stats_command(App& app, const Args& args) {
  std::string project_id = args.text("projectId");
  DbPool pool = co_await get_pool(app);
  co_await check_project_known(app, project_id);
  auto read = [&project_id](sql::Connection& db) {
    // Counts rows under every fingerprint, including ones no longer served. SUM over no rows is
    // NULL, which COALESCE turns into 0, and a failed count also shows as 0.
    return std::pair{count_or_zero(db, "SELECT COUNT(*) FROM qa_cache WHERE project_id = $1", project_id),
                     count_or_zero(db, "SELECT COALESCE(SUM(hit_count), 0) FROM qa_cache WHERE project_id = $1",
                                   project_id)};
  };
  auto [entries, hits] = co_await pool.with(std::move(read));
  std::string message = entries == 0 ? std::string("No cached answers yet. Ask a question once to cache it.")
                                     : fmt::format("{} cached answer(s), reused {} time(s).", entries, hits);
  co_return stats_json(entries, hits, std::move(message));
}

Task<Json> clear_qa_cache_command(App& app, const Args& args) {
  std::string project_id = args.text("projectId");
  // The pool itself is not kept: this makes a database failure end the command before the project
  // check, as in the other two commands.
  co_await get_pool(app);
  co_await check_project_known(app, project_id);
  std::int64_t deleted = co_await invalidate_qa_cache_for_project(app, std::move(project_id));
  // The zeros are not read back but follow from the delete. One deleted row reads "1 cached Q&A
  // entry", none reads "0 cached Q&A entries".
  co_return stats_json(0, 0, fmt::format("Cleared {} cached Q&A entr{}.", deleted, deleted == 1 ? "y" : "ies"));
}

Task<Json> list_qa_cache_command(App& app, const Args& args) {
  std::string project_id = args.text("projectId");
  DbPool pool = co_await get_pool(app);
  co_await check_project_known(app, project_id);
  auto read = [&project_id](sql::Connection& db) {
    // The same order in which the similar search takes its candidates, but across all
    // fingerprints, so the list can show answers that are no longer served.
    auto st = db.prepare(
        "SELECT id, project_id, question, answer, hit_count, created_at, updated_at FROM qa_cache "
        "WHERE project_id = $1 ORDER BY hit_count DESC, updated_at DESC LIMIT $2");
    st.bind_all(project_id, kListedEntries);
    Json out = Json::array();
    while (st.step()) {
      Json entry = Json::object();
      entry["id"] = st.text_or(0);
      entry["projectId"] = st.text_or(1);
      entry["question"] = st.text_or(2);
      entry["answer"] = st.text_or(3);
      entry["hitCount"] = st.get_int(4).value_or(0);
      entry["createdAt"] = st.text_or(5);
      entry["updatedAt"] = st.text_or(6);
      out.push_back(std::move(entry));
    }
    return out;
  };
  co_return co_await pool.with(std::move(read));
}

}  // namespace

// The argument name declared for each command must match the one its handler reads, "projectId".
CommandList qa_cache_commands() {
  return {
      {"get_qa_cache_stats", {arg::text("projectId")}, get_qa_cache_stats_command},
      {"clear_qa_cache", {arg::text("projectId")}, clear_qa_cache_command},
      {"list_qa_cache", {arg::text("projectId")}, list_qa_cache_command},
  };
}

}  // namespace quenza

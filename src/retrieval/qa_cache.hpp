#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "commands/registry.hpp"
#include "db/pool.hpp"
#include "retrieval/ranking.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

// ---- the store ------------------------------------------------------------------

// Lower case, every character other than a letter, digit, white space, '-'
// or '_' turned into a space, runs of white space made single spaces.
std::string normalize_question(std::string_view text);

// The hash that keys a normalised question (the content hash).
std::string question_hash(std::string_view normalized);

// Ties a stored answer to the state of the project's index: the content
// hash of "{project}:{chunk count}:{latest chunk update}"; "unknown" without
// a database. Never fails.
Task<std::string> knowledge_fingerprint(App& app, std::string project_id);

// True for answers that say nothing worth serving again (errors, limits,
// "the excerpts do not contain ...").
bool is_unhelpful_cached_answer(std::string_view answer);

// The longest answer the cache stores, in bytes once trimmed: every replay
// sends it whole to the page, so a longer one is not stored at all. The chat
// cuts its answers below this.
constexpr std::size_t kQaCacheAnswerLimit = 2u * 1024 * 1024 + 4096;

// Stores (or renews) the answer to a question under the current fingerprint,
// with the citations the answer was given, unless the question or answer is
// too short, the answer too long (kQaCacheAnswerLimit) or unhelpful. Throws
// Error with the pool's or the database's text.
Task<void> store_qa_cache(App& app, std::string project_id, std::string question, std::string answer,
                          std::vector<RagCitation> citations = {});

// Counts one serving of the row; failures are ignored.
Task<void> bump_hit_count(DbPool pool, std::string id);

// Deletes every cached answer of the project; returns how many.
Task<std::int64_t> invalidate_qa_cache_for_project(App& app, std::string project_id);

// ---- the lookup -----------------------------------------------------------------

// A stored answer served for a question.
struct QaCacheHit {
  bool cached = true;
  std::optional<std::string> entry_id;
  std::string answer;
  std::optional<std::string> matched_question;
  double similarity = 0.0;
  std::string message;
  // The sources the answer was stored with, replayed before it; not part of
  // the event's payload.
  std::vector<RagCitation> citations;
};

// The payload of `qa-cache-hit-<conversationId>`: the keys cached, entryId,
// answer, matchedQuestion, similarity and message in that order.
Json qa_cache_hit_json(const QaCacheHit& hit);

// The stored answer for the question under the project's current knowledge
// fingerprint: the same normalised question, else the most similar stored
// one (shared words over all words, at least 0.88). Declines short
// questions, follow-ups and questions that name an indexed document;
// deletes unhelpful answers it meets; counts a hit on the served row. The
// hit carries the row's stored citations (none when they cannot be read).
// Never fails: every failure is no hit.
Task<std::optional<QaCacheHit>> lookup_qa_cache(App& app, std::string project_id, std::string question);

// True when two or more words of the question name words of one of the
// project's indexed source paths (at most 500 read), or the question names
// every word of a project folder under projects/<folder>/. False whenever
// the database cannot be read.
Task<bool> question_matches_indexed_doc(App& app, std::string project_id, std::string question);

// The cache's own word sets, apart from the retrieval scorer's tokenizer.
namespace qa {

using TokenSet = std::unordered_set<std::string>;

// The pieces of at least two bytes of the normalised text, split at every
// character other than a letter, a digit or "_".
TokenSet tokenize(std::string_view text);

// Equal, or equal once a final "s" is dropped from each token of at least
// four bytes that ends in one.
bool tokens_match(std::string_view a, std::string_view b);

// The question tokens that match some token of the other set.
std::size_t token_overlap_count(const TokenSet& question, const TokenSet& other);

// The words that tell otherwise alike questions apart and that the token
// sets leave out or barely weigh: numbers, one-character words and the
// words that flip or narrow a question's meaning (negations such as "not",
// "never", "without", "cannot" and the "t" of "don't"; "except", "only",
// "unless"), in text order ("tier 2 plan" → {"2"}, "case 10" → {"10"},
// "plan a or b" → {"a", "b"}, "why not trust it" → {"not"}). Two
// questions whose lists differ are never a similar match.
std::vector<std::string> distinguishing_words(std::string_view text);

}  // namespace qa

// The module's commands, for the dispatcher.
CommandList qa_cache_commands();

}  // namespace quenza

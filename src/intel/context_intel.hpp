#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "db/pool.hpp"
#include "retrieval/embeddings.hpp"
#include "retrieval/ranking.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"
#include "workspace/hooks.hpp"

namespace quenza {

class App;

// ---- records ------------------------------------------------------------------

// A topic ("context") of an organisation. Its centroid embedding stays in
// the database.
struct KnowledgeContext {
  std::string id;
  std::string org_id;
  std::string name;
  std::vector<std::string> aliases;
  std::string summary;
  std::string status = "active";
  std::int64_t artifact_count = 0;
  std::string created_at;
  std::string updated_at;
  Json to_json() const;
};

// A knowledge item: a memory file, an image, a chat exchange or a team
// extract.
struct KnowledgeArtifact {
  std::string id;
  std::string org_id;
  std::optional<std::string> project_id;
  std::string kind;
  std::string title;
  std::optional<std::string> source_path;
  std::string content_preview;
  std::string created_at;
  std::string updated_at;
  Json to_json() const;
};

// A scored link between a topic and an item.
struct ContextLink {
  std::string id;
  std::string org_id;
  std::string context_id;
  std::string artifact_id;
  double score = 0.5;
  std::string link_source;
  std::string status;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> context_name;
  std::optional<std::string> artifact_title;
  Json to_json() const;
};

// Payload of "context-match-pending" and "context-match-attached".
struct MatchEvent {
  std::string link_id;
  std::string context_id;
  std::string context_name;
  std::string artifact_id;
  std::string artifact_title;
  double score = 0;
  Json to_json() const;
};
using PendingMatchEvent = MatchEvent;
using AttachedMatchEvent = MatchEvent;

// What taking in one item decided.
struct IngestOutcome {
  KnowledgeArtifact artifact;
  std::string decision;
  double score = 0;
  std::optional<KnowledgeContext> context;
  std::optional<ContextLink> link;
  std::string message;
  Json to_json() const;
  // The short view the lower subsystems' hooks carry.
  IngestNotice notice() const;
};

// The best topic for a text and its score.
struct ContextMatch {
  KnowledgeContext context;
  double score = 0;
};

// ---- store helpers ------------------------------------------------------------

// `format_head` followed by the name in curly quotes: "Saved with “Name”".
std::string quoted_topic(std::string_view format_head, std::string_view name);

// Trimmed; past 4000 characters its first 4000 and "…".
std::string preview_text(std::string_view text);
// The stored embedding form read back: nothing for no text, blank text, or
// text that is not a JSON array of numbers.
std::optional<Embedding> parse_embedding(const std::optional<std::string>& text);
// The stored embedding form.
std::string emb_json(const Embedding& vector);

// A topic from a row whose first nine columns are id, org_id, name,
// aliases_json, summary, status, artifact_count, created_at, updated_at;
// unreadable values take their defaults.
KnowledgeContext context_from_row(const sql::Statement& row, int first = 0);
// An item from a row of id, org_id, project_id, kind, title, source_path,
// content_preview, created_at, updated_at.
KnowledgeArtifact artifact_from_row(const sql::Statement& row, int first = 0);

// The topic columns in the order `context_from_row` reads them.
inline constexpr std::string_view kContextColumns =
    "id, org_id, name, aliases_json, summary, status, artifact_count, created_at, updated_at";

// The store helpers come in two forms: on a pool, each its own statement,
// and on a connection, for a caller that holds a transaction around several.

// Upserts the link of a topic and an item and returns it as stored.
ContextLink insert_link(sql::Connection& c, std::string_view org_id, std::string_view context_id,
                        std::string_view artifact_id, double score, std::string_view link_source,
                        std::string_view status);
Task<ContextLink> insert_link(const DbPool& pool, std::string_view org_id,
                              std::string_view context_id, std::string_view artifact_id,
                              double score, std::string_view link_source,
                              std::string_view status);
// The stored item; fails with the database's not-found text when missing.
KnowledgeArtifact load_artifact(sql::Connection& c, std::string_view artifact_id);
Task<KnowledgeArtifact> load_artifact(const DbPool& pool, std::string_view artifact_id);
// The embedding of the first 6000 characters, or nothing without a key or
// after any failure.
Task<std::optional<Embedding>> embed_optional(App& app, std::string_view text);
// Appends one row to the feedback log.
void record_feedback(sql::Connection& c, std::string_view org_id,
                     std::optional<std::string_view> context_id,
                     std::optional<std::string_view> artifact_id, std::string_view event_type,
                     double delta, const Json& meta);
Task<void> record_feedback(const DbPool& pool, std::string_view org_id,
                           std::optional<std::string_view> context_id,
                           std::optional<std::string_view> artifact_id,
                           std::string_view event_type, double delta, const Json& meta);
// Adds `delta` to a topic's item count, never going below 0.
void bump_artifact_count(sql::Connection& c, std::string_view context_id, std::int64_t delta);
Task<void> bump_artifact_count(const DbPool& pool, std::string_view context_id,
                               std::int64_t delta);

inline constexpr const char* kSignInText = "Sign in to use Context Intelligence";

// ---- scoring ------------------------------------------------------------------

// Pieces of letters, numerals, "_" and "-", each normalised, at least two
// bytes long. The caller lower-cases the text.
std::vector<std::string> topic_tokens(std::string_view text);
std::string normalize_token(std::string token);
// Share of `a`'s tokens found in `b`, over max(|A|, min(|B|, 24)).
double lexical_overlap(std::string_view a, std::string_view b);
// 0.35 when the item and the topic text meet in one keyword family, else 0.
double domain_query_boost(std::string_view item, std::string_view topic);
// The best active topic of the organisation for the texts (no threshold);
// nothing when it has none. Fails with the database's text.
std::optional<ContextMatch> match_best_context(sql::Connection& c, std::string_view org_id,
                                               std::string_view title, std::string_view body,
                                               const std::optional<Embedding>& embedding);
Task<std::optional<ContextMatch>> match_best_context(const DbPool& pool, std::string_view org_id,
                                                     std::string_view title,
                                                     std::string_view body,
                                                     const std::optional<Embedding>& embedding);
// An organisation's active topics read once for many matches in a row, as
// an ingest of many files makes them: `best` gives what `match_best_context`
// gives on the topics as last read, at a cost that follows the topics the
// item shares words with rather than every topic's texts.
class TopicMatcher {
 public:
  // Reads the organisation's active topics on `c`; fails with the
  // database's text.
  static TopicMatcher load(sql::Connection& c, std::string org_id);
  // The matcher that `keep` left for the organisation when no row of the
  // database changed since (on `c` or through any other connection), so
  // that the next batch or import does not read every topic again; else
  // `load`.
  static TopicMatcher load_kept(sql::Connection& c, std::string org_id);
  // Leaves the matcher for `load_kept`, once its writes on `c` are
  // committed.
  static void keep(sql::Connection& c, TopicMatcher matcher);
  // Reads one topic again after a write to it on `c` (new, changed, or no
  // longer an active topic of the organisation).
  void reload(sql::Connection& c, std::string_view context_id);
  // With a `floor`, only a topic scoring at least that much is an answer
  // (nothing when none does), and the topics that cannot reach it are
  // left out without being scored: what a caller that acts only from the
  // floor up needs, at a cost that does not follow the topics the item
  // shares only common words with.
  std::optional<ContextMatch> best(std::string_view title, std::string_view body,
                                   const std::optional<Embedding>& embedding, double floor = 0);

  TopicMatcher(TopicMatcher&&) noexcept;
  TopicMatcher& operator=(TopicMatcher&&) noexcept;
  ~TopicMatcher();

 private:
  TopicMatcher();
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// "chat_summary", "image" or "document".
std::string detect_artifact_kind(std::string_view path, std::string_view text);
// A topic name from an item's title (whole up to 60 characters, else cut
// after a word with an ellipsis), or from its text.
std::string suggest_context_name(std::string_view name, std::string_view text);

// ---- topics -------------------------------------------------------------------

KnowledgeContext create_context(sql::Connection& c, std::string_view org_id, std::string_view name,
                                std::string_view summary, const std::optional<Embedding>& embedding);
Task<KnowledgeContext> create_context(const DbPool& pool, std::string_view org_id,
                                      std::string_view name, std::string_view summary,
                                      const std::optional<Embedding>& embedding);
// A new topic for a stored item, linked to it ("created"); the pool form
// writes the topic, link, count and log in one transaction.
IngestOutcome create_and_attach(const std::optional<Embedding>& embedding, std::string_view org_id,
                                std::string_view text, sql::Connection& c,
                                const KnowledgeArtifact& artifact);
Task<IngestOutcome> create_and_attach(const std::optional<Embedding>& embedding,
                                      std::string_view org_id, std::string_view text,
                                      const DbPool& pool, const KnowledgeArtifact& artifact);
// Moves the topic's centroid towards a newly attached item's embedding and
// fills a blank summary; nothing without an embedding.
void refresh_context_centroid(const std::optional<Embedding>& embedding,
                              std::string_view context_id, sql::Connection& c);
Task<void> refresh_context_centroid(const std::optional<Embedding>& embedding,
                                    std::string_view context_id, const DbPool& pool);

// ---- ingest -------------------------------------------------------------------

// Takes an answered exchange in as a "chat_summary" item. `store_always`
// false stores it only when a topic matches; `attach_best` attaches the best
// topic (or founds one) instead of suggesting it. Fails with
// "Sign in to use Context Intelligence" or a database text.
Task<IngestOutcome> ingest_chat_summary(App& app, std::string project_id,
                                        std::string conversation_id, std::string user_text,
                                        std::string assistant_text, bool store_always,
                                        bool attach_best);
// Takes one file of the project's memory folder (name relative to it) in.
// Fails with "Sign in to use Context Intelligence", "File not found in
// memory: <name>" or a database text.
Task<IngestOutcome> ingest_memory_file(App& app, std::string project_id, std::string file_name);
// Takes the files of one import in, in the order given, as `ingest_memory_file`
// would one after another: each file's outcome or its failure, which leaves
// none of that file's rows behind and does not stop the others. The rows are
// written a batch of files per transaction; events are sent once committed.
Task<std::vector<Expected<IngestOutcome>>> ingest_memory_files(App& app, std::string project_id,
                                                               std::vector<std::string> names);

// The hook forms: the hand-off mode of the chat ingest, and the file ingest.
Task<IngestNotice> hand_off_chat_summary(App& app, std::string project_id,
                                         std::string conversation_id, std::string user_text,
                                         std::string assistant_text);
Task<IngestNotice> ingest_memory_file_notice(App& app, std::string project_id,
                                             std::string file_name);
Task<std::vector<Expected<IngestNotice>>> ingest_memory_files_notice(App& app,
                                                                    std::string project_id,
                                                                    std::vector<std::string> names);

// ---- chat turn ----------------------------------------------------------------

// A relevance as a whole percentage, rounded half to even on the exact
// product with 100.
long long relevance_percent(double relevance);
// The chat turn reaches these through its own hooks of the same names.
namespace intel {
// A Markdown digest of the topics that bear on the query, within about
// `budget_bytes`; empty when there is none. Never fails, writes nothing.
Task<std::string> build_living_context_pack(App& app, std::string query,
                                            std::size_t budget_bytes);
// Strengthens the active links of the cited items by 0.08 and logs each
// use. Silent: every failure skips a citation or the call.
Task<void> record_citation_usage(App& app, std::string project_id,
                                 std::vector<RagCitation> citations);
}  // namespace intel

// The module's commands, for the dispatcher.
CommandList context_intel_commands();

}  // namespace quenza

// The context-intelligence store: rows of topics, items and their links, and
// the topics' centroids.
#include "intel/context_intel.hpp"

#include "knowledge/knowledge.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quenza {

namespace {

// Attaches items to topics in the database and keeps each topic's count, summary and centroid in
// step with them. The work on a plain connection is synchronous, so several steps can share one
// transaction; the Task overloads of the same names borrow a connection from the pool and call
// those. A new topic goes through create_and_attach, which writes the topic, its link, the count
// and a feedback row in that order. embed_optional supplies the vector that create_context stores
// as the first centroid and refresh_context_centroid later blends in. A missing vector is allowed
// throughout: the topic is then stored without a centroid, or keeps the one it has.
constexpr std::size_t kEmbedChars = 6000;

}  // namespace

// Nothing is put between the head and the opening quote, so the head must bring its own trailing
// space: "Created new context " and Oil give: Created new context “Oil”.
std::string quoted_topic(std::string_view format_head, std::string_view name) {
  return std::string(format_head) + "\u201C" + std::string(name) + "\u201D";
}

// Trimming comes before counting, so surrounding blanks never cause a cut. The limit is in
// characters, not bytes, and the ellipsis is added on top: a text of 4000 characters comes back
// whole, one of 4001 as 4000 characters and the ellipsis.
std::string preview_text(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  if (text::char_count(trimmed) <= 4000) return std::string(trimmed);
  return std::string(text::take_chars(trimmed, 4000)) + "\u2026";
}

// A null or blank column means no embedding and is never handed to the JSON parser.
std::optional<Embedding> parse_embedding(const std::optional<std::string>& text) {
  if (!text || text::is_blank(*text)) return std::nullopt;
  return parse_embedding_json(*text);
}

// A vector that cannot be written becomes an empty list instead of an error, so the write of the
// topic around it still goes ahead.
std::string emb_json(const Embedding& vector) {
  auto write = [&] { return embedding_json(vector); };
  return best_effort("Writing a topic's embedding", write).value_or("[]");
}

// Columns are read by position from first on: id, org_id, name, aliases, summary, status, artifact
// count, created_at, updated_at. A query must select them in this order, but may put other columns
// before them by passing a higher first.
KnowledgeContext context_from_row(const sql::Statement& row, int first) {
  KnowledgeContext c;
  c.id = row.text_or(first + 0);
  c.org_id = row.text_or(first + 1);
  c.name = row.text_or(first + 2);
  // Aliases that are not a JSON list of texts count as none.
  auto read_aliases = [&] {
    // A null column reads as an empty list. Text that is not JSON makes the parse fail, which
    // best_effort below absorbs, so the rest of the row is still read.
    Json aliases = Json::parse(row.text_or(first + 3, "[]"));
    // The whole list is checked before anything is added, so a mixed list such as ["oil", 7] gives
    // no aliases rather than some of them.
    if (aliases.is_array() &&
        std::all_of(aliases.begin(), aliases.end(), [](const Json& v) { return v.is_string(); }))
      for (const Json& v : aliases) c.aliases.push_back(v.get<std::string>());
  };
  best_effort("Reading a topic's aliases", read_aliases);
  c.summary = row.text_or(first + 4);
  c.status = row.text_or(first + 5, "active");
  c.artifact_count = row.get_int(first + 6).value_or(0);
  c.created_at = row.text_or(first + 7);
  c.updated_at = row.text_or(first + 8);
  return c;
}

// Takes nine columns by position in the order load_artifact selects them. The project and the
// source path stay optional, so a caller can tell a null from a text.
KnowledgeArtifact artifact_from_row(const sql::Statement& row, int first) {
  KnowledgeArtifact a;
  a.id = row.text_or(first + 0);
  a.org_id = row.text_or(first + 1);
  a.project_id = row.get_text(first + 2);
  a.kind = row.text_or(first + 3);
  a.title = row.text_or(first + 4);
  a.source_path = row.get_text(first + 5);
  a.content_preview = row.text_or(first + 6);
  a.created_at = row.text_or(first + 7);
  a.updated_at = row.text_or(first + 8);
  return a;
}

// Links an item to a topic, or updates the link when the pair is already linked, and returns the
// row as stored. Linking a pair again with 0.9 after 0.4 leaves one row with score 0.9 and its
// first id and created_at.
ContextLink insert_link(sql::Connection& c, std::string_view org_id, std::string_view context_id,
                        std::string_view artifact_id, double score, std::string_view link_source,
                        std::string_view status) {
  ContextLink link;
  link.id = uuid_v4();
  link.org_id = org_id;
  link.context_id = context_id;
  link.artifact_id = artifact_id;
  link.score = score;
  link.link_source = link_source;
  link.status = status;
  link.created_at = rfc3339_now();
  link.updated_at = link.created_at;
  // The conflict clause relies on a unique index over context_id and artifact_id. The id, org_id
  // and created_at are left out of the update, so an existing link keeps its identity.
  c.prepare(
       "INSERT INTO context_links (id, org_id, context_id, artifact_id, score, link_source, "
       "status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
       "ON CONFLICT(context_id, artifact_id) DO UPDATE SET score = excluded.score, "
       "link_source = excluded.link_source, status = excluded.status, "
       "updated_at = excluded.updated_at")
      .bind_all(link.id, link.org_id, link.context_id, link.artifact_id, link.score,
                link.link_source, link.status, link.created_at, link.updated_at)
      .run();
  // After a conflict the id and creation time made above were not stored, so the row is read back
  // by its pair; returning link itself would give the caller an id that no row has.
  auto st = c.prepare(
      "SELECT id, org_id, context_id, artifact_id, score, link_source, status, created_at, "
      "updated_at FROM context_links WHERE context_id = ?1 AND artifact_id = ?2");
  st.bind_all(link.context_id, link.artifact_id);
  if (!st.step()) throw Error(sql::kNoRowText);
  // The copy supplies the context and artifact ids, which need no reading since the row was found
  // by them. The values above also stand in for null columns.
  ContextLink stored = link;
  stored.id = st.text_or(0, link.id);
  stored.org_id = st.text_or(1, link.org_id);
  stored.score = st.get_double(4).value_or(link.score);
  stored.link_source = st.text_or(5, link.link_source);
  stored.status = st.text_or(6, link.status);
  stored.created_at = st.text_or(7, link.created_at);
  stored.updated_at = st.text_or(8, link.updated_at);
  return stored;
}

// The views are not copied here: the caller must keep their texts alive until the task has
// finished.
Task<ContextLink> insert_link(const DbPool& pool, std::string_view org_id,
                              std::string_view context_id, std::string_view artifact_id,
                              double score, std::string_view link_source,
                              std::string_view status) {
  co_return co_await pool.with([&](sql::Connection& c) {
    return insert_link(c, org_id, context_id, artifact_id, score, link_source, status);
  });
}

// An unknown id throws, so a returned item always comes from a row.
KnowledgeArtifact load_artifact(sql::Connection& c, std::string_view artifact_id) {
  auto st = c.prepare(
      "SELECT id, org_id, project_id, kind, title, source_path, content_preview, created_at, "
      "updated_at FROM artifacts WHERE id = ?1");
  st.bind_all(artifact_id);
  if (!st.step()) throw Error(sql::kNoRowText);
  return artifact_from_row(st);
}

Task<KnowledgeArtifact> load_artifact(const DbPool& pool, std::string_view artifact_id) {
  // The coroutine keeps its own copy of the id, so the query does not depend on the caller's text
  // once the body has started.
  std::string id(artifact_id);
  co_return co_await pool.with([&](sql::Connection& c) { return load_artifact(c, id); });
}

namespace {

// Without a key it returns nothing and sends no request. Only the first vector is kept, so a
// caller should pass a single text.
Task<std::optional<Embedding>> embed_first(App& app, std::vector<std::string> texts) {
  std::optional<std::string> key = co_await openai_key(app);
  if (!key) co_return std::nullopt;
  std::vector<Embedding> vectors = co_await embed_texts(std::move(*key), std::move(texts));
  // Calling front() on an empty vector is undefined, so an empty answer has to leave here.
  if (vectors.empty()) co_return std::nullopt;
  co_return std::move(vectors.front());
}

}  // namespace

Task<std::optional<Embedding>> embed_optional(App& app, std::string_view text) {
  // The cut to kEmbedChars characters also makes an owned copy before the first suspension.
  std::vector<std::string> texts{std::string(text::take_chars(text, kEmbedChars))};
  // Without an embedding the item is matched by its words alone.
  auto embedding = embed_first(app, std::move(texts));
  auto embedded = co_await best_effort("Embedding an item", std::move(embedding));
  // Two layers fold into one: the outer is empty when embedding failed, the inner when there was
  // no key or no vector. Callers see the same empty result for each.
  co_return embedded ? std::move(*embedded) : std::nullopt;
}

// Each call adds a row with a fresh id; earlier feedback is never changed. Either id may be left
// out, for an event that concerns only a topic or only an item.
void record_feedback(sql::Connection& c, std::string_view org_id,
                     std::optional<std::string_view> context_id,
                     std::optional<std::string_view> artifact_id, std::string_view event_type,
                     double delta, const Json& meta) {
  auto opt = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  c.prepare(
       "INSERT INTO context_feedback (id, org_id, context_id, artifact_id, event_type, delta, "
       "meta_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
      .bind_all(uuid_v4(), org_id, opt(context_id), opt(artifact_id), event_type, delta,
                dump_json(meta), rfc3339_now())
      .run();
}

// Both meta and the texts behind the views are used by reference while the query runs, so they
// must outlive the await.
Task<void> record_feedback(const DbPool& pool, std::string_view org_id,
                           std::optional<std::string_view> context_id,
                           std::optional<std::string_view> artifact_id,
                           std::string_view event_type, double delta, const Json& meta) {
  co_await pool.with([&](sql::Connection& c) {
    record_feedback(c, org_id, context_id, artifact_id, event_type, delta, meta);
  });
}

// The count stops at zero: 2 with a delta of -5 becomes 0, not -3. The sum is done inside the
// UPDATE, so no count read earlier can be written back. An unknown topic matches no row and
// nothing happens.
void bump_artifact_count(sql::Connection& c, std::string_view context_id, std::int64_t delta) {
  c.prepare(
       "UPDATE contexts SET artifact_count = CASE WHEN artifact_count + ?1 < 0 THEN 0 ELSE "
       "artifact_count + ?1 END, updated_at = ?2 WHERE id = ?3")
      .bind_all(delta, rfc3339_now(), context_id)
      .run();
}

Task<void> bump_artifact_count(const DbPool& pool, std::string_view context_id,
                               std::int64_t delta) {
  co_await pool.with([&](sql::Connection& c) { bump_artifact_count(c, context_id, delta); });
}

// ---- topics -------------------------------------------------------------------

KnowledgeContext create_context(sql::Connection& c, std::string_view org_id, std::string_view name,
                                std::string_view summary, const std::optional<Embedding>& embedding) {
  KnowledgeContext topic;
  topic.id = uuid_v4();
  topic.org_id = org_id;
  topic.name = name;
  // Callers may pass an item's whole text, as create_and_attach does; only its first 400
  // characters become the summary.
  topic.summary = text::take_chars(summary, 400);
  topic.created_at = rfc3339_now();
  topic.updated_at = topic.created_at;
  // Without an embedding the column stays null, and the first refresh that has one takes it
  // unblended.
  std::optional<std::string> centroid;
  if (embedding) centroid = emb_json(*embedding);
  c.prepare(
       "INSERT INTO contexts (id, org_id, name, aliases_json, summary, embedding_json, status, "
       "artifact_count, created_at, updated_at) "
       "VALUES (?1, ?2, ?3, '[]', ?4, ?5, 'active', 0, ?6, ?7)")
      .bind_all(topic.id, topic.org_id, topic.name, topic.summary, centroid, topic.created_at,
                topic.updated_at)
      .run();
  return topic;
}

Task<KnowledgeContext> create_context(const DbPool& pool, std::string_view org_id,
                                      std::string_view name, std::string_view summary,
                                      const std::optional<Embedding>& embedding) {
  co_return co_await pool.with(
      [&](sql::Connection& c) { return create_context(c, org_id, name, summary, embedding); });
}

// Opens no transaction of its own, so a caller on a plain connection must wrap it if the four
// writes are to stand or fall together. The topic has to come first, because the link, the count
// and the feedback all use its new id.
IngestOutcome create_and_attach(const std::optional<Embedding>& embedding, std::string_view org_id,
                                std::string_view text, sql::Connection& c,
                                const KnowledgeArtifact& artifact) {
  std::string name = suggest_context_name(artifact.title, text);
  KnowledgeContext topic = create_context(c, org_id, name, text, embedding);
  ContextLink link = insert_link(c, org_id, topic.id, artifact.id, 1.0, "auto_create", "active");
  bump_artifact_count(c, topic.id, 1);
  Json meta = Json::object();
  meta["name"] = topic.name;
  record_feedback(c, org_id, std::string_view(topic.id), std::string_view(artifact.id),
                  "create_context", 1.0, meta);
  IngestOutcome outcome;
  outcome.artifact = artifact;
  outcome.decision = "created";
  outcome.score = 1.0;
  // The message needs the topic's name, so it is built before the topic is moved into the outcome.
  outcome.message = quoted_topic("Created new context ", topic.name);
  outcome.context = std::move(topic);
  outcome.link = std::move(link);
  return outcome;
}

Task<IngestOutcome> create_and_attach(const std::optional<Embedding>& embedding,
                                      std::string_view org_id, std::string_view text,
                                      const DbPool& pool, const KnowledgeArtifact& artifact) {
  // One transaction: a topic is never left without its link and count.
  co_return co_await pool.with([&](sql::Connection& c) {
    // Here c is a connection, so the call picks the synchronous overload and not this coroutine
    // again.
    return c.transaction([&] { return create_and_attach(embedding, org_id, text, c, artifact); }, true);
  });
}

// Call it after the item's link is written: the preview that may fill a blank summary is found
// through the active links.
void refresh_context_centroid(const std::optional<Embedding>& embedding,
                              std::string_view context_id, sql::Connection& c) {
  if (!embedding) return;
  std::optional<std::string> stored;
  std::string summary;
  {
    auto st = c.prepare("SELECT embedding_json FROM contexts WHERE id = ?1");
    st.bind_all(context_id);
    if (st.step()) stored = st.get_text(0);
  }
  std::optional<Embedding> current = parse_embedding(stored);
  Embedding centroid = *embedding;
  // Old and new are blended only when their lengths match; otherwise the new embedding replaces
  // the centroid. With a stored 0.5 and a new 1.0 the result is 0.35 + 0.3 = 0.65, so a single
  // item shifts a topic only part of the way.
  if (current && current->size() == embedding->size())
    for (std::size_t i = 0; i < centroid.size(); ++i)
      centroid[i] = 0.7f * (*current)[i] + 0.3f * (*embedding)[i];
  std::string centroid_text = emb_json(centroid);
  std::string updated = rfc3339_now();
  // The topic shows without its summary when it cannot be read.
  auto read_summary = [&] {
    auto st = c.prepare("SELECT summary FROM contexts WHERE id = ?1");
    st.bind_all(context_id);
    if (st.step()) summary = st.text_or(0);
  };
  best_effort("Reading a topic's summary", read_summary);
  // The latest item's preview is looked up only for a blank summary, which
  // it then fills: a large topic's links are not sorted on every attach.
  if (text::is_blank(summary)) {
    std::string preview;
    // The topic shows without its preview when it cannot be read.
    auto read_preview = [&] {
      // The order follows the link's updated_at, not the item's, so an older item that was just
      // linked again counts as the latest.
      auto st = c.prepare(
          "SELECT COALESCE(content_preview, '') FROM artifacts a JOIN context_links l ON "
          "l.artifact_id = a.id WHERE l.context_id = ?1 AND l.status = 'active' ORDER BY "
          "l.updated_at DESC LIMIT 1");
      st.bind_all(context_id);
      if (st.step()) preview = st.text_or(0);
    };
    best_effort("Reading a topic's latest preview", read_preview);
    // With no active link or only a blank preview the summary remains blank, and the next refresh
    // looks again.
    summary = text::take_chars(preview, 280);
  }
  c.prepare("UPDATE contexts SET embedding_json = ?1, summary = ?2, updated_at = ?3 WHERE id = ?4")
      .bind_all(centroid_text, summary, updated, context_id)
      .run();
}

Task<void> refresh_context_centroid(const std::optional<Embedding>& embedding,
                                    std::string_view context_id, const DbPool& pool) {
  // Leaving here avoids borrowing a connection for a call that would change nothing.
  if (!embedding) co_return;
  co_await pool.with([&](sql::Connection& c) { refresh_context_centroid(embedding, context_id, c); });
}
}  // namespace quenza

#include "intel/context_intel.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "knowledge/knowledge.hpp"
#include "shell/app.hpp"
#include "util/error.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

constexpr double kAttachThreshold = 0.52;
constexpr std::size_t kEmbedChars = 6000;

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

void emit_quietly(const App& app, const std::string& event, const Json& payload) {
  try {
    app.emit(event, payload);
  } catch (const std::exception&) {
    // An event nobody can receive is no failure of the save.
  }
}

std::string quoted(std::string_view format_head, std::string_view name) {
  return std::string(format_head) + "\u201C" + std::string(name) + "\u201D";
}

}  // namespace

// ---- records ------------------------------------------------------------------

Json KnowledgeContext::to_json() const {
  Json o = Json::object();
  o["id"] = id;
  o["orgId"] = org_id;
  o["name"] = name;
  o["aliases"] = aliases;
  o["summary"] = summary;
  o["status"] = status;
  o["artifactCount"] = artifact_count;
  o["createdAt"] = created_at;
  o["updatedAt"] = updated_at;
  return o;
}

Json KnowledgeArtifact::to_json() const {
  Json o = Json::object();
  o["id"] = id;
  o["orgId"] = org_id;
  o["projectId"] = optional_text(project_id);
  o["kind"] = kind;
  o["title"] = title;
  o["sourcePath"] = optional_text(source_path);
  o["contentPreview"] = content_preview;
  o["createdAt"] = created_at;
  o["updatedAt"] = updated_at;
  return o;
}

Json ContextLink::to_json() const {
  Json o = Json::object();
  o["id"] = id;
  o["orgId"] = org_id;
  o["contextId"] = context_id;
  o["artifactId"] = artifact_id;
  o["score"] = score;
  o["linkSource"] = link_source;
  o["status"] = status;
  o["createdAt"] = created_at;
  o["updatedAt"] = updated_at;
  if (context_name) o["contextName"] = *context_name;
  if (artifact_title) o["artifactTitle"] = *artifact_title;
  return o;
}

Json MatchEvent::to_json() const {
  Json o = Json::object();
  o["linkId"] = link_id;
  o["contextId"] = context_id;
  o["contextName"] = context_name;
  o["artifactId"] = artifact_id;
  o["artifactTitle"] = artifact_title;
  o["score"] = score;
  return o;
}

Json IngestOutcome::to_json() const {
  Json o = Json::object();
  o["artifact"] = artifact.to_json();
  o["decision"] = decision;
  o["score"] = score;
  if (context) o["context"] = context->to_json();
  if (link) o["link"] = link->to_json();
  o["message"] = message;
  return o;
}

IngestNotice IngestOutcome::notice() const {
  IngestNotice n;
  n.decision = decision;
  n.message = message;
  n.score = score;
  n.title = artifact.title;
  if (context) n.context_name = context->name;
  return n;
}

// ---- store helpers ------------------------------------------------------------


std::string preview_text(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  if (text::char_count(trimmed) <= 4000) return std::string(trimmed);
  return std::string(text::take_chars(trimmed, 4000)) + "\u2026";
}

std::optional<Embedding> parse_embedding(const std::optional<std::string>& text) {
  if (!text || text::is_blank(*text)) return std::nullopt;
  return parse_embedding_json(*text);
}

std::string emb_json(const Embedding& vector) {
  try {
    return embedding_json(vector);
  } catch (const std::exception&) {
    return "[]";
  }
}

KnowledgeContext context_from_row(const sql::Statement& row, int first) {
  KnowledgeContext c;
  c.id = row.text_or(first + 0);
  c.org_id = row.text_or(first + 1);
  c.name = row.text_or(first + 2);
  try {
    Json aliases = Json::parse(row.text_or(first + 3, "[]"));
    if (aliases.is_array() &&
        std::all_of(aliases.begin(), aliases.end(), [](const Json& v) { return v.is_string(); }))
      for (const Json& v : aliases) c.aliases.push_back(v.get<std::string>());
  } catch (const std::exception&) {
    // Aliases that are not a JSON list of texts count as none.
  }
  c.summary = row.text_or(first + 4);
  c.status = row.text_or(first + 5, "active");
  c.artifact_count = row.get_int(first + 6).value_or(0);
  c.created_at = row.text_or(first + 7);
  c.updated_at = row.text_or(first + 8);
  return c;
}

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
  c.prepare(
       "INSERT INTO context_links (id, org_id, context_id, artifact_id, score, link_source, "
       "status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
       "ON CONFLICT(context_id, artifact_id) DO UPDATE SET score = excluded.score, "
       "link_source = excluded.link_source, status = excluded.status, "
       "updated_at = excluded.updated_at")
      .bind_all(link.id, link.org_id, link.context_id, link.artifact_id, link.score,
                link.link_source, link.status, link.created_at, link.updated_at)
      .run();
  auto st = c.prepare(
      "SELECT id, org_id, context_id, artifact_id, score, link_source, status, created_at, "
      "updated_at FROM context_links WHERE context_id = ?1 AND artifact_id = ?2");
  st.bind_all(link.context_id, link.artifact_id);
  if (!st.step()) throw Error(sql::kNoRowText);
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

Task<ContextLink> insert_link(const DbPool& pool, std::string_view org_id,
                              std::string_view context_id, std::string_view artifact_id,
                              double score, std::string_view link_source,
                              std::string_view status) {
  co_return co_await pool.with([&](sql::Connection& c) {
    return insert_link(c, org_id, context_id, artifact_id, score, link_source, status);
  });
}

KnowledgeArtifact load_artifact(sql::Connection& c, std::string_view artifact_id) {
  auto st = c.prepare(
      "SELECT id, org_id, project_id, kind, title, source_path, content_preview, created_at, "
      "updated_at FROM artifacts WHERE id = ?1");
  st.bind_all(artifact_id);
  if (!st.step()) throw Error(sql::kNoRowText);
  return artifact_from_row(st);
}

Task<KnowledgeArtifact> load_artifact(const DbPool& pool, std::string_view artifact_id) {
  std::string id(artifact_id);
  co_return co_await pool.with([&](sql::Connection& c) { return load_artifact(c, id); });
}

Task<std::optional<Embedding>> embed_optional(App& app, std::string_view text) {
  std::vector<std::string> texts{std::string(text::take_chars(text, kEmbedChars))};
  try {
    std::optional<std::string> key = co_await openai_key(app);
    if (!key) co_return std::nullopt;
    std::vector<Embedding> vectors = co_await embed_texts(std::move(*key), std::move(texts));
    if (vectors.empty()) co_return std::nullopt;
    co_return std::move(vectors.front());
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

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

Task<void> record_feedback(const DbPool& pool, std::string_view org_id,
                           std::optional<std::string_view> context_id,
                           std::optional<std::string_view> artifact_id,
                           std::string_view event_type, double delta, const Json& meta) {
  co_await pool.with([&](sql::Connection& c) {
    record_feedback(c, org_id, context_id, artifact_id, event_type, delta, meta);
  });
}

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
  topic.summary = text::take_chars(summary, 400);
  topic.created_at = rfc3339_now();
  topic.updated_at = topic.created_at;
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
  outcome.message = quoted("Created new context ", topic.name);
  outcome.context = std::move(topic);
  outcome.link = std::move(link);
  return outcome;
}

Task<IngestOutcome> create_and_attach(const std::optional<Embedding>& embedding,
                                      std::string_view org_id, std::string_view text,
                                      const DbPool& pool, const KnowledgeArtifact& artifact) {
  // One transaction: a topic is never left without its link and count.
  co_return co_await pool.with([&](sql::Connection& c) {
    return c.transaction([&] { return create_and_attach(embedding, org_id, text, c, artifact); }, true);
  });
}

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
  if (current && current->size() == embedding->size())
    for (std::size_t i = 0; i < centroid.size(); ++i)
      centroid[i] = 0.7f * (*current)[i] + 0.3f * (*embedding)[i];
  std::string centroid_text = emb_json(centroid);
  std::string updated = rfc3339_now();
  try {
    auto st = c.prepare("SELECT summary FROM contexts WHERE id = ?1");
    st.bind_all(context_id);
    if (st.step()) summary = st.text_or(0);
  } catch (const std::exception&) {
    // The topic shows without its summary.
  }
  // The latest item's preview is looked up only for a blank summary, which
  // it then fills: a large topic's links are not sorted on every attach.
  if (text::is_blank(summary)) {
    std::string preview;
    try {
      auto st = c.prepare(
          "SELECT COALESCE(content_preview, '') FROM artifacts a JOIN context_links l ON "
          "l.artifact_id = a.id WHERE l.context_id = ?1 AND l.status = 'active' ORDER BY "
          "l.updated_at DESC LIMIT 1");
      st.bind_all(context_id);
      if (st.step()) preview = st.text_or(0);
    } catch (const std::exception&) {
      // The topic shows without its preview.
    }
    summary = text::take_chars(preview, 280);
  }
  c.prepare("UPDATE contexts SET embedding_json = ?1, summary = ?2, updated_at = ?3 WHERE id = ?4")
      .bind_all(centroid_text, summary, updated, context_id)
      .run();
}

Task<void> refresh_context_centroid(const std::optional<Embedding>& embedding,
                                    std::string_view context_id, const DbPool& pool) {
  if (!embedding) co_return;
  co_await pool.with([&](sql::Connection& c) { refresh_context_centroid(embedding, context_id, c); });
}

// ---- ingest -------------------------------------------------------------------

namespace {

std::string require_org_id(const App& app) {
  std::optional<std::string> org = active_org_id(app);
  if (!org) throw Error(kSignInText);
  return *org;
}

std::optional<std::string> find_by_hash(sql::Connection& c, const std::string& org,
                                        const std::string& hash) {
  auto st = c.prepare("SELECT id FROM artifacts WHERE org_id = ?1 AND content_hash = ?2 LIMIT 1");
  st.bind_all(org, hash);
  if (!st.step()) return std::nullopt;
  return st.text_or(0);
}

Task<std::optional<std::string>> find_by_hash(const DbPool& pool, const std::string& org,
                                              const std::string& hash) {
  co_return co_await pool.with([&](sql::Connection& c) { return find_by_hash(c, org, hash); });
}

void insert_artifact(sql::Connection& c, const KnowledgeArtifact& a, const std::string& hash,
                     const std::optional<Embedding>& embedding) {
  std::optional<std::string> embedding_text;
  if (embedding) embedding_text = emb_json(*embedding);
  c.prepare(
       "INSERT INTO artifacts (id, org_id, project_id, kind, title, source_path, "
       "content_preview, content_hash, embedding_json, created_at, updated_at) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
      .bind_all(a.id, a.org_id, a.project_id, a.kind, a.title, a.source_path, a.content_preview,
                hash, embedding_text, a.created_at, a.updated_at)
      .run();
}

Task<void> insert_artifact(const DbPool& pool, const KnowledgeArtifact& a, const std::string& hash,
                           const std::optional<Embedding>& embedding) {
  co_await pool.with([&](sql::Connection& c) { insert_artifact(c, a, hash, embedding); });
}

MatchEvent match_event(const ContextLink& link, const KnowledgeContext& topic,
                       const KnowledgeArtifact& artifact, double score) {
  return MatchEvent{link.id, topic.id, topic.name, artifact.id, artifact.title, score};
}

IngestOutcome duplicate_outcome(KnowledgeArtifact artifact, std::string message) {
  IngestOutcome o;
  o.artifact = std::move(artifact);
  o.decision = "duplicate";
  o.score = 1.0;
  o.message = std::move(message);
  return o;
}

// The first line of the user's text that is not blank, trimmed.
std::string first_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text::trim(
        text.substr(start, end == std::string_view::npos ? end : end - start));
    if (!line.empty()) return std::string(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "Chat exchange";
}

}  // namespace

Task<IngestOutcome> ingest_chat_summary(App& app, std::string project_id,
                                        std::string conversation_id, std::string user_text,
                                        std::string assistant_text, bool store_always,
                                        bool attach_best) {
  std::string org = require_org_id(app);
  DbPool pool = co_await get_pool(app);

  KnowledgeArtifact item;
  item.org_id = org;
  item.project_id = project_id;
  item.kind = "chat_summary";
  item.title = "Chat \u00B7 " + std::string(text::take_chars(first_line(user_text), 72));
  std::string body = "# Chat knowledge\n\n## User\n\n" + std::string(text::trim(user_text)) +
                     "\n\n## Assistant\n\n" + std::string(text::trim(assistant_text)) + "\n";
  item.content_preview = preview_text(body);
  std::string hash = content_hash(body);

  if (std::optional<std::string> existing = co_await find_by_hash(pool, org, hash)) {
    KnowledgeArtifact stored = co_await load_artifact(pool, *existing);
    co_return duplicate_outcome(std::move(stored), "Chat already saved to knowledge");
  }

  std::string embedding_text = item.title + "\n" + item.content_preview;
  std::optional<Embedding> embedding = co_await embed_optional(app, embedding_text);

  if (!store_always) {
    std::optional<ContextMatch> early =
        co_await match_best_context(pool, org, item.title, item.content_preview, embedding);
    if (!early || early->score < kAttachThreshold) {
      item.created_at = rfc3339_now();
      item.updated_at = item.created_at;
      IngestOutcome o;
      o.artifact = std::move(item);
      o.decision = "skipped";
      o.score = 0.0;
      o.message = "No context match for this chat";
      co_return o;
    }
  }

  item.id = uuid_v4();
  item.created_at = rfc3339_now();
  item.updated_at = item.created_at;
  item.source_path = "chat://" + conversation_id + "/" + item.id;
  co_await insert_artifact(pool, item, hash, embedding);

  std::optional<ContextMatch> match =
      co_await match_best_context(pool, org, item.title, item.content_preview, embedding);
  Json meta = Json::object();
  meta["conversationId"] = conversation_id;

  if (match && match->score >= kAttachThreshold) {
    const KnowledgeContext& topic = match->context;
    double score = match->score;
    IngestOutcome o;
    if (attach_best) {
      ContextLink link =
          co_await insert_link(pool, org, topic.id, item.id, score, "chat_auto", "active");
      co_await bump_artifact_count(pool, topic.id, 1);
      co_await refresh_context_centroid(embedding, topic.id, pool);
      co_await record_feedback(pool, org, std::string_view(topic.id), std::string_view(item.id),
                               "chat_auto_attach", score, meta);
      emit_quietly(app, "context-match-attached", match_event(link, topic, item, score).to_json());
      o.decision = "attached";
      o.message = quoted("Saved with ", topic.name);
      o.link = std::move(link);
    } else {
      ContextLink link =
          co_await insert_link(pool, org, topic.id, item.id, score, "chat_suggest", "pending");
      link.context_name = topic.name;
      link.artifact_title = item.title;
      co_await record_feedback(pool, org, std::string_view(topic.id), std::string_view(item.id),
                               "chat_suggest", score, meta);
      MatchEvent event = match_event(link, topic, item, score);
      emit_quietly(app, "context-match-pending", event.to_json());
      // Written with its keys in sorted order, as the page's listener reads it.
      Json save = Json::object();
      save["artifactId"] = event.artifact_id;
      save["contextId"] = event.context_id;
      save["contextName"] = event.context_name;
      save["linkId"] = event.link_id;
      save["score"] = event.score;
      emit_quietly(app, "context-suggest-save-" + conversation_id, save);
      o.decision = "confirm";
      o.message = "Suggested a topic for this chat";
      o.link = std::move(link);
    }
    o.artifact = std::move(item);
    o.score = score;
    o.context = std::move(match->context);
    co_return o;
  }

  if (attach_best) {
    std::string text = item.content_preview;
    co_return co_await create_and_attach(embedding, org, text, pool, item);
  }
  IngestOutcome o;
  o.artifact = std::move(item);
  o.decision = "stored";
  o.score = 0.0;
  o.message = "Chat captured \u2014 open Contexts or Save to attach it";
  co_return o;
}

namespace {

// Files of one import taken in per transaction: few enough that the write
// lock is held only briefly, many enough that the disk syncs of the commits
// are shared.
constexpr std::size_t kIngestBatch = 64;

constexpr const char* kDuplicateFileText = "Already indexed \u2014 skipped duplicate content";

// The file's path in the memory folder; a name that could leave the folder
// (absolute, "..", NUL) counts as missing.
std::optional<fs::path> memory_file_path(const fs::path& dir, const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  fs::path rel(name);
  if (rel.is_absolute() || rel.has_root_name()) return std::nullopt;
  for (const fs::path& part : rel)
    if (part == "..") return std::nullopt;
  return dir / rel;
}

// The file's text: nothing when it has no readable metadata, the empty text
// when it cannot be read as UTF-8.
std::optional<std::string> read_memory_file(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string text = std::move(bytes).str();
  if (!in.good() && !in.eof()) text.clear();
  if (!text::is_valid_utf8(text)) text.clear();
  return text;
}

// One file of a batch, as read and embedded before the batch's transaction
// opens (the embeddings request never runs under the write lock).
struct FileToIngest {
  std::size_t index = 0;  // in the caller's list
  std::string name;
  std::string source_path;
  std::string preview;
  std::string hash;
  std::string kind;
  std::optional<Embedding> embedding;
};

// A file's outcome and, for an attachment, the event it sends once its rows
// are committed.
struct TakenFile {
  IngestOutcome outcome;
  std::optional<MatchEvent> attached;
};

// Stores one file and places it against the topics, on the connection
// that holds the batch's transaction; `topics` follows every topic write.
TakenFile take_file(sql::Connection& c, TopicMatcher& topics, const std::string& org,
                    const std::string& project_id, const FileToIngest& file) {
  if (std::optional<std::string> existing = find_by_hash(c, org, file.hash))
    return TakenFile{duplicate_outcome(load_artifact(c, *existing), kDuplicateFileText), std::nullopt};

  KnowledgeArtifact item;
  item.id = uuid_v4();
  item.org_id = org;
  item.project_id = project_id;
  item.kind = file.kind;
  item.title = file.name;
  item.source_path = file.source_path;
  item.content_preview = file.preview;
  item.created_at = rfc3339_now();
  item.updated_at = item.created_at;
  insert_artifact(c, item, file.hash, file.embedding);

  std::optional<ContextMatch> match = topics.best(file.name, file.preview, file.embedding);
  if (!match || match->score < kAttachThreshold) {
    IngestOutcome created = create_and_attach(file.embedding, org, file.preview, c, item);
    topics.reload(c, created.context->id);
    return TakenFile{std::move(created), std::nullopt};
  }

  const KnowledgeContext& topic = match->context;
  double score = match->score;
  ContextLink link = insert_link(c, org, topic.id, item.id, score, "auto", "active");
  bump_artifact_count(c, topic.id, 1);
  refresh_context_centroid(file.embedding, topic.id, c);
  Json meta = Json::object();
  meta["score"] = score;
  record_feedback(c, org, std::string_view(topic.id), std::string_view(item.id), "auto_attach",
                  score, meta);
  topics.reload(c, topic.id);

  TakenFile taken;
  taken.attached = match_event(link, topic, item, score);
  IngestOutcome& o = taken.outcome;
  o.decision = "attached";
  o.score = score;
  o.message = quoted("Grouped with ", topic.name);
  o.artifact = std::move(item);
  o.link = std::move(link);
  o.context = std::move(match->context);
  return taken;
}

std::string text_of(const std::exception& e) { return e.what(); }

// The files in one transaction, each inside a savepoint: a file that fails
// leaves no row behind and the others go on. Throws when the transaction
// itself cannot be opened or committed (nothing of it then stays).
std::vector<Expected<TakenFile>> take_in_one_transaction(sql::Connection& c, const std::string& org,
                                                         const std::string& project_id,
                                                         const std::vector<FileToIngest>& files) {
  std::vector<Expected<TakenFile>> out;
  c.transaction(
      [&] {
        TopicMatcher topics = TopicMatcher::load(c, org);
        for (const FileToIngest& file : files) {
          c.exec("SAVEPOINT ingest_file");
          try {
            out.emplace_back(take_file(c, topics, org, project_id, file));
            c.exec("RELEASE ingest_file");
          } catch (const std::exception& e) {
            out.emplace_back(Error(text_of(e)));
            c.exec("ROLLBACK TO ingest_file");
            c.exec("RELEASE ingest_file");
            // The matcher may have followed writes that are gone now.
            topics = TopicMatcher::load(c, org);
          }
        }
      },
      true);
  return out;
}

std::vector<Expected<TakenFile>> take_batch(sql::Connection& c, const std::string& org,
                                            const std::string& project_id,
                                            const std::vector<FileToIngest>& files) {
  try {
    return take_in_one_transaction(c, org, project_id, files);
  } catch (const std::exception& e) {
    std::vector<Expected<TakenFile>> out;
    if (files.size() == 1) {
      out.emplace_back(Error(text_of(e)));
      return out;
    }
    // A batch whose transaction failed as a whole is taken in again file by
    // file, so that only the files whose own transaction fails are lost.
    for (const FileToIngest& file : files) {
      try {
        out.push_back(std::move(take_in_one_transaction(c, org, project_id, {file}).front()));
      } catch (const std::exception& each) {
        out.emplace_back(Error(text_of(each)));
      }
    }
    return out;
  }
}

}  // namespace

Task<std::vector<Expected<IngestOutcome>>> ingest_memory_files(App& app, std::string project_id,
                                                               std::vector<std::string> names) {
  std::vector<Expected<IngestOutcome>> results(names.size());
  std::string org;
  DbPool pool;
  fs::path dir;
  try {
    org = require_org_id(app);
    pool = co_await get_pool(app);
    std::string project = project_id;
    dir = co_await get_project_memory_dir(app, std::move(project));
  } catch (const std::exception& e) {
    for (auto& r : results) r = Error(text_of(e));
    co_return results;
  }

  for (std::size_t start = 0; start < names.size(); start += kIngestBatch) {
    std::size_t end = std::min(names.size(), start + kIngestBatch);
    auto read = [&]() {
      std::vector<FileToIngest> files;
      for (std::size_t i = start; i < end; ++i) {
        const std::string& name = names[i];
        std::optional<fs::path> path = memory_file_path(dir, name);
        std::optional<std::string> content;
        if (path) content = read_memory_file(*path);
        if (!content) {
          results[i] = Error("File not found in memory: " + name);
          continue;
        }
        FileToIngest f;
        f.index = i;
        f.name = name;
        f.source_path = text::to_valid_utf8(path->string());
        f.preview = preview_text(*content);
        f.hash = content_hash(*content);
        f.kind = detect_artifact_kind(name, *content);
        files.push_back(std::move(f));
      }
      return files;
    };
    std::vector<FileToIngest> files = co_await run_blocking(std::move(read));

    // Content the organisation already holds, or an earlier file of the
    // batch holds, is not embedded; the test is made again inside the
    // transaction, which decides.
    auto known = [&](sql::Connection& c) {
      std::vector<bool> held;
      std::unordered_set<std::string> earlier;
      for (const FileToIngest& f : files)
        held.push_back(!earlier.insert(f.hash).second || find_by_hash(c, org, f.hash).has_value());
      return held;
    };
    Expected<std::vector<bool>> held;
    {
      auto checking = pool.with(std::move(known));
      held = co_await attempt(std::move(checking));
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (held && (*held)[i]) continue;
      files[i].embedding = co_await embed_optional(app, files[i].name + "\n" + files[i].preview);
    }

    auto write = [&](sql::Connection& c) { return take_batch(c, org, project_id, files); };
    auto writing = pool.with(std::move(write));
    Expected<std::vector<Expected<TakenFile>>> taken = co_await attempt(std::move(writing));
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::size_t at = files[i].index;
      if (!taken) {
        results[at] = taken.error();
        continue;
      }
      Expected<TakenFile>& one = (*taken)[i];
      if (!one) {
        results[at] = one.error();
        continue;
      }
      if (one->attached) emit_quietly(app, "context-match-attached", one->attached->to_json());
      results[at] = std::move(one->outcome);
    }
  }
  co_return results;
}

Task<IngestOutcome> ingest_memory_file(App& app, std::string project_id, std::string file_name) {
  std::vector<std::string> names{std::move(file_name)};
  std::vector<Expected<IngestOutcome>> results =
      co_await ingest_memory_files(app, std::move(project_id), std::move(names));
  co_return std::move(results.front()).value();
}

Task<IngestNotice> hand_off_chat_summary(App& app, std::string project_id,
                                         std::string conversation_id, std::string user_text,
                                         std::string assistant_text) {
  IngestOutcome o =
      co_await ingest_chat_summary(app, std::move(project_id), std::move(conversation_id),
                                   std::move(user_text), std::move(assistant_text), false, false);
  co_return o.notice();
}

Task<IngestNotice> ingest_memory_file_notice(App& app, std::string project_id,
                                             std::string file_name) {
  IngestOutcome o = co_await ingest_memory_file(app, std::move(project_id), std::move(file_name));
  co_return o.notice();
}

Task<std::vector<Expected<IngestNotice>>> ingest_memory_files_notice(App& app,
                                                                    std::string project_id,
                                                                    std::vector<std::string> names) {
  std::vector<Expected<IngestOutcome>> outcomes =
      co_await ingest_memory_files(app, std::move(project_id), std::move(names));
  std::vector<Expected<IngestNotice>> notices;
  for (Expected<IngestOutcome>& o : outcomes) {
    if (o) notices.emplace_back(o->notice());
    else notices.emplace_back(o.error());
  }
  co_return notices;
}

}  // namespace quenza

// The context-intelligence commands: saving a chat exchange to a topic,
// topic queries and usage, and the review of links.
#include <fmt/format.h>

#include "intel/context_intel.hpp"
#include "shell/app.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace {

// Applied to the embedding-aware match of a query only; topics named outright in the query are
// listed whatever they score. A best match of 0.40 is listed, one of 0.30 has to be found by its
// name instead.
constexpr double kResolveThreshold = 0.35;

// Every command signs in first, before any database access.
std::string signed_in_org(const App& app) {
  std::optional<std::string> org = active_org_id(app);
  if (!org) throw Error(kSignInText);
  return *org;
}

// The condition is pasted into the SQL as it stands, so callers pass fixed text with numbered
// placeholders and bind the values themselves. The column list is the shared one because
// context_from_row reads the columns by that layout.
std::string context_select(std::string_view where) {
  return fmt::format("SELECT {} FROM contexts WHERE {}", kContextColumns, where);
}

// The topic of the organisation, or the database's not-found text.
Task<KnowledgeContext> read_context(const DbPool& pool, const std::string& org,
                                    const std::string& id) {
  // The id and organisation are bound together, so another organisation's topic gives the same
  // error as an id that does not exist. The lambda refers to the coroutine's reference parameters,
  // which callers keep alive by awaiting the call at once.
  co_return co_await pool.with([&](sql::Connection& c) {
    auto st = c.prepare(context_select("id = ?1 AND org_id = ?2"));
    st.bind_all(id, org);
    if (!st.step()) throw Error(sql::kNoRowText);
    return context_from_row(st);
  });
}

// Keeps the order of the list, which carries meaning for a resolved query: the scored match comes
// first and name matches follow.
Json contexts_json(const std::vector<KnowledgeContext>& list) {
  Json out = Json::array();
  for (const KnowledgeContext& c : list) out.push_back(c.to_json());
  return out;
}

// Saves one exchange in one of two ways. Without a contextId the ingest picks or creates the topic
// and its outcome is returned unchanged; with one, the ingest only stores the item and this
// command makes the link to the chosen topic, then rewrites the outcome to say so.
Task<Json> save_chat_to_context_command(App& app, const Args& args) {
  std::string org = signed_in_org(app);
  DbPool pool = co_await get_pool(app);
  std::string project_id = args.text("projectId");
  // An unknown project has to stop the command here, before the ingest writes an artifact that
  // carries its id.
  co_await check_project_known(app, project_id);
  std::string conversation_id = args.text("conversationId");
  std::string user_text = args.text("userText");
  std::string assistant_text = args.text("assistantText");
  std::optional<std::string> context_id = args.opt_text("contextId");
  if (!context_id) {
    // The two flags ask for storing in any case and for attaching at once, so this path ends with
    // a link to the best topic, a newly created topic, or a duplicate.
    IngestOutcome o = co_await ingest_chat_summary(app, std::move(project_id), conversation_id,
                                                   std::move(user_text), std::move(assistant_text),
                                                   true, true);
    co_return o.to_json();
  }
  // The chosen topic must be the organisation's before anything is stored.
  co_await read_context(pool, org, *context_id);
  // With the last flag false the ingest does not attach the item itself. It may still leave a
  // pending suggestion for its own best match, and its decision is then "confirm" or "stored";
  // both are replaced by "attached" further down.
  IngestOutcome o =
      co_await ingest_chat_summary(app, std::move(project_id), conversation_id,
                                   std::move(user_text), std::move(assistant_text), true, false);
  // The same exchange was stored before, so o.artifact is the earlier row and only a link to it is
  // needed. This path records no feedback and returns the outcome without its context and link
  // filled in.
  if (o.decision == "duplicate") {
    co_await insert_link(pool, org, *context_id, o.artifact.id, 1.0, "user_save", "active");
    co_await bump_artifact_count(pool, *context_id, 1);
    o.decision = "attached";
    o.message = "Linked existing chat knowledge to context";
    co_return o.to_json();
  }
  std::string stamp = rfc3339_now();
  // The update is keyed by the artifact, not by a topic, so a pending suggestion that the ingest
  // has just made becomes active with a score of 1.0 as well.
  auto confirm = [&](sql::Connection& c) {
    c.prepare(
         "UPDATE context_links SET status = 'active', link_source = 'user_save', score = 1.0, "
         "updated_at = ?1 WHERE artifact_id = ?2 AND org_id = ?3")
        .bind_all(stamp, o.artifact.id, org)
        .run();
  };
  // The chosen topic's link below is what the user asked for.
  auto confirming = pool.with(std::move(confirm));
  // A failure here must not cost the user the save: the link to the chosen topic is still made
  // afterwards.
  co_await best_effort("Confirming the item's earlier links", std::move(confirming));
  ContextLink link =
      co_await insert_link(pool, org, *context_id, o.artifact.id, 1.0, "user_save", "active");
  co_await bump_artifact_count(pool, *context_id, 1);
  // Read after the link and the count are written, so that the topic in the reply is the stored
  // row as it stands now and not the one seen by the check at the start.
  KnowledgeContext topic = co_await read_context(pool, org, *context_id);
  Json meta = Json::object();
  meta["conversationId"] = conversation_id;
  co_await record_feedback(pool, org, std::string_view(*context_id),
                           std::string_view(o.artifact.id), "user_save", 1.0, meta);
  o.decision = "attached";
  o.context = std::move(topic);
  o.link = std::move(link);
  o.message = "Chat saved to context";
  co_return o.to_json();
}

// Lists the active topics of the organisation, the latest changed first. Renaming or strengthening
// a topic sets updated_at and so moves it to the top.
Task<Json> list_contexts_command(App& app, const Args&) {
  std::string org = signed_in_org(app);
  DbPool pool = co_await get_pool(app);
  co_return co_await pool.with([&](sql::Connection& c) {
    auto st = c.prepare(context_select("org_id = ?1 AND status = 'active' ORDER BY updated_at DESC"));
    st.bind_all(org);
    Json out = Json::array();
    while (st.step()) out.push_back(context_from_row(st).to_json());
    return out;
  });
}

// Lists the items actively linked to a topic; pending and rejected links do not count. An unknown
// topic, or one of another organisation, gives an empty array and not an error.
Task<Json> list_context_artifacts_command(App& app, const Args& args) {
  std::string org = signed_in_org(app);
  std::string context_id = args.text("contextId");
  DbPool pool = co_await get_pool(app);
  co_return co_await pool.with([&](sql::Connection& c) {
    // Strongest link first, with the item's last change deciding between equal scores, as between
    // two user-saved links at 1.0. The selected columns must stay in the order that
    // artifact_from_row expects.
    auto st = c.prepare(
        "SELECT a.id, a.org_id, a.project_id, a.kind, a.title, a.source_path, a.content_preview, "
        "a.created_at, a.updated_at FROM context_links l JOIN artifacts a ON a.id = l.artifact_id "
        "WHERE l.context_id = ?1 AND l.org_id = ?2 AND l.status = 'active' "
        "ORDER BY l.score DESC, a.updated_at DESC");
    st.bind_all(context_id, org);
    Json out = Json::array();
    while (st.step()) out.push_back(artifact_from_row(st).to_json());
    return out;
  });
}

// Gives the review list, newest suggestion first and at most 50 at a time; older ones come into
// view as these are confirmed or rejected.
Task<Json> list_pending_context_links_command(App& app, const Args&) {
  std::string org = signed_in_org(app);
  DbPool pool = co_await get_pool(app);
  co_return co_await pool.with([&](sql::Connection& c) {
    // Both joins are inner joins, so a link whose topic or item row no longer exists is left out.
    // They also supply the two names, which saves the page a lookup for each link.
    auto st = c.prepare(
        "SELECT l.id, l.org_id, l.context_id, l.artifact_id, l.score, l.link_source, l.status, "
        "l.created_at, l.updated_at, c.name AS context_name, a.title AS artifact_title "
        "FROM context_links l JOIN contexts c ON c.id = l.context_id "
        "JOIN artifacts a ON a.id = l.artifact_id WHERE l.org_id = ?1 AND l.status = 'pending' "
        "ORDER BY l.created_at DESC LIMIT 50");
    st.bind_all(org);
    Json out = Json::array();
    while (st.step()) {
      // The fields are read by position: a column added to or moved in the SELECT above has to be
      // matched here.
      ContextLink link;
      link.id = st.text_or(0);
      link.org_id = st.text_or(1);
      link.context_id = st.text_or(2);
      link.artifact_id = st.text_or(3);
      link.score = st.get_double(4).value_or(0.0);
      link.link_source = st.text_or(5);
      link.status = st.text_or(6);
      link.created_at = st.text_or(7);
      link.updated_at = st.text_or(8);
      link.context_name = st.get_text(9);
      link.artifact_title = st.get_text(10);
      out.push_back(link.to_json());
    }
    return out;
  });
}

Task<Json> rename_context_command(App& app, const Args& args) {
  std::string org = signed_in_org(app);
  std::string context_id = args.text("contextId");
  // The length is tested after trimming, so " a " counts as one byte and is refused before the
  // database is opened.
  std::string name(text::trim(args.text("name")));
  if (name.size() < 2) throw Error("Name too short");
  DbPool pool = co_await get_pool(app);
  std::string stamp = rfc3339_now();
  co_return co_await pool.with([&](sql::Connection& c) {
    // The number of changed rows doubles as the access check: zero means that the id is unknown or
    // belongs to another organisation.
    auto changed = c.prepare("UPDATE contexts SET name = ?1, updated_at = ?2 WHERE id = ?3 AND org_id = ?4")
                       .bind_all(name, stamp, context_id, org)
                       .run();
    if (changed == 0) throw Error("Context not found");
    // The id alone is enough here, because the update on this same connection has just matched it
    // together with the organisation.
    auto st = c.prepare(context_select("id = ?1"));
    st.bind_all(context_id);
    if (!st.step()) throw Error(sql::kNoRowText);
    return context_from_row(st).to_json();
  });
}

// Finds the topics a query touches from two sources: the single best match by score, and then each
// active topic whose name occurs in the query. An empty array is a normal answer.
Task<Json> resolve_contexts_for_query_command(App& app, const Args& args) {
  std::string org = signed_in_org(app);
  std::string query = args.text("query");
  DbPool pool = co_await get_pool(app);
  std::optional<Embedding> embedding = co_await embed_optional(app, query);
  // A query has no title and preview of its own, so its text stands in for both. The embedding may
  // be absent, and the match is still attempted.
  std::optional<ContextMatch> best = co_await match_best_context(pool, org, query, query, embedding);
  std::vector<KnowledgeContext> found;
  if (best && best->score >= kResolveThreshold) found.push_back(std::move(best->context));
  std::string lower_query = text::to_lower(query);
  co_await pool.with([&](sql::Connection& c) {
    auto st = c.prepare(context_select("org_id = ?1 AND status = 'active' ORDER BY rowid"));
    st.bind_all(org);
    while (st.step()) {
      KnowledgeContext topic = context_from_row(st);
      // Names under three bytes are skipped because they turn up inside ordinary words: "ai" would
      // be found in "maintain". Both sides are lowercased, so a topic "Billing" is found in "plan
      // the billing rewrite".
      if (topic.name.size() < 3 ||
          lower_query.find(text::to_lower(topic.name)) == std::string::npos)
        continue;
      // The scored match is already in the list and may be named in the query too; comparing ids
      // keeps it from appearing twice.
      bool listed = std::any_of(found.begin(), found.end(),
                                [&](const KnowledgeContext& k) { return k.id == topic.id; });
      if (!listed) found.push_back(std::move(topic));
    }
  });
  co_return contexts_json(found);
}

// Rebuilds a topic's summary and embedding from the previews of its five strongest active links,
// then returns the topic as stored.
Task<Json> strengthen_context_from_usage_command(App& app, const Args& args) {
  std::string org = signed_in_org(app);
  std::string context_id = args.text("contextId");
  DbPool pool = co_await get_pool(app);
  // Five previews of 120 characters with four three-character separators make at most 612
  // characters. The whole of it is embedded, while the summary keeps the first 500.
  std::string joined = co_await pool.with([&](sql::Connection& c) {
    auto st = c.prepare(
        "SELECT a.content_preview FROM context_links l JOIN artifacts a ON a.id = l.artifact_id "
        "WHERE l.context_id = ?1 AND l.org_id = ?2 AND l.status = 'active' "
        "ORDER BY l.score DESC LIMIT 5");
    st.bind_all(context_id, org);
    std::string out;
    bool first = true;
    while (st.step()) {
      if (!first) out += " \u00B7 ";
      first = false;
      out += text::take_chars(st.text_or(0), 120);
    }
    return out;
  });
  std::optional<Embedding> embedding = co_await embed_optional(app, joined);
  std::optional<std::string> embedding_text;
  if (embedding) embedding_text = emb_json(*embedding);
  std::string summary(text::take_chars(joined, 500));
  std::string stamp = rfc3339_now();
  co_await pool.with([&](sql::Connection& c) {
    // COALESCE keeps the earlier embedding when no new one could be made, so a missing embedding
    // service does not wipe it. The summary is replaced in either case.
    c.prepare(
         "UPDATE contexts SET summary = ?1, embedding_json = COALESCE(?2, embedding_json), "
         "updated_at = ?3 WHERE id = ?4 AND org_id = ?5")
        .bind_all(summary, embedding_text, stamp, context_id, org)
        .run();
  });
  Json meta = Json::object();
  // No item is named, since the feedback concerns the topic as a whole.
  co_await record_feedback(pool, org, std::string_view(context_id), std::nullopt, "strengthen", 0.05,
                           meta);
  KnowledgeContext topic = co_await read_context(pool, org, context_id);
  co_return topic.to_json();
}

// The stored embedding of an item; none when it cannot be read.
Task<std::optional<Embedding>> artifact_embedding(const DbPool& pool, const std::string& id) {
  auto read = [&](sql::Connection& c) {
    auto st = c.prepare("SELECT embedding_json FROM artifacts WHERE id = ?1");
    st.bind_all(id);
    return parse_embedding(st.step() ? st.get_text(0) : std::nullopt);
  };
  auto reading = pool.with(std::move(read));
  // The result is nested: the outer level is empty when the read failed, the inner one when there
  // is no row or no usable embedding. Both are flattened to the same "none", and callers go on
  // without one.
  co_return (co_await best_effort("Reading an item's embedding", std::move(reading))).value_or(std::nullopt);
}

// Turns a pending link into an active one. The status change comes first; the topic's count, its
// centroid and the feedback follow from the ids read along with it.
Task<Json> confirm_context_link_command(App& app, const Args& args) {
  std::string org = signed_in_org(app);
  std::string link_id = args.text("linkId");
  DbPool pool = co_await get_pool(app);
  struct Found {
    std::string context_id, artifact_id;
    // Stands in for a link whose stored score is NULL.
    double score = 0.7;
  };
  std::string stamp;
  Found link = co_await pool.with([&](sql::Connection& c) {
    // Requiring 'pending' makes the step happen once: a second confirmation of the same link finds
    // no row and throws before the count could be raised again.
    auto st = c.prepare(
        "SELECT id, org_id, context_id, artifact_id, score FROM context_links "
        "WHERE id = ?1 AND org_id = ?2 AND status = 'pending'");
    st.bind_all(link_id, org);
    if (!st.step()) throw Error("Pending link not found");
    Found f{st.text_or(2), st.text_or(3), st.get_double(4).value_or(0.7)};
    stamp = rfc3339_now();
    // The score rises by 0.15 and stops at 1.0: 0.70 becomes 0.85, and 0.90 becomes 1.0.
    c.prepare(
         "UPDATE context_links SET status = 'active', score = CASE WHEN score + 0.15 > 1.0 THEN "
         "1.0 ELSE score + 0.15 END, link_source = 'user_confirm', updated_at = ?1 WHERE id = ?2")
        .bind_all(stamp, link_id)
        .run();
    return f;
  });
  // Suggestions are not counted when they are made, so the link enters the topic's count only now.
  // The same holds for the centroid below.
  co_await bump_artifact_count(pool, link.context_id, 1);
  std::optional<Embedding> embedding = co_await artifact_embedding(pool, link.artifact_id);
  co_await refresh_context_centroid(embedding, link.context_id, pool);
  Json meta = Json::object();
  meta["linkId"] = link_id;
  co_await record_feedback(pool, org, std::string_view(link.context_id),
                           std::string_view(link.artifact_id), "confirm", 0.15, meta);
  ContextLink out;
  out.id = link_id;
  out.org_id = org;
  out.context_id = link.context_id;
  out.artifact_id = link.artifact_id;
  // Repeats the arithmetic of the UPDATE on the score read before it, because the row is not read
  // again. A change to the step or the cap has to be made in both places.
  out.score = std::min(1.0, link.score + 0.15);
  out.link_source = "user_confirm";
  out.status = "active";
  out.created_at = stamp;
  out.updated_at = stamp;
  co_return out.to_json();
}

// Rejects a link and gives its item a topic of its own, so that the item does not end up without
// one. Works on suggestions and on links that were made without asking the user.
Task<Json> reject_context_link_command(App& app, const Args& args) {
  std::string org = signed_in_org(app);
  std::string link_id = args.text("linkId");
  DbPool pool = co_await get_pool(app);
  struct Found {
    std::string context_id, artifact_id, status;
  };
  Found link = co_await pool.with([&](sql::Connection& c) {
    // The sources 'auto' and 'chat_auto' mark the links that ingest attaches by itself. An active
    // link that the user saved or confirmed has another source and cannot be undone here.
    auto st = c.prepare(
        "SELECT context_id, artifact_id, status FROM context_links WHERE id = ?1 AND org_id = ?2 "
        "AND (status = 'pending' OR (status = 'active' AND link_source IN ('auto', 'chat_auto')))");
    st.bind_all(link_id, org);
    if (!st.step()) throw Error("Link not found or can no longer be undone");
    // The status is read before the update overwrites it; it is needed later to tell a silent
    // attachment from a suggestion.
    Found f{st.text_or(0), st.text_or(1), st.text_or(2)};
    std::string stamp = rfc3339_now();
    // The score falls by 0.25 and stops at 0: 0.60 becomes 0.35, and 0.20 becomes 0.
    c.prepare(
         "UPDATE context_links SET status = 'rejected', score = CASE WHEN score - 0.25 < 0 THEN 0 "
         "ELSE score - 0.25 END, link_source = 'user_reject', updated_at = ?1 WHERE id = ?2")
        .bind_all(stamp, link_id)
        .run();
    return f;
  });
  bool undid_silent = link.status == "active";
  // Only an active link was ever added to the topic's count, so rejecting a pending one takes
  // nothing off.
  if (undid_silent) co_await bump_artifact_count(pool, link.context_id, -1);
  KnowledgeArtifact item = co_await load_artifact(pool, link.artifact_id);
  std::string name = suggest_context_name(item.title, item.content_preview);
  std::optional<Embedding> embedding = co_await artifact_embedding(pool, link.artifact_id);
  KnowledgeContext spawned =
      co_await create_context(pool, org, name, item.content_preview, embedding);
  // The source "reject_spawn" is not among those that can be undone, so this link cannot be
  // rejected in turn.
  co_await insert_link(pool, org, spawned.id, item.id, 1.0, "reject_spawn", "active");
  co_await bump_artifact_count(pool, spawned.id, 1);
  Json meta = Json::object();
  // The feedback is filed under the topic that was rejected; the new topic is recorded only in
  // this metadata.
  meta["spawnedContextId"] = spawned.id;
  meta["undidSilent"] = undid_silent;
  co_await record_feedback(pool, org, std::string_view(link.context_id),
                           std::string_view(link.artifact_id), "reject", -0.25, meta);
  co_return nullptr;
}

}  // namespace

// Binds each command name to its arguments and handler. The argument names must equal the ones the
// handler asks for, and contextId of save_chat_to_context is optional because its absence selects
// automatic placement.
CommandList context_intel_commands() {
  return {
      {"resolve_contexts_for_query", {arg::text("query")}, resolve_contexts_for_query_command},
      {"strengthen_context_from_usage", {arg::text("contextId")}, strengthen_context_from_usage_command},
      {"save_chat_to_context",
       {arg::text("projectId"), arg::text("conversationId"), arg::text("userText"),
        arg::text("assistantText"), arg::opt_text("contextId")},
       save_chat_to_context_command},
      {"rename_context", {arg::text("contextId"), arg::text("name")}, rename_context_command},
      {"reject_context_link", {arg::text("linkId")}, reject_context_link_command},
      {"confirm_context_link", {arg::text("linkId")}, confirm_context_link_command},
      {"list_pending_context_links", {}, list_pending_context_links_command},
      {"list_context_artifacts", {arg::text("contextId")}, list_context_artifacts_command},
      {"list_contexts", {}, list_contexts_command},
  };
}

}  // namespace quenza

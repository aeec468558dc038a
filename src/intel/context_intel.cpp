/*
 * Takes chat exchanges and memory files into the organisation's knowledge base and places each
 * against its topics. Both paths hash the content to find duplicates, embed what is new, store an
 * artifact and compare it with the topics; a good match is linked, and otherwise the item may
 * found a topic, stay unlinked or, for a chat, not be stored at all. Chats are handled one at a
 * time with separate database calls, while files go through in batches that share a transaction
 * and an in-memory topic matcher. File events are sent after the database work has returned, and
 * one file's failure is reported in its own result. The notice functions at the end wrap the same
 * paths and return a shorter form of the outcome.
 */
#include "intel/context_intel.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "knowledge/knowledge.hpp"
#include "shell/app.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

// The lowest score at which an item belongs to an existing topic, for chats and files alike. A
// chat scoring exactly 0.52 matches, one at 0.51 does not.
constexpr double kAttachThreshold = 0.52;

// An event nobody can receive is no failure of the save.
void emit_quietly(const App& app, const std::string& event, const Json& payload) {
  best_effort("Sending " + event, [&] { app.emit(event, payload); });
}

}  // namespace

// ---- ingest -------------------------------------------------------------------

namespace {

std::string require_org_id(const App& app) {
  std::optional<std::string> org = active_org_id(app);
  if (!org) throw Error(kSignInText);
  return *org;
}

// The search covers the whole organisation and not one project, so the same text saved under two
// projects is one artifact. This overload works on the caller's connection and therefore also sees
// rows its open transaction has not committed yet.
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

// An item without an embedding is stored all the same, with NULL in embedding_json. Like the
// lookup above, this has a form for an open transaction and one that borrows a connection from the
// pool.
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

// The artifact is the one already stored, not the one being offered, so its id can be linked by
// the caller. Callers recognise the case by the decision text "duplicate".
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
  // The bound includes text.size(), so that empty text, or text ending in a newline, gets one last
  // empty line and then the fallback title. For "\n  Hello \nmore" the first pass finds nothing,
  // the second starts at 1 and returns "Hello".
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

// store_always decides whether an exchange without a matching topic is kept; attach_best decides
// whether a match is linked at once or only suggested, and whether a missing topic is created. A
// user's save passes true for the first, the background hand-off passes false for both.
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
  // The prefix has 7 characters and the line at most 72, so a title has no more than 79.
  item.title = "Chat \u00B7 " + std::string(text::take_chars(first_line(user_text), 72));
  // The hash is taken over this text. Both parts are trimmed, so a difference in outer whitespace
  // does not make a new item, and the conversation id is left out, so the same exchange in another
  // conversation counts as a duplicate.
  std::string body = "# Chat knowledge\n\n## User\n\n" + std::string(text::trim(user_text)) +
                     "\n\n## Assistant\n\n" + std::string(text::trim(assistant_text)) + "\n";
  item.content_preview = preview_text(body);
  std::string hash = content_hash(body);

  // Returning here, before the embedding is requested, keeps a repeated exchange from costing a
  // request.
  if (std::optional<std::string> existing = co_await find_by_hash(pool, org, hash)) {
    KnowledgeArtifact stored = co_await load_artifact(pool, *existing);
    co_return duplicate_outcome(std::move(stored), "Chat already saved to knowledge");
  }

  std::string embedding_text = item.title + "\n" + item.content_preview;
  std::optional<Embedding> embedding = co_await embed_optional(app, embedding_text);

  // The match is tried before anything is written, so a chat that fits no topic leaves no row
  // behind. The skipped outcome describes the item but gives it no id.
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

  // The id is made first because the source path contains it, which gives two exchanges of one
  // conversation different paths.
  item.id = uuid_v4();
  item.created_at = rfc3339_now();
  item.updated_at = item.created_at;
  item.source_path = "chat://" + conversation_id + "/" + item.id;
  co_await insert_artifact(pool, item, hash, embedding);

  // This second look, made after the item is stored, is the one that decides. If the early match
  // no longer holds, an exchange that may not create a topic ends as "stored" below.
  std::optional<ContextMatch> match =
      co_await match_best_context(pool, org, item.title, item.content_preview, embedding);
  Json meta = Json::object();
  meta["conversationId"] = conversation_id;

  if (match && match->score >= kAttachThreshold) {
    // This reference points into match, so match->context may be moved out only after the last use
    // of topic, at the end of the branch.
    const KnowledgeContext& topic = match->context;
    double score = match->score;
    IngestOutcome o;
    if (attach_best) {
      // The link is made first, and its id goes into the event. Count and centroid are changed
      // only for an active link, so the suggestion in the other branch leaves both alone until the
      // user confirms it.
      ContextLink link =
          co_await insert_link(pool, org, topic.id, item.id, score, "chat_auto", "active");
      co_await bump_artifact_count(pool, topic.id, 1);
      co_await refresh_context_centroid(embedding, topic.id, pool);
      co_await record_feedback(pool, org, std::string_view(topic.id), std::string_view(item.id),
                               "chat_auto_attach", score, meta);
      emit_quietly(app, "context-match-attached", match_event(link, topic, item, score).to_json());
      o.decision = "attached";
      o.message = quoted_topic("Saved with ", topic.name);
      o.link = std::move(link);
    } else {
      ContextLink link =
          co_await insert_link(pool, org, topic.id, item.id, score, "chat_suggest", "pending");
      // Filled in by hand because the link has just been inserted and not read through the join
      // that normally supplies the two names.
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
      // The event name ends in the conversation id, so a listener for one chat hears only of its
      // own suggestions.
      emit_quietly(app, "context-suggest-save-" + conversation_id, save);
      o.decision = "confirm";
      o.message = "Suggested a topic for this chat";
      o.link = std::move(link);
    }
    o.artifact = std::move(item);
    o.score = score;
    // topic is not used any more at this point, which is what allows the move.
    o.context = std::move(match->context);
    co_return o;
  }

  // No topic reached the threshold. With attach_best the item founds one of its own; without it
  // the item stays unlinked until the user places it.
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
  // A Windows name such as "C:notes.md" is relative and yet carries a drive, and joining it to the
  // folder would replace the folder. Hence the separate test for a root name.
  if (rel.is_absolute() || rel.has_root_name()) return std::nullopt;
  // The test is made on whole path components: "notes..md" passes, while "a/../b.md" is refused
  // even though it would end up inside the folder.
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
  // Copying through rdbuf does not mark the end of file on the stream itself, so a normal read
  // leaves it good. A file that could not be opened is neither good nor at its end.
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
  // This is the deciding duplicate test. It runs inside the transaction and so also finds an
  // identical file taken in a moment earlier in the same batch.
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

  // The matcher applies the threshold itself, so an empty result means that no topic is close
  // enough, not only that there are none.
  std::optional<ContextMatch> match = topics.best(file.name, file.preview, file.embedding, kAttachThreshold);
  if (!match) {
    IngestOutcome created = create_and_attach(file.embedding, org, file.preview, c, item);
    // The new topic must be in the matcher before the next file is looked at, or two related files
    // of one batch would each found a topic.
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
  // Comes after the count and centroid are written, so that the next file is compared with the
  // topic as this file has changed it.
  topics.reload(c, topic.id);

  TakenFile taken;
  // Has to be built before the link and the item are moved into the outcome below. It is only kept
  // here, since the transaction may still fail.
  taken.attached = match_event(link, topic, item, score);
  IngestOutcome& o = taken.outcome;
  o.decision = "attached";
  o.score = score;
  o.message = quoted_topic("Grouped with ", topic.name);
  o.artifact = std::move(item);
  o.link = std::move(link);
  // Moved last, because topic is a reference to it and its name goes into the message above.
  o.context = std::move(match->context);
  return taken;
}

// The files in one transaction, each inside a savepoint: a file that fails
// leaves no row behind and the others go on. Throws when the transaction
// itself cannot be opened or committed (nothing of it then stays).
std::vector<Expected<TakenFile>> take_in_one_transaction(sql::Connection& c, const std::string& org,
                                                         const std::string& project_id,
                                                         const std::vector<FileToIngest>& files) {
  std::vector<Expected<TakenFile>> out;
  std::optional<TopicMatcher> followed;
  // Each file adds one entry to the result, in the order given, whether it succeeded or not;
  // callers pair results and files by position.
  c.transaction(
      [&] {
        // Loaded inside the transaction, so the topics in memory agree with the rows the batch is
        // about to change.
        TopicMatcher topics = TopicMatcher::load_kept(c, org);
        for (const FileToIngest& file : files) {
          c.exec("SAVEPOINT ingest_file");
          // The release is part of the attempt, so an error while releasing the savepoint counts
          // as that file's failure and is rolled back like any other.
          auto take = [&] {
            TakenFile taken = take_file(c, topics, org, project_id, file);
            c.exec("RELEASE ingest_file");
            return taken;
          };
          Expected<TakenFile> taken = attempt(take);
          bool failed = !taken;
          out.push_back(std::move(taken));
          if (failed) {
            // ROLLBACK TO undoes the file's rows but leaves the savepoint open, so it has to be
            // released as well before the next file opens its own.
            c.exec("ROLLBACK TO ingest_file");
            c.exec("RELEASE ingest_file");
            // The matcher may have followed writes that are gone now.
            topics = TopicMatcher::load(c, org);
          }
        }
        // Carried out of the lambda and kept only after the transaction has returned. If the
        // commit throws, a matcher that followed undone writes is dropped with it.
        followed.emplace(std::move(topics));
      },
      true);
  // It follows every write of the batch: the next batch starts from it
  // unless something else has written meanwhile.
  TopicMatcher::keep(c, std::move(*followed));
  return out;
}

// Tries the batch as one transaction and falls back to one transaction per file. In either case
// the result has one entry for each file, in the same order.
std::vector<Expected<TakenFile>> take_batch(sql::Connection& c, const std::string& org,
                                            const std::string& project_id,
                                            const std::vector<FileToIngest>& files) {
  auto take_all = [&] { return take_in_one_transaction(c, org, project_id, files); };
  Expected<std::vector<Expected<TakenFile>>> whole = attempt(take_all);
  if (whole) return std::move(*whole);
  std::vector<Expected<TakenFile>> out;
  // With a single file the fallback would only repeat the transaction that has just failed, so its
  // error is the answer.
  if (files.size() == 1) {
    out.emplace_back(whole.error());
    return out;
  }
  // A batch whose transaction failed as a whole is taken in again file by
  // file, so that only the files whose own transaction fails are lost.
  for (const FileToIngest& file : files) {
    auto take_one = [&] { return std::move(take_in_one_transaction(c, org, project_id, {file}).front()); };
    // The two levels keep two failures apart: the outer one is a transaction that could not be
    // opened or committed, the inner one a file that failed inside it. Both end up as the file's
    // error.
    Expected<Expected<TakenFile>> one = attempt(take_one);
    if (one) out.push_back(std::move(*one));
    else out.emplace_back(one.error());
  }
  return out;
}

// Where a batch of memory files goes: the organisation, its database and
// the project's memory folder.
struct IngestPlace {
  std::string org;
  DbPool pool;
  fs::path dir;
};

// Sign-in, database and folder are gathered in one coroutine so that the caller can catch a
// failure of any of them with a single attempt.
Task<IngestPlace> open_ingest(App& app, std::string project_id) {
  IngestPlace place;
  place.org = require_org_id(app);
  place.pool = co_await get_pool(app);
  place.dir = co_await get_project_memory_dir(app, std::move(project_id));
  co_return place;
}

}  // namespace

// Returns one result per name, in the order of the names, and reports failures in those results.
// Each batch is read on a blocking thread, checked for known content, embedded, and only then
// written.
Task<std::vector<Expected<IngestOutcome>>> ingest_memory_files(App& app, std::string project_id,
                                                               std::vector<std::string> names) {
  std::vector<Expected<IngestOutcome>> results(names.size());
  auto opening = open_ingest(app, project_id);
  Expected<IngestPlace> place = co_await attempt(std::move(opening));
  if (!place) {
    // Without a place to store them no file can be taken in, so each one reports the same error.
    for (auto& r : results) r = place.error();
    co_return results;
  }
  const std::string& org = place->org;
  DbPool pool = place->pool;
  const fs::path& dir = place->dir;

  // 130 names make batches of 64, 64 and 2. A batch is written before the next is read, so later
  // files can match topics that earlier batches created.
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
        // Missing files are left out of the list, so positions shift: if the second of three names
        // is missing, the third becomes files[1] with index 2.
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
      // insert reports false for a hash already seen in this batch, and the database is then not
      // asked. One flag is pushed per file, so held lines up with files.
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
      // The check only saves requests: if it failed, each file is embedded. A file skipped here
      // whose earlier twin then fails to be stored is itself stored without an embedding.
      if (held && (*held)[i]) continue;
      files[i].embedding = co_await embed_optional(app, files[i].name + "\n" + files[i].preview);
    }

    auto write = [&](sql::Connection& c) { return take_batch(c, org, project_id, files); };
    auto writing = pool.with(std::move(write));
    Expected<std::vector<Expected<TakenFile>>> taken = co_await attempt(std::move(writing));
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::size_t at = files[i].index;
      // An error at this level concerns the database call as a whole, so each file of the batch
      // receives it. Names that were not found keep the error they were given while reading.
      if (!taken) {
        results[at] = taken.error();
        continue;
      }
      Expected<TakenFile>& one = (*taken)[i];
      if (!one) {
        results[at] = one.error();
        continue;
      }
      // The write has returned by now, so a listener that looks up the link finds committed rows.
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
  // One name always gives one result, even when opening the database failed, so front() exists.
  co_return std::move(results.front()).value();
}

Task<IngestNotice> hand_off_chat_summary(App& app, std::string project_id,
                                         std::string conversation_id, std::string user_text,
                                         std::string assistant_text) {
  // With both flags false the hand-off creates no topic and attaches nothing: the exchange is
  // skipped, found to be a duplicate, suggested for a topic, or stored without a link.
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
  // Errors are carried over in place, so the notices still match the names by position.
  for (Expected<IngestOutcome>& o : outcomes) {
    if (o) notices.emplace_back(o->notice());
    else notices.emplace_back(o.error());
  }
  co_return notices;
}

}  // namespace quenza

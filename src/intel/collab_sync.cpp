#include "intel/collab_sync.hpp"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <climits>
#include <unordered_map>

#include <fmt/format.h>

#include "db/batch.hpp"
#include "intel/context_intel.hpp"
#include "shell/app.hpp"
#include "knowledge/knowledge.hpp"
#include "retrieval/rag.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

constexpr double kDefaultLinkScore = 0.6;

// Extracts written per transaction and per sync of their files: few enough
// that the write lock is held briefly, many enough to share the syncs.
constexpr std::size_t kExtractBatch = 256;

struct TeamTopic {
  std::string id;
  std::string name;
  std::string summary;
};

struct TeamExtract {
  std::string kind;
  std::string title;
  std::string body;
  std::optional<double> confidence;
  std::vector<std::string> context_names;
};

std::optional<std::string> opt_string(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> opt_number(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return it->get<double>();
}

// The organisation as signed in, its id unchanged (even blank).
std::string require_org(const App& app) {
  std::optional<ActiveOrg> org = active_org(app);
  if (!org) throw Error("No active org");
  return org->org_id;
}

// Every character other than an ASCII letter, digit, '-' or '_' becomes one
// '-', so a name always stays a single component of `team-collab`.
std::string file_part(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = text::next_char(s, pos);
    bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
                c == U'-' || c == U'_';
    out += keep ? static_cast<char>(c) : '-';
  }
  return out;
}

// Whole percent, an exact half to the even neighbour (the long double product
// of a double and 100 is exact); a confidence below 0 is no confidence.
std::string percent_text(double confidence) {
  long double percent = std::nearbyintl(static_cast<long double>(confidence) * 100.0L);
  return fmt::format("{:.0f}", percent > 0 ? percent : 0.0L);
}

// "<kind>-<slug>.md" within the file system's name limit: the slug is the
// first 40 characters of the title and the kind is cut to what is left (the
// character rule leaves one byte per character, so every cut is on a
// character boundary).
constexpr std::size_t kSlugChars = 40;
constexpr std::size_t kKindChars = NAME_MAX - (1 + kSlugChars + 3);

std::string extract_file_name(const TeamExtract& x) {
  return std::string(text::take_chars(file_part(x.kind), kKindChars)) + "-" +
         std::string(text::take_chars(file_part(x.title), kSlugChars)) + ".md";
}

// Whether a write failure belongs to the extract's name itself, so that no
// later import could write it either.
bool never_writable(const Error& failure) {
  std::optional<int> err = os_error_number(failure);
  return err && (*err == ENAMETOOLONG || *err == EISDIR);
}

std::optional<std::string> find_topic(sql::Connection& c, const std::string& org,
                                      const std::string& name) {
  auto st = c.prepare("SELECT id FROM contexts WHERE org_id = ?1 AND lower(name) = lower(?2) LIMIT 1");
  st.bind_all(org, name);
  if (!st.step()) return std::nullopt;
  return st.text_or(0);
}

std::string insert_topic(sql::Connection& c, const std::string& org, const std::string& name,
                         const std::string& summary, const std::string& stamp) {
  std::string id = uuid_v4();
  c.prepare(
       "INSERT INTO contexts (id, org_id, name, aliases_json, summary, embedding_json, status, "
       "artifact_count, created_at, updated_at) VALUES (?1, ?2, ?3, '[]', ?4, NULL, 'active', 0, "
       "?5, ?5)")
      .bind_all(id, org, name, summary, stamp)
      .run();
  return id;
}

Task<Json> get_collab_sync_cursor_command(App& app, const Args&) {
  std::optional<ActiveOrg> org = active_org(app);
  if (!org) co_return nullptr;
  DbPool pool = co_await get_pool(app);
  std::optional<std::string> cursor = co_await pool.with([&](sql::Connection& c) {
    auto st = c.prepare("SELECT last_sync_at FROM collab_sync_state WHERE org_id = ?1");
    st.bind_all(org->org_id);
    return st.step() ? st.get_text(0) : std::nullopt;
  });
  co_return json_or_null(cursor);
}

Task<Json> project_collab_knowledge_command(App& app, const Args& args) {
  std::string org = require_org(app);
  const Json& input = args.record("input");
  std::string project_id = input.at("projectId").get<std::string>();
  // The id names a folder, and topics are written before the folder is
  // resolved: refuse a path-like id before anything is written.
  check_project_id(project_id);
  std::vector<TeamTopic> topics;
  for (const Json& t : input.at("contexts"))
    topics.push_back({t.at("id").get<std::string>(), t.at("name").get<std::string>(),
                      opt_string(t, "summary").value_or("")});
  std::vector<TeamExtract> extracts;
  for (const Json& e : input.at("extracts")) {
    TeamExtract x{e.at("kind").get<std::string>(), e.at("title").get<std::string>(),
                  e.at("body").get<std::string>(), opt_number(e, "confidence"), {}};
    if (auto it = e.find("contextNames"); it != e.end() && !it->is_null())
      x.context_names = it->get<std::vector<std::string>>();
    extracts.push_back(std::move(x));
  }

  DbPool pool = co_await get_pool(app);
  std::string stamp = rfc3339_now();
  std::unordered_map<std::string, std::string> topic_map;
  std::int64_t contexts_upserted = 0;
  auto upsert_topics = [&](sql::Connection& c) {
    sql::BatchWriter batch(c);
    // Each topic's id, as its writes gave it; read once the batch is in.
    std::vector<std::string> ids(topics.size());
    for (std::size_t i = 0; i < topics.size(); ++i) {
      auto upsert = [&, i] {
        const TeamTopic& t = topics[i];
        std::optional<std::string> id = find_topic(c, org, t.name);
        if (id) {
          c.prepare("UPDATE contexts SET summary = ?1, updated_at = ?2, status = 'active' WHERE id = ?3")
              .bind_all(t.summary, stamp, *id)
              .run();
        } else {
          id = insert_topic(c, org, t.name, t.summary, stamp);
        }
        ids[i] = *id;
      };
      // The topics before a failing one stay, as with one commit each.
      if (Expected<void> one = batch.run(upsert); !one) {
        batch.finish().value();
        throw one.error();
      }
    }
    batch.finish().value();
    for (std::size_t i = 0; i < topics.size(); ++i) {
      topic_map[topics[i].id] = ids[i];
      topic_map[text::to_lower(topics[i].name)] = ids[i];
      ++contexts_upserted;
    }
  };
  co_await pool.with(std::move(upsert_topics));

  std::string project = project_id;
  fs::path memory_dir = co_await get_project_memory_dir(app, std::move(project));
  fs::path team_dir = memory_dir / "team-collab";
  auto make_dirs = [&] {
    std::error_code ec;
    fs::create_directories(team_dir, ec);
    if (ec) throw Error(os_error_text(ec));
  };
  co_await run_blocking(std::move(make_dirs));

  std::int64_t artifacts_upserted = 0;
  // One extract's item (unless its content is held already) and links.
  // True when it inserted the item.
  auto write_rows = [&](sql::Connection& c, const TeamExtract& x, const fs::path& path,
                        const std::string& content) {
    bool inserted = false;
    std::string hash = content_hash(content);
    double link_score = x.confidence.value_or(kDefaultLinkScore);
    std::optional<std::string> item_id;
    {
      auto st = c.prepare("SELECT id FROM artifacts WHERE org_id = ?1 AND content_hash = ?2 LIMIT 1");
      st.bind_all(org, hash);
      if (st.step()) item_id = st.text_or(0);
    }
    if (!item_id) {
      item_id = uuid_v4();
      std::string source_path = text::to_valid_utf8(path.string());
      std::string preview(text::take_chars(content, 500));
      c.prepare(
           "INSERT INTO artifacts (id, org_id, project_id, kind, title, source_path, "
           "content_preview, content_hash, embedding_json, created_at, updated_at) "
           "VALUES (?1, ?2, ?3, 'chat_summary', ?4, ?5, ?6, ?7, NULL, ?8, ?8)")
          .bind_all(*item_id, org, project_id, x.title, source_path, preview, hash, stamp)
          .run();
      inserted = true;
    }
    for (const std::string& topic_name : x.context_names) {
      std::string topic_id;
      if (auto it = topic_map.find(text::to_lower(topic_name)); it != topic_map.end())
        topic_id = it->second;
      else if (std::optional<std::string> found = find_topic(c, org, topic_name))
        topic_id = *found;
      else
        topic_id = insert_topic(c, org, topic_name, "", stamp);
      // An unreadable count is no link: the insert decides.
      auto count_links = [&] {
        auto st = c.prepare("SELECT COUNT(*) FROM context_links WHERE context_id = ?1 AND artifact_id = ?2");
        st.bind_all(topic_id, *item_id);
        return st.step() ? st.get_int(0).value_or(0) : std::int64_t{0};
      };
      std::int64_t links = best_effort("Counting the links of an item to a topic", count_links).value_or(0);
      if (links != 0) continue;
      c.prepare(
           "INSERT INTO context_links (id, org_id, context_id, artifact_id, score, link_source, "
           "status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'collab_sync', 'active', "
           "?6, ?6)")
          .bind_all(uuid_v4(), org, topic_id, *item_id, link_score, stamp)
          .run();
      // The count is a cache of the links; the next listing corrects it.
      best_effort("Counting a new link in its topic", [&] {
        c.prepare("UPDATE contexts SET artifact_count = artifact_count + 1, updated_at = ?1 WHERE id = ?2")
            .bind_all(stamp, topic_id)
            .run();
      });
    }
    return inserted;
  };

  // The extracts of one batch: their files synced together and their rows
  // in one transaction. Throws the first failure that ends the import;
  // everything of the extracts before it is then written, nothing of those
  // after it.
  auto take_batch = [&](sql::Connection& c, std::size_t from, std::size_t to) {
    AtomicFileBatch files;
    std::vector<fs::path> paths;
    std::vector<std::string> contents;
    std::vector<Expected<void>> staged;
    for (std::size_t i = from; i < to; ++i) {
      const TeamExtract& x = extracts[i];
      std::string pct = x.confidence ? percent_text(*x.confidence) : "50";
      contents.push_back("# " + x.title + "\n\n> Team collab \u00B7 " + x.kind + " \u00B7 confidence " + pct +
                         "%\n\n" + x.body + "\n");
      paths.push_back(team_dir / extract_file_name(x));
      staged.push_back(files.stage(paths.back(), contents.back()));
    }
    files.sync();
    sql::BatchWriter batch(c);
    std::vector<char> inserted(to - from, 0);
    std::optional<Error> failure;
    for (std::size_t k = 0; k < to - from && !failure; ++k) {
      Expected<void> written = staged[k] ? files.publish(k) : staged[k];
      if (!written) {
        // An extract whose name can never be written (too long for the file
        // system, or taken by a folder) must not hold back the others nor
        // the cursor: the next import would stop at it again. Any other
        // failure (a full disk, an I/O error, a read-only file system) may
        // pass; the call fails and leaves the cursor, so the next import
        // brings this extract again. The extracts written so far stay.
        if (!never_writable(written.error())) {
          failure = written.error();
          break;
        }
        log::get("quenza_lib::collab_sync")
            ->warn("Skipped team extract {}: {}", path_text(paths[k]), written.error().what());
        continue;
      }
      auto rows = [&, k] {
        inserted[k] = 0;
        inserted[k] = write_rows(c, extracts[from + k], paths[k], contents[k]) ? 1 : 0;
      };
      if (Expected<void> one = batch.run(rows); !one) failure = one.error();
    }
    batch.finish().value();
    for (char one : inserted) artifacts_upserted += one;
    if (failure) throw *failure;
  };

  for (std::size_t from = 0; from < extracts.size(); from += kExtractBatch) {
    std::size_t to = std::min(extracts.size(), from + kExtractBatch);
    auto taking = [&, from, to](sql::Connection& c) { take_batch(c, from, to); };
    co_await pool.with(std::move(taking));
  }

  auto record_sync = [&](sql::Connection& c) {
    c.prepare(
         "INSERT INTO collab_sync_state (org_id, last_sync_at, updated_at) VALUES (?1, ?2, ?2) "
         "ON CONFLICT(org_id) DO UPDATE SET last_sync_at = excluded.last_sync_at, "
         "updated_at = excluded.updated_at")
        .bind_all(org, stamp)
        .run();
  };
  // The import itself is done; the next one simply asks for more.
  auto recording = pool.with(std::move(record_sync));
  co_await best_effort("Recording the sync time", std::move(recording));
  // The items are saved; the next rebuild picks them up.
  auto reindexing = reindex_project_rag(app, std::move(project_id));
  co_await best_effort("Rebuilding the project's index after the sync", std::move(reindexing));
  Json result = Json::object();
  result["artifactsUpserted"] = artifacts_upserted;
  result["contextsUpserted"] = contexts_upserted;
  co_return result;
}

}  // namespace

CommandList collab_sync_commands() {
  return {
      {"get_collab_sync_cursor", {}, get_collab_sync_cursor_command},
      {"project_collab_knowledge", {arg::record("input", "CollabProjectInput")},
       project_collab_knowledge_command},
  };
}

}  // namespace quenza

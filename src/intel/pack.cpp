// The living context pack of a chat turn.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "intel/context_intel.hpp"
#include "shell/app.hpp"
#include <filesystem>

#include "util/expected.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace {

// Builds a Markdown digest of the topics that bear on a chat question, and strengthens topic links
// when an answer cites their items. The digest gathers candidates into one list from three sources
// in turn: the embedding match, a scan of topic names and summaries, and, if fewer than two were
// found, a scan of linked items. The list is then sorted, cut and written within a byte budget.
// Citation usage raises link scores, which feed back into the item scan and the order of items in
// later digests. Database failures only shrink or empty the result.
constexpr std::string_view kHeading = "# Living context pack\n\n";
constexpr double kMatchFloor = 0.28;
constexpr double kItemFloor = 0.3;
constexpr double kNameHit = 0.9;
constexpr std::size_t kItemScanRows = 80;
// Both the number of topics written and the threshold below which the linked items are scanned as
// well.
constexpr std::size_t kKeptTopics = 2;
constexpr std::size_t kPerKind = 3;
constexpr std::size_t kSnippetChars = 900;

struct Candidate {
  std::string id;
  std::string name;
  double relevance = 0;
};

// The pointer aims into the vector, so it must be used before the next push_back, which may move
// the elements.
Candidate* find_candidate(std::vector<Candidate>& list, const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Candidate& c) { return c.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// Topics whose name the query holds, or whose words it shares.
void scan_topics(sql::Connection& c, const std::string& org, std::string_view query,
                 const std::string& lower_query, std::vector<Candidate>& list) {
  // Row order matters: the later sort is stable, so topics of equal relevance stay in the order
  // they were read here.
  auto st = c.prepare(
      "SELECT id, name, summary FROM contexts WHERE org_id = ?1 AND status = 'active' "
      "ORDER BY rowid");
  st.bind_all(org);
  while (st.step()) {
    Candidate candidate{st.text_or(0), st.text_or(1), 0};
    std::string topic_text = candidate.name + " " + st.text_or(2);
    // Names under three bytes are not looked up in the query, since they would turn up inside
    // unrelated words; such topics can still qualify through shared words.
    bool name_hit = candidate.name.size() >= 3 &&
                    lower_query.find(text::to_lower(candidate.name)) != std::string::npos;
    // A name hit replaces the word score instead of adding to it. Otherwise a keyword family match
    // of 0.35 passes the 0.28 floor by itself, while without one the overlap alone has to reach
    // 0.28.
    candidate.relevance =
        name_hit ? kNameHit
                 : std::min(1.0, domain_query_boost(query, topic_text) +
                                     lexical_overlap(query, topic_text));
    // A topic already listed by the embedding match keeps that score, even if its name would give
    // 0.9 here.
    if (candidate.relevance < kMatchFloor || find_candidate(list, candidate.id)) continue;
    list.push_back(std::move(candidate));
  }
}

// Topics reached through the strongest linked items.
void scan_items(sql::Connection& c, const std::string& org, std::string_view query,
                std::vector<Candidate>& list) {
  // A topic comes back once per linked item, so the same id can appear in many of the 80 rows.
  auto st = c.prepare(
      "SELECT DISTINCT c.id, c.name, a.title, a.content_preview, l.score FROM context_links l "
      "JOIN contexts c ON c.id = l.context_id JOIN artifacts a ON a.id = l.artifact_id "
      "WHERE a.org_id = ?1 AND c.org_id = ?1 AND l.status = 'active' AND c.status = 'active' "
      "ORDER BY l.score DESC LIMIT ?2");
  st.bind_all(org, static_cast<std::int64_t>(kItemScanRows));
  while (st.step()) {
    std::string id = st.text_or(0), name = st.text_or(1);
    std::string item_text = name + " " + st.text_or(2) + " " + st.text_or(3);
    double link_score = st.get_double(4).value_or(0.5);
    // The link score only tips the balance: overlap 0.4 with link score 0.5 gives 0.28 + 0.05 =
    // 0.33 and passes, while overlap 0.2 with link score 0.9 gives 0.14 + 0.09 = 0.23 and is
    // dropped.
    double relevance = std::min(1.0, 0.7 * lexical_overlap(query, item_text) +
                                         domain_query_boost(query, item_text) + 0.1 * link_score);
    if (relevance < kItemFloor) continue;
    // The best item decides a topic's relevance; further items never add up or lower it.
    if (Candidate* known = find_candidate(list, id))
      known->relevance = std::max(known->relevance, relevance);
    else
      list.push_back(Candidate{std::move(id), std::move(name), relevance});
  }
}

std::string write_pack(sql::Connection& c, const std::vector<Candidate>& kept,
                       std::size_t budget) {
  std::string out(kHeading);
  std::size_t used = out.size();
  for (const Candidate& topic : kept) {
    std::string line =
        fmt::format("## Context: {} (relevance {}%)\n\n", topic.name, relevance_percent(topic.relevance));
    // The first topic line that does not fit ends the whole pack, so a less relevant topic never
    // takes the place of a better one.
    if (used + line.size() > budget) break;
    out += line;
    used += line.size();
    // A topic whose items cannot be read keeps its line.
    best_effort("Reading the items of a topic for the context pack", [&] {
      // The limit of 12 applies before the cap per kind: if the 12 strongest items are all of one
      // kind, three are written and no other kind appears.
      auto st = c.prepare(
          "SELECT a.kind, a.title, a.content_preview FROM context_links l JOIN artifacts a ON "
          "a.id = l.artifact_id WHERE l.context_id = ?1 AND l.status = 'active' "
          "ORDER BY l.score DESC, a.updated_at DESC LIMIT 12");
      st.bind_all(topic.id);
      std::map<std::string, std::size_t> per_kind;
      while (st.step()) {
        std::string kind = st.get_text(0).value_or("document");
        std::size_t& written = per_kind[kind];
        if (written >= kPerKind) continue;
        ++written;
        std::string block = "### [" + kind + "] " + st.text_or(1) + "\n" +
                            std::string(text::take_chars(st.text_or(2), kSnippetChars)) + "\n\n";
        // An item is written whole or not at all, and the first that does not fit ends this
        // topic's items. The next topic is still tried with the bytes left.
        if (used + block.size() > budget) break;
        out += block;
        used += block.size();
      }
    });
    // The separator is not counted in `used`, so two topics can exceed the budget by up to 10
    // bytes.
    out += "---\n\n";
  }
  // When not even one topic line fitted, the caller gets an empty string and not a lone heading.
  if (text::trim(out) == text::trim(kHeading)) return {};
  return out;
}

}  // namespace

long long relevance_percent(double relevance) {
  // long double holds the 53 × 7 bit product exactly on both our targets.
  return static_cast<long long>(std::nearbyintl(static_cast<long double>(relevance) * 100.0L));
}

namespace intel {

Task<std::string> build_living_context_pack(App& app, std::string query,
                                            std::size_t budget_bytes) {
  std::optional<std::string> org = active_org_id(app);
  if (!org) co_return std::string();
  auto opening = get_pool(app);
  std::optional<DbPool> pool = co_await best_effort("Opening the database for the context pack", std::move(opening));
  if (!pool) co_return std::string();
  std::optional<Embedding> embedding = co_await embed_optional(app, query);

  std::vector<Candidate> list;
  // Without a match by embedding the word scans below still run.
  auto matching = match_best_context(*pool, *org, query, query, embedding);
  std::optional<ContextMatch> best =
      (co_await best_effort("Matching the question to a topic", std::move(matching))).value_or(std::nullopt);
  if (best && best->score >= kMatchFloor)
    list.push_back(Candidate{best->context.id, best->context.name, best->score});

  // The lambda holds references to this coroutine's locals, which stay alive because the call is
  // awaited before returning.
  auto pack = [&](sql::Connection& c) {
    std::string lower_query = text::to_lower(query);
    // One failing scan leaves the pack to the other.
    best_effort("Scanning the topics for the context pack",
                [&] { scan_topics(c, *org, query, lower_query, list); });
    if (list.size() < kKeptTopics)
      best_effort("Scanning the linked items for the context pack", [&] { scan_items(c, *org, query, list); });
    if (list.empty()) return std::string();
    std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
      return a.relevance > b.relevance;
    });
    if (list.size() > kKeptTopics) list.resize(kKeptTopics);
    return write_pack(c, list, budget_bytes);
  };
  auto packing = pool->with(std::move(pack));
  co_return (co_await best_effort("Writing the context pack", std::move(packing))).value_or(std::string());
}

namespace {

// '%', '_' and the escape character itself stand for themselves.
std::string like_literal(std::string_view s) {
  // "a_b%.md" becomes "a\_b\%.md", which fits the ESCAPE clause of the query below.
  std::string out;
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Task<void> record_citation_usage(App& app, std::string project_id,
                                 std::vector<RagCitation> citations) {
  std::optional<std::string> org = active_org_id(app);
  if (!org) co_return;
  auto opening = get_pool(app);
  std::optional<DbPool> pool = co_await best_effort("Opening the database for the citation usage", std::move(opening));
  if (!pool) co_return;
  // Citations are handled one by one, so an item cited twice is strengthened and logged twice.
  for (const RagCitation& citation : citations) {
    std::string path(text::trim(citation.source_path));
    if (path.empty() || citation.source == "web") continue;
    std::string file_name = std::filesystem::path(path).filename().string();
    // A path ending in a slash has no file name; the whole path then serves for the suffix and
    // title comparisons too.
    if (file_name.empty() || !text::is_valid_utf8(file_name)) file_name = path;
    std::string stamp = rfc3339_now();
    auto reinforce = [&](sql::Connection& c) {
      std::optional<std::string> artifact_id, context_id;
      {
        // The left join also finds items without an active link; their use is logged with no topic
        // and no score is raised. The inner block ends the read statement before the writes start.
        auto st = c.prepare(
            "SELECT a.id AS artifact_id, l.context_id, l.id AS link_id FROM artifacts a "
            "LEFT JOIN context_links l ON l.artifact_id = a.id AND l.status = 'active' "
            "WHERE a.org_id = ?1 AND (a.source_path = ?2 OR a.source_path LIKE ?3 ESCAPE '\\' "
            "OR a.title = ?4 OR a.title = ?5) LIMIT 1");
        st.bind_all(*org, path, "%/" + like_literal(file_name), file_name, path);
        if (!st.step()) return;
        artifact_id = st.text_or(0);
        context_id = st.get_text(1);
      }
      if (context_id) {
        // Usage counts steer the ranking only; the turn goes on without them.
        best_effort("Raising the score of a cited link", [&] {
          // The score is capped at 1: 0.5 becomes 0.58, while 0.97 becomes 1.0 and not 1.05.
          c.prepare(
               "UPDATE context_links SET score = CASE WHEN score + 0.08 > 1.0 THEN 1.0 ELSE "
               "score + 0.08 END, updated_at = ?1 WHERE context_id = ?2 AND artifact_id = ?3 "
               "AND status = 'active'")
              .bind_all(stamp, *context_id, *artifact_id)
              .run();
        });
      }
      Json meta = Json::object();
      meta["heading"] = citation.heading;
      meta["projectId"] = project_id;
      meta["sourcePath"] = path;
      c.prepare(
           "INSERT INTO context_feedback (id, org_id, context_id, artifact_id, event_type, "
           "delta, meta_json, created_at) VALUES (?1, ?2, ?3, ?4, 'citation_used', 0.08, ?5, ?6)")
          .bind_all(uuid_v4(), *org, context_id, artifact_id, dump_json(meta), stamp)
          .run();
    };
    // Reinforcement never fails the turn.
    auto recording = pool->with(std::move(reinforce));
    co_await best_effort("Recording the use of a citation", std::move(recording));
  }
}

}  // namespace intel

}  // namespace quenza

/*
 * Computes journal statistics for a project: outcome totals, hit rates per tag and domain, and a
 * scored search for similar entries. Each of the three commands checks the project, runs its
 * reader on a pooled connection and turns the result into JSON. Patterns are tallied in memory
 * from the rows because tags sit in a JSON text column, whereas the plain totals are counted in
 * SQL. hit_rate is the shared definition of success, used for the patterns here and for the
 * periods of the scorecard.
 */
#include "journal/stats.hpp"

#include <algorithm>
#include <map>

#include "shell/app.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"
#include "workspace/projects.hpp"

namespace quenza::journal {

namespace {


// Has no guard of its own: a failing query reaches the caller, which decides whether to wrap the
// call in best_effort.
std::int64_t count_of(sql::Connection& db, const char* sql, const std::string& project_id) {
  auto st = db.prepare(sql);
  st.bind_all(project_id);
  st.step();
  return st.get_int(0).value_or(0);
}

// Running tally for one tag or domain; bump_pattern keeps total equal to the sum of the other
// five.
struct Counter {
  std::int64_t total = 0, success = 0, fail = 0, mixed = 0, skip = 0, unrated = 0;
};

void bump_pattern(std::map<std::string, Counter>& map, const std::string& key,
                  const std::optional<std::string>& outcome) {
  // The first use of a key creates its counter with all fields at zero.
  Counter& c = map[key];
  ++c.total;
  std::string_view o = outcome ? std::string_view(*outcome) : std::string_view();
  if (o == "success") ++c.success;
  else if (o == "fail") ++c.fail;
  else if (o == "mixed") ++c.mixed;
  else if (o == "skip") ++c.skip;
  else ++c.unrated;
}

// Drops keys with fewer than `threshold` entries, then sorts by total, then hit rate, then key.
// Among keys with 5 entries each, 80% comes before 60%, and a key without a rate comes last.
std::vector<PatternStat> patterns_from_map(const std::map<std::string, Counter>& map,
                                           const char* kind, std::int64_t threshold) {
  std::vector<PatternStat> out;
  for (const auto& [key, c] : map) {
    if (c.total < threshold) continue;
    out.push_back(PatternStat{key, kind, c.total, c.success, c.fail, c.mixed, c.skip, c.unrated,
                              hit_rate(c.success, c.fail)});
  }
  std::sort(out.begin(), out.end(), [](const PatternStat& a, const PatternStat& b) {
    if (a.total != b.total) return a.total > b.total;
    // Whether a rate exists is settled first, so the next line can dereference both sides once it
    // knows a has one.
    if (a.hit_rate.has_value() != b.hit_rate.has_value()) return a.hit_rate.has_value();
    if (a.hit_rate && *a.hit_rate != *b.hit_rate) return *a.hit_rate > *b.hit_rate;
    return a.key < b.key;
  });
  return out;
}

// A NULL column is read as "[]" and unreadable text as an empty list, so such a row adds no tags
// but doesn't stop the caller's loop.
std::vector<std::string> stored_tags(const sql::Statement& row) {
  return read_text_list(row.opt_text_named("tags_json").value_or("[]"))
      .value_or(std::vector<std::string>{});
}

}  // namespace

// Percentage of successes among decided entries only; mixed, skipped and unrated ones have no
// influence. 3 successes and 1 fail give 75.0, and with neither there is no rate, which also
// avoids dividing by zero.
std::optional<double> hit_rate(std::int64_t success, std::int64_t fail) {
  if (success + fail == 0) return std::nullopt;
  return static_cast<double>(success) / static_cast<double>(success + fail) * 100.0;
}

Json to_json(const JournalStats& s) {
  Json domains = Json::array();
  for (const DomainCount& d : s.by_domain) domains.push_back(Json{{"domain", d.domain}, {"count", d.count}});
  Json j = Json::object();
  j["total"] = s.total;
  j["success"] = s.success;
  j["fail"] = s.fail;
  j["mixed"] = s.mixed;
  j["skip"] = s.skip;
  j["unrated"] = s.unrated;
  j["byDomain"] = std::move(domains);
  j["recentTags"] = s.recent_tags;
  return j;
}

Json to_json(const PatternStat& p) {
  Json j = Json::object();
  j["key"] = p.key;
  j["kind"] = p.kind;
  j["total"] = p.total;
  j["success"] = p.success;
  j["fail"] = p.fail;
  j["mixed"] = p.mixed;
  j["skip"] = p.skip;
  j["unrated"] = p.unrated;
  j["hitRate"] = json_or_null(p.hit_rate);
  return j;
}

Json to_json(const std::vector<PatternStat>& patterns) {
  Json out = Json::array();
  for (const PatternStat& p : patterns) out.push_back(to_json(p));
  return out;
}

Json to_json(const SimilarJournalMatch& m) {
  Json j = Json::object();
  j["entry"] = to_json(m.entry);
  j["score"] = m.score;
  j["sharedTags"] = m.shared_tags;
  return j;
}

Json to_json(const std::vector<SimilarJournalMatch>& matches) {
  Json out = Json::array();
  for (const SimilarJournalMatch& m : matches) out.push_back(to_json(m));
  return out;
}

// Matches the stored outcome text exactly and returns 0 when the query fails, so a 0 doesn't prove
// there are no such entries.
std::int64_t count_outcome(sql::Connection& db, const std::string& project_id,
                           const std::string& outcome) {
  auto count = [&] {
    auto st = db.prepare("SELECT COUNT(*) FROM journal_entries WHERE project_id = ?1 AND outcome = ?2");
    st.bind_all(project_id, outcome);
    st.step();
    return st.get_int(0).value_or(0);
  };
  return best_effort("Counting the entries of an outcome", count).value_or(0);
}

Task<std::int64_t> count_outcome(const DbPool& pool, std::string project_id, std::string outcome) {
  auto count = [&](sql::Connection& db) { return count_outcome(db, project_id, outcome); };
  auto counting = pool.with(std::move(count));
  // The inner overload already absorbs a failed query; this second guard covers a failure of the
  // pool itself.
  co_return (co_await best_effort("Counting the entries of an outcome", std::move(counting))).value_or(0);
}

Task<JournalStats> get_journal_stats(App& app, std::string project_id) {
  DbPool pool = co_await get_pool(app);
  auto read = [&](sql::Connection& db) {
    JournalStats s;
    // The one count here without a fallback: if it fails, the whole call fails, while the later
    // figures drop to zero or empty on their own.
    s.total = count_of(db, "SELECT COUNT(*) FROM journal_entries WHERE project_id = ?1", project_id);
    s.success = count_outcome(db, project_id, "success");
    s.fail = count_outcome(db, project_id, "fail");
    s.mixed = count_outcome(db, project_id, "mixed");
    s.skip = count_outcome(db, project_id, "skip");
    auto count_unrated = [&] {
      return count_of(db,
                      "SELECT COUNT(*) FROM journal_entries WHERE project_id = ?1 AND "
                      "(outcome IS NULL OR outcome = '')",
                      project_id);
    };
    s.unrated = best_effort("Counting the unrated entries", count_unrated).value_or(0);
    auto count_domains = [&] {
      std::vector<DomainCount> out;
      auto st = db.prepare(
          "SELECT domain, COUNT(*) as cnt FROM journal_entries WHERE project_id = ?1 "
          "GROUP BY domain ORDER BY cnt DESC LIMIT 12");
      st.bind_all(project_id);
      while (st.step()) {
        auto domain = st.get_text(0);
        auto cnt = st.get_int(1);
        // Rows with a NULL domain are dropped after the SQL limit has been applied, so the list
        // can be shorter than 12 even when more domains exist.
        if (domain && cnt) out.push_back(DomainCount{*domain, *cnt});
      }
      return out;
    };
    s.by_domain =
        best_effort("Counting the entries of each domain", count_domains).value_or(std::vector<DomainCount>{});
    // Collects up to 20 distinct tags from the 40 newest entries, in order of first appearance, so
    // the tags of the latest entry lead.
    auto read_recent_tags = [&] {
      std::vector<std::string> out;
      auto st = db.prepare(
          "SELECT tags_json FROM journal_entries WHERE project_id = ?1 "
          "ORDER BY created_at DESC LIMIT 40");
      st.bind_all(project_id);
      // The size is tested before step(), so no further row is fetched once the list is full.
      while (out.size() < 20 && st.step()) {
        for (std::string& tag : stored_tags(st)) {
          if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
          if (out.size() == 20) break;
        }
      }
      return out;
    };
    s.recent_tags = best_effort("Reading the recent tags", read_recent_tags).value_or(std::vector<std::string>{});
    return s;
  };
  co_return co_await pool.with(std::move(read));
}

// Tallies every entry of the project in one pass, under its domain and under each of its tags.
// Failures are passed on to the caller; get_journal_scorecard guards its own call for that reason.
Task<std::vector<PatternStat>> get_journal_patterns(App& app, std::string project_id,
                                                    std::optional<std::int64_t> min_samples) {
  DbPool pool = co_await get_pool(app);
  // Without a value two entries are enough; a request for 0 becomes 1 and one for 50 becomes 20.
  std::int64_t threshold = std::clamp<std::int64_t>(min_samples.value_or(2), 1, 20);
  auto read = [&](sql::Connection& db) {
    std::map<std::string, Counter> tags, domains;
    auto st = db.prepare("SELECT domain, outcome, tags_json FROM journal_entries WHERE project_id = ?1");
    st.bind_all(project_id);
    while (st.step()) {
      std::optional<std::string> outcome = st.opt_text_named("outcome");
      bump_pattern(domains, st.opt_text_named("domain").value_or("general"), outcome);
      for (const std::string& tag : stored_tags(st))
        if (!tag.empty()) bump_pattern(tags, tag, outcome);
    }
    std::vector<PatternStat> out = patterns_from_map(tags, "tag", threshold);
    // The caller's threshold applies to tags only; a domain is listed from its first entry on.
    std::vector<PatternStat> by_domain = patterns_from_map(domains, "domain", 1);
    out.insert(out.end(), by_domain.begin(), by_domain.end());
    // Domains stand behind the tags, so they are cut first: 38 tags and 5 domains leave room for
    // two domains.
    if (out.size() > 40) out.resize(40);
    return out;
  };
  co_return co_await pool.with(std::move(read));
}

// Splits the lowercased query at everything except ASCII letters, digits, "_" and "-", and drops
// pieces shorter than two bytes. "Long RSI-14 a/b" gives "long" and "rsi-14". Repeated words are
// kept, and each then scores again in the search.
std::vector<std::string> tokenize_query(std::string_view query) {
  std::string lowered = text::to_lower(query);
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    if (piece.size() >= 2) out.push_back(piece);
    piece.clear();
  };
  for (char c : lowered) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    if (keep) piece += c;
    else flush();
  }
  // The last word has no separator after it, so it must be flushed here or it would be lost.
  flush();
  return out;
}

// Loads the newest 200 entries of the project and scores them in memory, so an older entry can't
// be found however well it fits. Tags, query words and domain are all optional.
Task<std::vector<SimilarJournalMatch>> find_similar_journal_entries(App& app, SimilarQuery q) {
  DbPool pool = co_await get_pool(app);
  std::size_t limit = static_cast<std::size_t>(std::clamp<std::int64_t>(q.limit.value_or(8), 1, 30));
  std::vector<std::string> wanted = normalize_tags(q.tags);
  std::vector<std::string> tokens = tokenize_query(q.query.value_or(""));
  std::optional<std::string> filter;
  // A blank domain means no filter. A given one is normalized before it is compared with the
  // domains of the entries.
  if (q.domain && !text::is_blank(*q.domain)) filter = normalize_domain(std::string(text::trim(*q.domain)));
  auto read = [&](sql::Connection& db) {
    auto st = db.prepare(
        "SELECT * FROM journal_entries WHERE project_id = ?1 "
        "ORDER BY entry_date DESC, created_at DESC LIMIT 200");
    st.bind_all(q.project_id);
    return entries_from_rows(st);
  };
  std::vector<JournalEntry> candidates = co_await pool.with(std::move(read));
  std::vector<SimilarJournalMatch> out;
  for (JournalEntry& e : candidates) {
    if (q.exclude_id && e.id == *q.exclude_id) continue;
    if (filter && e.domain != *filter) continue;
    std::vector<std::string> shared;
    for (const std::string& tag : e.tags)
      if (std::find(wanted.begin(), wanted.end(), tag) != wanted.end()) shared.push_back(tag);
    // When only tags were asked for, a shared tag is required; otherwise the domain or success
    // bonus below would carry unrelated entries into the result. With query words present the
    // entry stays in, since its text may still match.
    if (shared.empty() && !wanted.empty() && tokens.empty()) continue;
    // The spaces keep the end of one field and the start of the next from forming a false match.
    std::string search = e.title + " " + e.notes + " " + e.domain + " ";
    for (std::size_t i = 0; i < e.tags.size(); ++i) search += (i ? " " : "") + e.tags[i];
    search = text::to_lower(search);
    // Shared tags outweigh text matches. Two shared tags, one matching word, a domain filter and a
    // success give 6 + 1 + 0.5 + 0.25 = 7.75.
    double score = 3.0 * static_cast<double>(shared.size());
    for (const std::string& token : tokens)
      if (search.find(token) != std::string::npos) score += 1.0;
    // Each entry left at this point has passed the filter, so this doesn't change their order. It
    // lifts the score above zero, which lets a search by domain alone return entries.
    if (filter) score += 0.5;
    if (e.outcome && *e.outcome == "success") score += 0.25;
    if (score > 0) out.push_back(SimilarJournalMatch{std::move(e), score, std::move(shared)});
  }
  // The sort must be stable: equal scores then keep the order of the query, newest entry date
  // first.
  std::stable_sort(out.begin(), out.end(), [](const SimilarJournalMatch& a, const SimilarJournalMatch& b) {
    return a.score > b.score;
  });
  // Cut only after sorting, so that the best matches remain and not merely the newest.
  if (out.size() > limit) out.resize(limit);
  co_return out;
}

CommandList journal_stats_commands() {
  return {
      {"find_similar_journal_entries",
       {arg::text("projectId"), arg::opt_text_list("tags"), arg::opt_text("query"),
        arg::opt_text("domain"), arg::opt_text("excludeId"), arg::opt_int("limit")},
       [](App& app, const Args& args) -> Task<Json> {
         // The values are matched to SimilarQuery by position, so their order must follow its
         // fields.
         SimilarQuery q{args.text("projectId"), args.opt_text_list("tags"), args.opt_text("query"),
                        args.opt_text("domain"), args.opt_text("excludeId"), args.opt_int64("limit")};
         // The check comes before the search, while q still owns the project id; the next line
         // moves q away.
         co_await check_given_project(app, q.project_id);
         auto list = co_await find_similar_journal_entries(app, std::move(q));
         co_return to_json(list);
       }},
      {"get_journal_patterns", {arg::text("projectId"), arg::opt_int("minSamples")},
       [](App& app, const Args& args) -> Task<Json> {
         auto project = args.text("projectId");
         co_await check_given_project(app, project);
         auto min_samples = args.opt_int64("minSamples");
         auto list = co_await get_journal_patterns(app, std::move(project), min_samples);
         co_return to_json(list);
       }},
      {"get_journal_stats", {arg::text("projectId")},
       [](App& app, const Args& args) -> Task<Json> {
         auto project = args.text("projectId");
         co_await check_given_project(app, project);
         JournalStats s = co_await get_journal_stats(app, std::move(project));
         co_return to_json(s);
       }},
  };
}

}  // namespace quenza::journal

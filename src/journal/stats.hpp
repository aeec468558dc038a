#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "journal/journal.hpp"
#include "util/runtime.hpp"

namespace quenza {
class App;
}

namespace quenza::journal {

// success ÷ (success + fail) × 100, in that order, unrounded; none when the
// divisor is 0.
std::optional<double> hit_rate(std::int64_t success, std::int64_t fail);

struct DomainCount {
  std::string domain;
  std::int64_t count = 0;
};

struct JournalStats {
  std::int64_t total = 0, success = 0, fail = 0, mixed = 0, skip = 0, unrated = 0;
  std::vector<DomainCount> by_domain;
  std::vector<std::string> recent_tags;
};

struct PatternStat {
  std::string key;
  std::string kind;  // "tag" or "domain"
  std::int64_t total = 0, success = 0, fail = 0, mixed = 0, skip = 0, unrated = 0;
  std::optional<double> hit_rate;
};

struct SimilarJournalMatch {
  JournalEntry entry;
  double score = 0;
  std::vector<std::string> shared_tags;
};

Json to_json(const JournalStats& stats);
Json to_json(const PatternStat& pattern);
Json to_json(const std::vector<PatternStat>& patterns);
Json to_json(const SimilarJournalMatch& match);
Json to_json(const std::vector<SimilarJournalMatch>& matches);

// The project's entries with exactly this outcome; a database error gives 0.
std::int64_t count_outcome(sql::Connection& db, const std::string& project_id,
                           const std::string& outcome);
Task<std::int64_t> count_outcome(const DbPool& pool, std::string project_id, std::string outcome);

// Counts by outcome, the busiest domains and the latest distinct tags; only
// the pool and the total query fail it.
Task<JournalStats> get_journal_stats(App& app, std::string project_id);

// Outcome counters per tag (at `min_samples`, absent 2, clamped 1..20), then
// per domain, at most 40 in all.
Task<std::vector<PatternStat>> get_journal_patterns(App& app, std::string project_id,
                                                    std::optional<std::int64_t> min_samples);

struct SimilarQuery {
  std::string project_id;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> query;
  std::optional<std::string> domain;
  std::optional<std::string> exclude_id;
  std::optional<std::int64_t> limit;
};

// Query words: full lower-casing, split at anything but [a-z0-9_-], pieces
// under 2 bytes dropped, repeats kept.
std::vector<std::string> tokenize_query(std::string_view query);

// The latest 200 entries scored against tags, query words and a domain.
Task<std::vector<SimilarJournalMatch>> find_similar_journal_entries(App& app, SimilarQuery query);

CommandList journal_stats_commands();

}  // namespace quenza::journal

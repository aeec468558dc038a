#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "journal/stats.hpp"

namespace quenza {
class App;
}

namespace quenza::journal {

struct PeriodStats {
  std::string label;
  std::string start_date;
  std::string end_date;
  std::int64_t entries = 0, success = 0, fail = 0, mixed = 0, skip = 0, unrated = 0;
  std::optional<double> hit_rate;
  std::int64_t active_days = 0;
  std::int64_t playbook_assists = 0;
  std::int64_t playbook_marked = 0;
};

struct JournalScorecard {
  PeriodStats this_week;
  PeriodStats last_week;
  std::int64_t streak_days = 0;
  std::optional<PatternStat> best_tag;
  std::optional<PatternStat> worst_tag;
  std::vector<std::string> habit_tips;
  std::string review_prompt;
};

Json to_json(const PeriodStats& p);
Json to_json(const JournalScorecard& s);

// The date `days` calendar days from `date` ("%Y-%m-%d"; an unreadable
// date counts as today).
std::string date_add_days(std::string_view date, std::int64_t days);

// Consecutive days in `dates` ending today or yesterday, at most 401.
std::int64_t compute_streak(const std::vector<std::string>& dates, const std::string& today);

// The journal's numbers for an inclusive range of dates; never fails.
PeriodStats period_stats_for(sql::Connection& db, const std::string& project_id, std::string label,
                             const std::string& start, const std::string& end);
Task<PeriodStats> period_stats_for(const DbPool& pool, std::string project_id, std::string label,
                                   std::string start, std::string end);

// This week against last week, the streak, best and worst tag, tips and the
// review prompt. Only the pool fails it.
Task<JournalScorecard> get_journal_scorecard(App& app, std::string project_id);

CommandList journal_scorecard_commands();

}  // namespace quenza::journal

/*
 * Builds a project's weekly scorecard and serves it as JSON through one command.
 * get_journal_scorecard takes two neighbouring seven-day windows and the entry dates from one
 * pooled read, works out the streak, then asks get_journal_patterns for tag figures and derives
 * the tips and the prompt from all of it. Dates travel as "YYYY-MM-DD" text, whose alphabetical
 * order is date order, so ranges can be compared as plain strings. Reads after the pool is
 * obtained go through best_effort and fall back to zero or empty values, so one failed read leaves
 * the rest of the card usable.
 */
#include "journal/scorecard.hpp"

#include <chrono>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"
#include "workspace/projects.hpp"

namespace quenza::journal {

namespace {


// Takes exactly ten characters with dashes at positions 4 and 7, and only dates the calendar has:
// "2024-02-29" is read, while "2024-02-30" and "2024-2-9" give nullopt.
std::optional<std::chrono::year_month_day> read_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  auto digits = [](std::string_view s, auto& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // from_chars stops at the first character it can't use and still reports success, so without
    // the end check "1x" would pass as 1.
    return ec == std::errc() && end == s.data() + s.size();
  };
  if (!digits(text.substr(0, 4), y) || !digits(text.substr(5, 2), m) || !digits(text.substr(8, 2), d))
    return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// The SQL must take the project as ?1 and the inclusive first and last day as ?2 and ?3. A failed
// query counts as 0.
std::int64_t count_or_zero(sql::Connection& db, const char* sql, const std::string& project_id,
                           const std::string& start, const std::string& end) {
  auto count = [&] {
    auto st = db.prepare(sql);
    st.bind_all(project_id, start, end);
    st.step();
    return st.get_int(0).value_or(0);
  };
  return best_effort("Counting the playbook assists of a period", count).value_or(0);
}

}  // namespace

Json to_json(const PeriodStats& p) {
  Json j = Json::object();
  j["label"] = p.label;
  j["startDate"] = p.start_date;
  j["endDate"] = p.end_date;
  j["entries"] = p.entries;
  j["success"] = p.success;
  j["fail"] = p.fail;
  j["mixed"] = p.mixed;
  j["skip"] = p.skip;
  j["unrated"] = p.unrated;
  // Null when the period has no success and no fail, which keeps "nothing decided" apart from a
  // rate of 0%.
  j["hitRate"] = json_or_null(p.hit_rate);
  j["activeDays"] = p.active_days;
  j["playbookAssists"] = p.playbook_assists;
  j["playbookMarked"] = p.playbook_marked;
  return j;
}

Json to_json(const JournalScorecard& s) {
  Json j = Json::object();
  j["thisWeek"] = to_json(s.this_week);
  j["lastWeek"] = to_json(s.last_week);
  j["streakDays"] = s.streak_days;
  j["bestTag"] = s.best_tag ? to_json(*s.best_tag) : Json(nullptr);
  j["worstTag"] = s.worst_tag ? to_json(*s.worst_tag) : Json(nullptr);
  j["habitTips"] = s.habit_tips;
  j["reviewPrompt"] = s.review_prompt;
  return j;
}

std::string date_add_days(std::string_view date, std::int64_t days) {
  auto ymd = read_date(date);
  if (!ymd) ymd = read_date(today_local());
  if (!ymd) return std::string(date);
  // Counting in sys_days carries the step over month and year ends: "2024-03-01" with -1 becomes
  // "2024-02-29".
  std::chrono::sys_days moved = std::chrono::sys_days(*ymd) + std::chrono::days(days);
  std::chrono::year_month_day out(moved);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(out.year()), static_cast<unsigned>(out.month()),
                     static_cast<unsigned>(out.day()));
}

// Walks back one day at a time through a set, so order and duplicates in `dates` don't matter.
// With today 2024-05-10 and entries on the 10th, 9th and 7th, the gap on the 8th ends the walk at
// 2.
std::int64_t compute_streak(const std::vector<std::string>& dates, const std::string& today) {
  std::set<std::string> set(dates.begin(), dates.end());
  std::string day = today;
  // A day without an entry yet doesn't break the streak: the walk then starts from yesterday, and
  // only when both are missing is the result 0.
  if (!set.count(day)) {
    day = date_add_days(today, -1);
    if (!set.count(day)) return 0;
  }
  std::int64_t streak = 0;
  while (set.count(day) && streak < 401) {
    ++streak;
    day = date_add_days(day, -1);
  }
  return streak;
}

PeriodStats period_stats_for(sql::Connection& db, const std::string& project_id, std::string label,
                             const std::string& start, const std::string& end) {
  PeriodStats p;
  p.label = std::move(label);
  p.start_date = start;
  p.end_date = end;
  std::set<std::string> days;
  bool counted = best_effort("Counting the entries of a period", [&] {
    auto st = db.prepare(
        "SELECT outcome, entry_date FROM journal_entries WHERE project_id = ?1 AND entry_date >= ?2 "
        "AND entry_date <= ?3");
    st.bind_all(project_id, start, end);
    while (st.step()) {
      ++p.entries;
      std::string outcome = st.get_text(0).value_or("");
      // Whatever is not one of the four known outcomes, NULL and empty text included, lands in
      // unrated, so the five counts add up to entries.
      if (outcome == "success") ++p.success;
      else if (outcome == "fail") ++p.fail;
      else if (outcome == "mixed") ++p.mixed;
      else if (outcome == "skip") ++p.skip;
      else ++p.unrated;
      if (auto date = st.get_text(1); date && !date->empty()) days.insert(*date);
    }
  });
  // The lambda writes into p row by row, so a failure midway leaves partial counts behind. They
  // are thrown away as a whole, along with the collected days.
  if (!counted) {
    // A period that cannot be read counts nothing.
    PeriodStats none;
    // The label was moved into p at the start, so it has to be fetched back from there.
    none.label = std::move(p.label);
    none.start_date = start;
    none.end_date = end;
    p = std::move(none);
    days.clear();
  }
  p.active_days = static_cast<std::int64_t>(days.size());
  p.hit_rate = hit_rate(p.success, p.fail);
  // date() cuts the timestamp to its day; compared as raw text, a time on the last day would sort
  // after `end` and be lost.
  p.playbook_assists = count_or_zero(
      db, "SELECT COUNT(*) FROM playbook_assists WHERE project_id = ?1 AND date(created_at) >= ?2 AND date(created_at) <= ?3",
      project_id, start, end);
  p.playbook_marked = count_or_zero(
      db,
      "SELECT COUNT(*) FROM playbook_assists WHERE project_id = ?1 AND outcome IS NOT NULL AND outcome != '' "
      "AND date(created_at) >= ?2 AND date(created_at) <= ?3",
      project_id, start, end);
  return p;
}

Task<PeriodStats> period_stats_for(const DbPool& pool, std::string project_id, std::string label,
                                   std::string start, std::string end) {
  // The label is copied into the call, so the original is still there for the fallback below if
  // the read fails.
  auto read = [&](sql::Connection& db) { return period_stats_for(db, project_id, label, start, end); };
  auto reading = pool.with(std::move(read));
  if (auto stats = co_await best_effort("Reading the figures of a period", std::move(reading)))
    co_return std::move(*stats);
  PeriodStats none;
  none.label = std::move(label);
  none.start_date = std::move(start);
  none.end_date = std::move(end);
  co_return none;
}

Task<JournalScorecard> get_journal_scorecard(App& app, std::string project_id) {
  DbPool pool = co_await get_pool(app);
  std::string today = today_local();
  // Both ends are inclusive, so the windows are seven days each and don't overlap: for today
  // 2024-05-14 they are 05-08 to 05-14 and 05-01 to 05-07.
  std::string d6 = date_add_days(today, -6), d7 = date_add_days(today, -7), d13 = date_add_days(today, -13);
  JournalScorecard s;
  std::vector<std::string> dates;
  // Fills s and dates by reference, so both may be used only after the await below has finished.
  auto read = [&](sql::Connection& db) {
    s.this_week = period_stats_for(db, project_id, "This week", d6, today);
    s.last_week = period_stats_for(db, project_id, "Last week", d13, d7);
    auto read_dates = [&] {
      auto st = db.prepare(
          "SELECT DISTINCT entry_date FROM journal_entries WHERE project_id = ?1 ORDER BY entry_date DESC LIMIT 400");
      st.bind_all(project_id);
      while (st.step())
        if (auto d = st.get_text(0)) dates.push_back(std::move(*d));
    };
    // Without its dates the streak is none.
    if (!best_effort("Reading the dates of the streak", read_dates)) dates.clear();
  };
  // The scorecard shows what it could read.
  auto reading = pool.with(std::move(read));
  co_await best_effort("Reading the scorecard's figures", std::move(reading));
  s.streak_days = compute_streak(dates, today);
  // The scorecard shows without its patterns.
  std::vector<PatternStat> patterns;
  auto reading_patterns = get_journal_patterns(app, project_id, 3);
  if (auto read_patterns = co_await best_effort("Reading the journal's patterns", std::move(reading_patterns)))
    patterns = std::move(*read_patterns);
  for (const PatternStat& p : patterns) {
    // The 3 passed to get_journal_patterns limits total entries, which include mixed, skipped and
    // unrated ones. Here three decided entries are required: a tag with 2 successes and 5 mixed
    // has a total of 7 but is passed over.
    if (p.kind != "tag" || !p.hit_rate || p.success + p.fail < 3) continue;
    // Only tags with a hit rate get this far, so the stored one can be dereferenced. Patterns
    // arrive largest total first; on equal rates best_tag moves on to the later tag while
    // worst_tag keeps the earlier one.
    if (!s.best_tag || *p.hit_rate >= *s.best_tag->hit_rate) s.best_tag = p;
    if (!s.worst_tag || *p.hit_rate < *s.worst_tag->hit_rate) s.worst_tag = p;
  }
  const PeriodStats& w = s.this_week;
  if (w.entries == 0) {
    s.habit_tips.push_back("No journal entries in the last 7 days — log one screenshot when you next practice.");
  } else if (w.active_days >= 3) {
    s.habit_tips.push_back(fmt::format("Nice consistency: {} active days this week.", w.active_days));
  } else {
    s.habit_tips.push_back(fmt::format(
        "You journaled on {} day(s) this week — aim for 3+ active days to train your pattern brain.", w.active_days));
  }
  if (w.unrated > 0)
    s.habit_tips.push_back(fmt::format("{} entries still unrated — mark Success/Miss so hit rates stay honest.", w.unrated));
  if (w.playbook_assists > 0 && w.playbook_marked < w.playbook_assists)
    s.habit_tips.push_back(fmt::format("{}/{} playbook assists unmarked — mark outcomes to close the feedback loop.",
                                       w.playbook_assists - w.playbook_marked, w.playbook_assists));
  // With a single qualifying tag both slots hold the same key, and there is nothing to compare.
  if (s.best_tag && s.worst_tag && s.best_tag->key != s.worst_tag->key)
    s.habit_tips.push_back(fmt::format(
        "Strongest tag `#{}` (~{}% hit). Weakest `#{}` (~{}%) — review those misses in free time.", s.best_tag->key,
        text::fixed_decimals(*s.best_tag->hit_rate, 0), s.worst_tag->key, text::fixed_decimals(*s.worst_tag->hit_rate, 0)));
  // A drop of one or two entries is tolerated: 6 last week against 3 now gives the tip, 5 against
  // 3 does not.
  if (s.last_week.entries > w.entries + 2 && s.last_week.entries > 2)
    s.habit_tips.push_back("Fewer entries than last week — a short daily capture beats a big weekend dump.");
  s.review_prompt = fmt::format(
      "Weekly review ({} → {}): {} entries, {}W/{}L, streak {}d. Ask me to walk through misses and whether I followed my rules.",
      w.start_date, w.end_date, w.entries, w.success, w.fail, s.streak_days);
  co_return s;
}

CommandList journal_scorecard_commands() {
  return {
      {"get_journal_scorecard", {arg::text("projectId")},
       [](App& app, const Args& args) -> Task<Json> {
         auto project = args.text("projectId");
         // The project is checked before anything is read for it, and moved away only afterwards.
         co_await check_given_project(app, project);
         JournalScorecard s = co_await get_journal_scorecard(app, std::move(project));
         co_return to_json(s);
       }},
  };
}

}  // namespace quenza::journal

/*
 * Builds the journal blocks of a chat turn's system prompt: a digest of recent entries, the weekly
 * scorecard, and past entries that resemble the question. Each builder starts a read, awaits it
 * through best_effort, and either formats the result or returns nullopt, so a failed read drops a
 * block or a section and not the turn. In the similar-entries block, is_journal_review_prompt
 * decides whether a weak question or a weak match is let through. The text is written for the
 * model, so a changed wording changes what it is told to do.
 */
#include "journal/prompts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "journal/entries.hpp"
#include "journal/scorecard.hpp"
#include "journal/stats.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace quenza::journal {

namespace {

// The number is printed as it comes with no scaling, so rates must already be percentages: 75
// prints as "75%". A missing rate prints "n/a", which keeps "no rated entries" apart from a real
// "0%".
std::string rate_text(const std::optional<double>& rate) {
  return rate ? text::fixed_decimals(*rate, 0) + "%" : "n/a";
}

std::string joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

// A slot with a capture time reads "5m @" followed by that time, one without is just its label. An
// entry without slots gives an empty string, which the digest uses to leave out the screenshots
// line.
std::string slot_capture_labels(const JournalEntry& e) {
  std::vector<std::string> pieces;
  for (const JournalMediaSlot& s : e.media_slots)
    pieces.push_back(s.captured_at ? s.label + " @" + *s.captured_at : s.label);
  return joined(pieces, ", ");
}

// The braces are filled by position. The last pair is marked first, then assists, so 3 marked out
// of 5 reads "3/5 marked".
std::string period_stats_line(const PeriodStats& p) {
  return fmt::format("- **{}** ({} → {}): {} entries · {}W/{}L · hit {} · {} active days · playbook {}/{} marked\n",
                     p.label, p.start_date, p.end_date, p.entries, p.success, p.fail, rate_text(p.hit_rate),
                     p.active_days, p.playbook_marked, p.playbook_assists);
}

}  // namespace

// Matches anywhere in the text, inside longer words too: "habit" also hits "habitat". Broad
// phrases such as "show me" make a review likely to be assumed, which relaxes the limits in
// similar_journal_prompt_block.
bool is_journal_review_prompt(std::string_view input) {
  // New phrases must be in lower case, because only the input is lowered before the search.
  static const std::string_view phrases[] = {
      "journal", "my entries", "my wins", "my losses", "win rate", "hit rate", "how did i do", "how am i doing",
      "review my", "review today", "review yesterday", "review this week", "weekly review", "this week",
      "last week", "my streak", "habit", "how consistent", "my pattern", "my patterns", "my setup",
      "my strategy", "trading journal", "practice log", "scorecard", "did i take", "was i correct",
      "was my analysis", "similar to", "like last time", "have i seen", "pattern brain", "show me",
      "screenshot", "that day", "that session", "summarize my", "open my chart", "look at my",
      "what did i trade",
  };
  std::string lower = text::to_lower(input);
  return std::any_of(std::begin(phrases), std::end(phrases),
                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

Task<std::optional<std::string>> journal_prompt_digest(App& app, std::string project_id) {
  auto listing = list_journal_entries(app, project_id, std::nullopt, 12);
  std::optional<std::vector<JournalEntry>> listed =
      co_await best_effort("Listing the journal entries for the digest", std::move(listing));
  // A failed listing and an empty journal end the same way, with no digest; the figures and
  // patterns are not read in that case.
  if (!listed || listed->empty()) co_return std::nullopt;
  const std::vector<JournalEntry>& entries = *listed;
  // The digest goes out without the figures it cannot read.
  auto counting = get_journal_stats(app, project_id);
  std::optional<JournalStats> stats = co_await best_effort("Reading the journal's figures", std::move(counting));
  // The digest goes out without the patterns it cannot read.
  std::vector<PatternStat> patterns;
  auto reading_patterns = get_journal_patterns(app, project_id, 2);
  if (auto read = co_await best_effort("Reading the journal's patterns", std::move(reading_patterns)))
    patterns = std::move(*read);
  std::string out =
      "\n\n# Personal Journal (practice memory)\n"
      "The user keeps a daily journal of screenshots/notes across any domain (trading, fitness, study, work, "
      "hobbies). Treat this like training their brain:\n"
      "- Remember their patterns, tags, and outcomes.\n"
      "- When they ask to review, compare, or coach — use these entries AND pattern stats.\n"
      "- When they ask to “show”, “open”, or summarize a day/time — use Screenshot times + Saved screenshots "
      "paths from journal markdown in My Knowledge, and summarize the Capture analysis.\n"
      "- Cite sample sizes (e.g. \"5 of 8 tagged eurusd were success\").\n"
      "- Do NOT invent trades, prices, or outcomes not listed here.\n"
      "- Never present journal review as guaranteed financial advice.\n"
      "\n";
  if (stats) {
    out += "## Scorecard\n";
    out += fmt::format("- Total entries: {}\n", stats->total);
    out += fmt::format("- Success: {} · Fail: {} · Mixed: {} · Skip: {} · Unrated: {}\n", stats->success,
                       stats->fail, stats->mixed, stats->skip, stats->unrated);
    // Only success and fail go into the rate. By the printed formula 6 successes and 2 fails give
    // 75%, however many entries are mixed, skipped or unrated.
    out += fmt::format("- Overall hit rate (success/(success+fail)): {}\n",
                       rate_text(hit_rate(stats->success, stats->fail)));
    out += "\n";
  }
  // Holds pointers into patterns, so that vector must not change until the section below has been
  // written.
  std::vector<const PatternStat*> top_tag_patterns;
  // Keeps the first ten patterns of kind "tag", in the order they were returned; patterns of other
  // kinds are passed over and do not use up the ten.
  for (const PatternStat& p : patterns)
    if (p.kind == "tag" && top_tag_patterns.size() < 10) top_tag_patterns.push_back(&p);
  // The heading is written only when at least one row follows it.
  if (!top_tag_patterns.empty()) {
    out += "## Pattern brain (by tag)\n";
    for (const PatternStat* p : top_tag_patterns)
      out += fmt::format("- `{}`: {} entries · success {} / fail {} · hit rate {}\n", p->key, p->total, p->success,
                         p->fail, rate_text(p->hit_rate));
    out += "\n";
  }
  out += "## Recent entries\n";
  for (const JournalEntry& e : entries) {
    // The separator belongs to the tag text, so an untagged entry ends cleanly after its outcome.
    std::string tag_part = e.tags.empty() ? "" : " · " + joined(e.tags, ", ");
    out += fmt::format("- [{}] ({}) **{}** — {}{}\n", e.entry_date, e.domain, e.title, e.outcome.value_or("unrated"),
                       tag_part);
    std::string shots = slot_capture_labels(e);
    if (!shots.empty()) out += fmt::format("  Screenshots saved ({}): {}\n", e.media_slots.size(), shots);
    // A view into the entry's notes, valid while the loop stays on this entry. Long notes are cut
    // at 120 to keep the digest short.
    std::string_view notes = text::take_chars(e.notes, 120);
    if (!notes.empty()) out += fmt::format("  Notes: {}\n", notes);
  }
  out += "\n";
  co_return out;
}

Task<std::optional<std::string>> scorecard_prompt_block(App& app, std::string project_id) {
  auto scoring = get_journal_scorecard(app, std::move(project_id));
  std::optional<JournalScorecard> scored =
      co_await best_effort("Reading the journal's scorecard", std::move(scoring));
  if (!scored) co_return std::nullopt;
  const JournalScorecard& s = *scored;
  // Any one of the three is enough to keep the block: two empty weeks with a streak of 1 still
  // produce it.
  if (s.this_week.entries == 0 && s.last_week.entries == 0 && s.streak_days == 0) co_return std::nullopt;
  std::string out =
      "\n\n# Weekly scorecard & habits\n"
      "Help the user do a free-time review. Cite these numbers only. Encourage journaling habits.\n"
      "\n";
  out += period_stats_line(s.this_week);
  out += period_stats_line(s.last_week);
  out += fmt::format("- Streak: **{}** day(s)\n", s.streak_days);
  // Each tag line appears only when the scorecard names such a tag. A named tag without a rate
  // prints as "~0%", unlike the "n/a" of the period lines.
  if (s.best_tag)
    out += fmt::format("- Best tag: `#{}` (~{}%)\n", s.best_tag->key, text::fixed_decimals(s.best_tag->hit_rate.value_or(0), 0));
  if (s.worst_tag)
    out += fmt::format("- Weakest tag: `#{}` (~{}%)\n", s.worst_tag->key,
                       text::fixed_decimals(s.worst_tag->hit_rate.value_or(0), 0));
  out += "\n## Habit tips\n";
  for (const std::string& tip : s.habit_tips) out += "- " + tip + "\n";
  out += "\n";
  co_return out;
}

// Two gates keep unrelated history out of the prompt: the question needs at least two tokens, and
// the first match needs a score of 2.5. A review question passes both, but still gets no block
// when nothing is found.
Task<std::optional<std::string>> similar_journal_prompt_block(App& app, std::string project_id,
                                                              std::string question) {
  std::vector<std::string> tokens = tokenize_query(question);
  bool review = is_journal_review_prompt(question);
  if (tokens.size() < 2 && !review) co_return std::nullopt;
  std::vector<std::string> tags;
  // The question's own words serve as candidate tags: the first eight tokens longer than two
  // bytes. "tp" is passed over, "eur" is kept.
  for (const std::string& t : tokens)
    if (t.size() > 2 && tags.size() < 8) tags.push_back(t);
  // The initialiser is positional, so its order must follow SimilarQuery's members. The question
  // goes in whole next to the tags picked from it.
  SimilarQuery q{std::move(project_id), std::move(tags), question, std::nullopt, std::nullopt, 6};
  auto finding = find_similar_journal_entries(app, std::move(q));
  std::optional<std::vector<SimilarJournalMatch>> found =
      co_await best_effort("Finding similar journal entries", std::move(finding));
  if (!found) co_return std::nullopt;
  const std::vector<SimilarJournalMatch>& matches = *found;
  // Must stay ahead of the score test, since front() on an empty vector is undefined.
  if (matches.empty()) co_return std::nullopt;
  // Only the first match is tested, so this relies on the finder putting the best one first. For
  // an ordinary question a first score of 2.4 drops the block and 2.5 keeps it; once kept,
  // lower-scored matches are listed too.
  if (matches.front().score < 2.5 && !review) co_return std::nullopt;
  std::string out =
      "\n\n# Similar past journal entries (your history)\n"
      "Compare the user's current ask to THESE past cases only. Mention shared tags and outcomes. If sample size "
      "is small, say so.\n";
  for (const SimilarJournalMatch& m : matches) {
    std::string shared = m.shared_tags.empty() ? "" : " · shared: " + joined(m.shared_tags, ", ");
    out += fmt::format("- [{}] **{}** ({}) — {} · score {}{}\n", m.entry.entry_date, m.entry.title, m.entry.domain,
                       m.entry.outcome.value_or("unrated"), text::fixed_decimals(m.score, 1), shared);
  }
  out += "\n";
  co_return out;
}

}  // namespace quenza::journal

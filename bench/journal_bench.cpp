// The journal: reading entry rows, the Markdown mirror with its capture
// sections, creating an entry with large screenshots, the statistics and
// patterns, similar entries, the scorecard and the prompt digest; the guarded
// image reader on a large screenshot and the vault export list.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "journal/entries.hpp"
#include "journal/files.hpp"
#include "journal/prompts.hpp"
#include "journal/readers.hpp"
#include "journal/scorecard.hpp"
#include "journal/stats.hpp"
#include "shell/app.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "unit/journal/seed.hpp"
#include "unit/journal/vision_fake.hpp"
#include "util/test_seams.hpp"

using namespace quenza;
using namespace quenza::journal;
namespace fs = std::filesystem;

namespace {

// Times the journal's reading, writing, analysis and export over generated entries. Most
// benchmarks build a Journal, which inserts its rows directly into the database, and then run the
// journal's coroutines to completion with run_sync inside the timed loop. Large read-only journals
// are static and survive repeated calls by the library, and the three benchmarks over 10,000
// entries share one. Those that write entries or files build their own environment on each call.
std::string slots_json(int count) {
  Json slots = Json::array();
  // The paths are text only: no files are created for them here.
  for (int i = 0; i < count; ++i)
    slots.push_back({{"path", fmt::format("/m/journal/2025/03/media/3f2a9c1e-{:02}-entry-Entry.png", i)},
                     {"role", "entry"},
                     {"label", "Entry"},
                     {"title", "Entry shot"},
                     {"originalName", "Screenshot 2025-03-07 at 9.41.05 PM.png"},
                     {"capturedAt", "2025-03-07T21:41:05"}});
  return slots.dump();
}

// A sliding window over 60 tags, so consecutive entries overlap. Count 4 at offset 58 gives tag58,
// tag59, tag0 and tag1; a count above 60 would repeat tags within an entry.
std::string tags_json(int count, int offset) {
  Json tags = Json::array();
  for (int i = 0; i < count; ++i) tags.push_back(fmt::format("tag{}", (i + offset) % 60));
  return tags.dump();
}

// One project per fixture, seeded by direct inserts.
struct Journal {
  quenza::testing::KnowledgeEnv env;
  // The dates argument must be at least 1 because it is used as a divisor, even though a journal
  // without entries never reaches that line.
  explicit Journal(int entries, int tags, std::size_t notes_bytes, int dates, int slots) {
    env.add_project("p1");
    // Replaces project reindexing with a coroutine that returns an empty object at once, which
    // keeps that work out of the figures.
    env.app().hooks<JournalTestSeams>().reindex_project.install(
        [](App&, std::string) -> Task<Json> { co_return Json::object(); });
    // One transaction for the whole seed; committing 10,000 rows one by one would make the setup
    // far slower.
    env.exec("BEGIN");
    const std::string slot_text = slots_json(slots);
    const std::string notes(notes_bytes, 'n');
    const char* outcomes[] = {"success", "fail", "skip", "mixed"};
    for (int i = 0; i < entries; ++i) {
      quenza::testing::SeedEntry e;
      e.id = fmt::format("e{}", i);
      e.domain = i % 3 ? "trading" : "fitness";
      e.title = fmt::format("Entry {} breakout london", i);
      e.notes = notes;
      e.outcome = outcomes[i % 4];
      e.tags_json = tags_json(tags, i);
      e.media_slots_json = slot_text;
      // Entries cycle through the dates: 10,000 entries over 400 dates put 25 on each.
      int day = i % dates;
      // Months have 28 days and years 336, so every date is valid and different day numbers never
      // collide. Day 335 is 2024-12-28, day 336 is 2025-01-01 and day 399 is 2025-03-08.
      e.entry_date = fmt::format("{:04}-{:02}-{:02}", 2024 + day / 336, 1 + day / 28 % 12, 1 + day % 28);
      e.created_at = e.entry_date + "T08:00:00Z";
      quenza::testing::seed_entry(env.db(), e);
    }
    env.exec("COMMIT");
  }
};

void BM_RowToEntry200x8(benchmark::State& state) {
  static Journal* j = new Journal(200, 4, 200, 200, 8);
  DbPool pool = quenza::testing::run_sync(get_pool(j->env.app()));
  for (auto _ : state) {
    // The query and the conversion of its rows both run inside the pool's callback, so the timing
    // covers the database read as well as decoding eight slots per entry.
    auto read = [](sql::Connection& db) {
      auto st = db.prepare("SELECT * FROM journal_entries WHERE project_id = 'p1'");
      return entries_from_rows(st);
    };
    benchmark::DoNotOptimize(quenza::testing::run_sync(pool.with(std::move(read))));
  }
}
BENCHMARK(BM_RowToEntry200x8)->Unit(benchmark::kMillisecond);

void BM_MarkdownWithDigests(benchmark::State& state) {
  quenza::testing::TempDir dir;
  JournalEntry e;
  e.title = "Bench";
  e.entry_date = "2025-03-07";
  e.domain = "trading";
  std::vector<CaptureSection> sections;
  for (int i = 0; i < 8; ++i) {
    // Each body has headings of its own, so extraction has to cope with headings inside the
    // captured text. The eight bodies add up to a little over 160 KiB.
    std::string body = "# Chart\n\n## Key levels\n\n";
    while (body.size() < 20 * 1024) body += "- level 1.0850 holds above the range, volume rising\n";
    sections.push_back({fmt::format("Entry · {}m", i), body});
  }
  const fs::path file = dir / "entry.md";
  for (auto _ : state) {
    // A full round trip is timed: building the Markdown, writing it to disk and reading the
    // sections back.
    quenza::testing::write_file(file, build_journal_markdown(e, std::string("S"), sections));
    benchmark::DoNotOptimize(extract_capture_sections(file));
  }
}
BENCHMARK(BM_MarkdownWithDigests)->Unit(benchmark::kMillisecond);

void BM_CreateWithEightLargeScreenshots(benchmark::State& state) {
  // Starts without entries; the journal is declared before the vision fake, which uses its
  // environment, and so is destroyed after it.
  Journal j(0, 0, 0, 1, 0);
  quenza::testing::VisionFake vision(j.env);
  // Eight files of 5 MiB make 40 MiB of screenshots per entry.
  std::string pixels(5 * 1024 * 1024, 'p');
  Json slots = Json::array();
  for (int i = 0; i < 8; ++i) {
    fs::path shot = j.env.home().home() / "shots" / fmt::format("Screenshot 2025-03-07 at 9.4{}.05 PM.png", i);
    quenza::testing::write_file(shot, pixels);
    slots.push_back({{"path", shot.string()}, {"role", "entry"}, {"label", fmt::format("{}m", i)}});
  }
  for (auto _ : state) {
    Json input{{"projectId", "p1"}, {"title", "Bench"}, {"entryDate", "2025-03-07"}, {"mediaSlots", slots}};
    benchmark::DoNotOptimize(j.env.ok("create_journal_entry", {{"input", input}}));
  }
}
// The count is fixed because each iteration creates another entry in the same project; otherwise
// the library's timing would decide how far it grows.
BENCHMARK(BM_CreateWithEightLargeScreenshots)->Unit(benchmark::kMillisecond)->Iterations(5);

// Seeded by whichever benchmark asks first, before its timed loop, and never freed. Its users must
// only read: a write would change the figures of those that run later.
Journal& big_journal() {
  static Journal* j = new Journal(10000, 24, 40, 400, 1);
  return *j;
}

void BM_PatternsTenThousandEntries(benchmark::State& state) {
  Journal& j = big_journal();
  for (auto _ : state)
    benchmark::DoNotOptimize(quenza::testing::run_sync(get_journal_patterns(j.env.app(), "p1", std::nullopt)));
}
BENCHMARK(BM_PatternsTenThousandEntries)->Unit(benchmark::kMillisecond);

void BM_StatsTenThousandEntries(benchmark::State& state) {
  Journal& j = big_journal();
  for (auto _ : state) benchmark::DoNotOptimize(quenza::testing::run_sync(get_journal_stats(j.env.app(), "p1")));
}
BENCHMARK(BM_StatsTenThousandEntries)->Unit(benchmark::kMillisecond);

void BM_DigestTenThousandEntries(benchmark::State& state) {
  Journal& j = big_journal();
  for (auto _ : state) benchmark::DoNotOptimize(quenza::testing::run_sync(journal_prompt_digest(j.env.app(), "p1")));
}
BENCHMARK(BM_DigestTenThousandEntries)->Unit(benchmark::kMillisecond);

void BM_ScorecardFourHundredDates(benchmark::State& state) {
  // As many dates as entries, so each date has exactly one entry.
  static Journal* j = new Journal(400, 3, 40, 400, 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(quenza::testing::run_sync(get_journal_scorecard(j->env.app(), "p1")));
}
BENCHMARK(BM_ScorecardFourHundredDates)->Unit(benchmark::kMillisecond);

void BM_SimilarOverLongNotes(benchmark::State& state) {
  // The long notes are a single repeated letter, about 2 MB in total. They add bulk without
  // matching the query, whose words "breakout" and "london" occur in the titles.
  static Journal* j = new Journal(200, 6, 10 * 1024, 200, 1);
  for (auto _ : state) {
    // Rebuilt every iteration because the call below moves from it. Entry 58 is one that fits: its
    // tags run from tag58 round to tag3, including tag1 and tag2, and its domain is trading.
    SimilarQuery q;
    q.project_id = "p1";
    q.tags = std::vector<std::string>{"tag1", "tag2"};
    q.query = "breakout london open retest";
    q.domain = "trading";
    benchmark::DoNotOptimize(quenza::testing::run_sync(find_similar_journal_entries(j->env.app(), std::move(q))));
  }
}
BENCHMARK(BM_SimilarOverLongNotes)->Unit(benchmark::kMillisecond);

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// An 11.9 MB screenshot in the project's journal folder, read as a data URL.
// The peak figure is the process's: run this benchmark alone to read it.
void BM_ImageReaderLargeScreenshot(benchmark::State& state) {
  quenza::testing::KnowledgeEnv env;
  env.add_project("p1");
  const fs::path shot = env.default_memory_dir("p1") / "journal" / "2025" / "03" / "media" / "3f2a9c1e-00-entry-1m.png";
  quenza::testing::write_file(shot, std::string(11'900'000, '\x89'));
  // Taken after the file is written, so the buffer used for writing already counts and isn't
  // mistaken for growth caused by reading.
  const double before = peak_rss_mb();
  for (auto _ : state) {
    std::string url = quenza::testing::run_sync(read_journal_image_data_url(env.app(), shot.string()));
    benchmark::DoNotOptimize(url);
  }
  state.counters["peak_rss_MB"] = peak_rss_mb();
  // Stays at zero if the reads never pass the earlier peak, whatever memory they used below it.
  state.counters["peak_growth_MB"] = peak_rss_mb() - before;
}
BENCHMARK(BM_ImageReaderLargeScreenshot)->Unit(benchmark::kMillisecond);

// The export list for 200 entries, each with its Markdown file and 8 existing
// screenshots.
void BM_VaultExportList200x8(benchmark::State& state) {
  quenza::testing::KnowledgeEnv env;
  env.add_project("p1");
  const fs::path journal = env.default_memory_dir("p1") / "journal" / "2025" / "03";
  env.exec("BEGIN");
  for (int i = 0; i < 200; ++i) {
    quenza::testing::SeedEntry e;
    // The first eight characters differ for each entry, from 3f2a0000 to 3f2a00c7. The screenshot
    // names below use only that prefix, so they don't overwrite one another.
    e.id = fmt::format("{:08x}-5d4b-4c3a-9b2e-{:012x}", 0x3f2a0000 + i, i);
    e.entry_date = fmt::format("2025-03-{:02}", 1 + i % 28);
    e.created_at = e.entry_date + fmt::format("T08:{:02}:00Z", i % 60);
    // The index keeps names unique where dates repeat: entries 0 and 28 both fall on 2025-03-01.
    e.knowledge_path = (journal / fmt::format("{}-open-range-{}.md", e.entry_date, i)).string();
    quenza::testing::write_file(e.knowledge_path, "# Open range\n");
    Json slots = Json::array();
    for (int n = 0; n < 8; ++n) {
      fs::path shot = journal / "media" / fmt::format("{}-{:02}-entry-1m Chart.jpeg", e.id.substr(0, 8), n);
      quenza::testing::write_file(shot, "jpeg");
      slots.push_back({{"path", shot.string()}, {"role", "entry"}, {"label", "1m Chart"}});
    }
    e.media_slots_json = slots.dump();
    quenza::testing::seed_entry(env.db(), e);
  }
  env.exec("COMMIT");
  std::size_t listed = 0;
  for (auto _ : state) {
    auto assets = quenza::testing::run_sync(list_journal_vault_assets(env.app(), "p1"));
    listed = assets.size();
  }
  // One Markdown file and eight screenshots for each of 200 entries make 1800. A shorter list
  // would look faster, so a wrong count is reported as an error.
  if (listed != 200 * 9) state.SkipWithError("the export list missed files");
  state.counters["assets"] = static_cast<double>(listed);
}
BENCHMARK(BM_VaultExportList200x8)->Unit(benchmark::kMillisecond);

}  // namespace

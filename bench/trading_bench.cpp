// The trading coach: a strategy save re-sending its 72 samples unchanged,
// symbol detection on a long message, and a playbook evaluation over a large
// journal with the live market off; the chat's trading intent tests on a
// long message and the strategy block with 18 long sample digests.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "trading/market_data.hpp"
#include "trading/playbook.hpp"
#include "trading/strategy.hpp"
#include "unit/journal/seed.hpp"
#include "util/test_seams.hpp"

using namespace quenza;
namespace fs = std::filesystem;

namespace {

// Holds a test environment with the single project "p1" that the benchmarks below name in their
// input.
struct Project {
  quenza::testing::KnowledgeEnv env;
  Project() {
    env.add_project("p1");
    // Replaces project reindexing with a coroutine that returns an empty object at once, so a
    // strategy save does not include the cost of a real reindex in its time.
    env.app().hooks<JournalTestSeams>().reindex_project.install(
        [](App&, std::string) -> Task<Json> { co_return Json::object(); });
  }
};

// Times a save whose samples are what an earlier save returned. The image files and the first save
// are made before the loop, so neither counts towards the result.
void BM_SaveResendingSeventyTwoSamples(benchmark::State& state) {
  Project p;
  Json samples = Json::array();
  for (int i = 0; i < 72; ++i) {
    fs::path image = p.env.home().home() / "samples" / fmt::format("s{}.png", i);
    // Each image is 200 KiB of filler, so 72 of them put 14,400 KiB on disk; the content is not a
    // real PNG.
    quenza::testing::write_file(image, std::string(200 * 1024, 'p'));
    samples.push_back({{"id", fmt::format("sample-{}", i)},
                       {"wayId", "way-1"},
                       {"role", "entry"},
                       {"label", "1m"},
                       {"path", image.string()},
                       {"visionSummary", "A digest long enough to be kept as it is."}});
  }
  Json input{{"projectId", "p1"}, {"id", "s1"}, {"name", "S"}, {"rules", "Buy the dip after the open."},
             {"tradeWays", {{{"id", "way-1"}, {"name", "Trend"}, {"rules", ""}}}}, {"samples", samples}};
  Json saved = p.env.ok("upsert_practice_strategy", {{"input", input}});
  // The loop must send back the samples as the first save returned them. With the original list,
  // each pass would offer the source files again rather than the stored ones.
  input["samples"] = saved["samples"];
  for (auto _ : state) benchmark::DoNotOptimize(p.env.ok("upsert_practice_strategy", {{"input", input}}));
}
BENCHMARK(BM_SaveResendingSeventyTwoSamples)->Unit(benchmark::kMillisecond);

// Repeats an 82-byte sentence until the text reaches 102,400 bytes. The length is tested before
// each append, so it ends slightly over, at 1,249 copies or 102,418 bytes.
std::string long_message() {
  std::string text;
  while (text.size() < 100 * 1024)
    text += "What do you think about eurusd and gold today, should I wait for the London open? ";
  return text;
}

void BM_DetectMarketSymbols(benchmark::State& state) {
  const std::string text = long_message();
  for (auto _ : state) benchmark::DoNotOptimize(trading::detect_market_symbols(text));
}
BENCHMARK(BM_DetectMarketSymbols)->Unit(benchmark::kMicrosecond);

void BM_WantsLiveMarketContext(benchmark::State& state) {
  const std::string text = long_message();
  for (auto _ : state) benchmark::DoNotOptimize(trading::wants_live_market_context(text));
}
BENCHMARK(BM_WantsLiveMarketContext)->Unit(benchmark::kMicrosecond);

// Runs three intent tests back to back on one message, so the time is their sum; the benchmark
// above gives the share of the first.
void BM_TradingIntentTests(benchmark::State& state) {
  const std::string text = long_message();
  for (auto _ : state) {
    benchmark::DoNotOptimize(trading::wants_live_market_context(text));
    benchmark::DoNotOptimize(trading::wants_fundamentals_or_news(text));
    benchmark::DoNotOptimize(trading::is_trading_coach_prompt(text));
  }
}
BENCHMARK(BM_TradingIntentTests)->Unit(benchmark::kMicrosecond);

void BM_StrategyBlockEighteenSamples(benchmark::State& state) {
  trading::PracticeStrategy strategy;
  strategy.id = "s1";
  strategy.name = "London breakout";
  strategy.rules = "Trade the first retest of the range after the London open.";
  strategy.trade_ways = {{"way-1", "Trend", ""}};
  for (int i = 0; i < 18; ++i) {
    trading::StrategySample sample;
    sample.id = fmt::format("sample-{}", i);
    sample.way_id = "way-1";
    // Even samples are entries and odd ones exits, nine of each, all under the one trade way.
    sample.role = i % 2 ? "exit" : "entry";
    sample.label = fmt::format("{}m", i);
    sample.path = fmt::format("/m/strategies/s1/{}.png", i);
    // The sentence is 49 bytes long, so 19 copies make 931 bytes and the cut below leaves exactly
    // 900; 18 samples carry 16,200 bytes of digest.
    std::string digest;
    while (digest.size() < 900) digest += "Price retests the range high with rising volume. ";
    sample.vision_summary = digest.substr(0, 900);
    strategy.samples.push_back(std::move(sample));
  }
  for (auto _ : state) benchmark::DoNotOptimize(trading::render_strategy_block(strategy));
}
BENCHMARK(BM_StrategyBlockEighteenSamples)->Unit(benchmark::kMicrosecond);

void BM_EvaluateOverTenThousandEntries(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count. The
  // static pointer has the journal seeded on the first call only and kept for later ones.
  static Project* p = [] {
    auto* project = new Project();
    // One transaction around all the inserts spares a commit for each of the 10,000 rows.
    project->env.exec("BEGIN");
    const char* outcomes[] = {"success", "fail", "skip", "mixed"};
    for (int i = 0; i < 10000; ++i) {
      quenza::testing::SeedEntry e;
      e.id = fmt::format("e{}", i);
      e.domain = "trading";
      e.title = fmt::format("Breakout {} london open", i);
      e.outcome = outcomes[i % 4];
      // Tags cycle through 40 values, giving 250 entries per tag, and 40 is a multiple of the 4
      // outcomes, so entries sharing a numbered tag share an outcome too.
      e.tags_json = Json::array({fmt::format("tag{}", i % 40), "breakout", "london"}).dump();
      // Days stop at 28 so that the date exists in every month; entry 30 becomes 2025-07-03.
      e.entry_date = fmt::format("2025-{:02}-{:02}", 1 + i % 12, 1 + i % 28);
      quenza::testing::seed_entry(project->env.db(), e);
    }
    project->env.exec("COMMIT");
    return project;
  }();
  for (auto _ : state) {
    // The input is rebuilt on each pass because the call below moves it away.
    trading::PlaybookAssistInput input;
    input.project_id = "p1";
    input.query = "breakout at the london open on eurusd";
    input.tags = std::vector<std::string>{"breakout", "london"};
    input.domain = "trading";
    input.log = false;
    benchmark::DoNotOptimize(quenza::testing::run_sync(trading::evaluate_playbook_assist(p->env.app(), std::move(input))));
  }
}
BENCHMARK(BM_EvaluateOverTenThousandEntries)->Unit(benchmark::kMillisecond);

}  // namespace

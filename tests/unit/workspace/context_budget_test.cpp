/*
 * Checks how settings become context limits and how text sections are packed into a token budget.
 * A profile name picks a full row of limits, single ctx_ settings then replace one limit each, and
 * values out of range are clamped or dropped. The packing tests compare whole strings, so the
 * order, the separators and the cut notices are all fixed. The last test loads the same limits
 * through the settings table and once more with a database that cannot be opened.
 */
#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "shell/app.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "util/test_seams.hpp"
#include "workspace/context_budget.hpp"

using namespace quenza;

namespace {

// Puts the limits into one fixed order, so tests can compare whole rows and name a limit by its
// index, such as 1 for rag_chars. The profile is not included and is compared separately.
std::vector<std::uint64_t> limits(const ContextBudgets& b) {
  return {static_cast<std::uint64_t>(b.history_turns), b.rag_chars, b.rag_light_chars,
          b.rag_voice_chars, b.pack_tokens, b.pack_planning_tokens, b.top_k, b.top_k_light,
          b.max_output_tokens};
}

}  // namespace

TEST(ContextBudgets, ProfilesAndOverrides) {
  // The three rows follow the order of limits(); an empty map gives the first one.
  const std::vector<std::uint64_t> expanded = {24, 48000, 20000, 8000, 12000, 16000, 20, 8, 8192};
  const std::vector<std::uint64_t> compact = {12, 24000, 10000, 4000, 6000, 7500, 12, 5, 4096};
  const std::vector<std::uint64_t> maximum = {40, 96000, 40000, 12000, 24000, 32000, 32, 12, 16384};
  EXPECT_EQ(limits(budgets_from_map({})), expanded);
  EXPECT_EQ(budgets_from_map({}).profile, ContextProfile::Expanded);
  struct ProfileCase {
    std::string value;
    ContextProfile::Value want;
  };
  // Names are trimmed and matched in any case, and lean, small and max are accepted as other
  // names. An empty value ends at Expanded, as does "balanced".
  for (const ProfileCase& c : {ProfileCase{"  MAXIMUM ", ContextProfile::Maximum},
                               ProfileCase{"balanced", ContextProfile::Expanded},
                               ProfileCase{"", ContextProfile::Expanded},
                               ProfileCase{"lean", ContextProfile::Compact},
                               ProfileCase{"small", ContextProfile::Compact},
                               ProfileCase{"max", ContextProfile::Maximum}}) {
    SCOPED_TRACE(c.value);
    ContextBudgets b = budgets_from_map({{"context_profile", c.value}});
    EXPECT_EQ(b.profile, c.want);
    EXPECT_EQ(limits(b), c.want == ContextProfile::Compact   ? compact
                         : c.want == ContextProfile::Maximum ? maximum
                                                             : expanded);
  }
  // The override is laid over the chosen profile: only index 1 leaves the compact row.
  ContextBudgets b = budgets_from_map({{"context_profile", "compact"}, {"ctx_rag_chars", "100000"}});
  std::vector<std::uint64_t> want = compact;
  want[1] = 100000;
  EXPECT_EQ(limits(b), want);

  struct OverrideCase {
    std::string key, value;
    std::size_t field;
    std::uint64_t want;
  };
  // Numbers outside the range are clamped, so 1000 becomes 8000 and 500000 becomes 200000, while
  // text that is no valid number keeps the default 48000. A minus sign is valid for the history
  // turns only: -3 is clamped to 6, but -5 characters is dropped. 4294967296 does not fit into 32
  // bits and is dropped, whereas 999999 is clamped to 32768. The key in capitals is ignored.
  for (const OverrideCase& c : {
           OverrideCase{"ctx_rag_chars", "1000", 1, 8000}, OverrideCase{"ctx_rag_chars", "500000", 1, 200000},
           OverrideCase{"ctx_rag_chars", "+9000", 1, 9000}, OverrideCase{"ctx_rag_chars", " 9000\t", 1, 9000},
           OverrideCase{"ctx_rag_chars", "-5", 1, 48000}, OverrideCase{"ctx_rag_chars", "9k", 1, 48000},
           OverrideCase{"ctx_rag_chars", "+", 1, 48000}, OverrideCase{"ctx_rag_chars", "", 1, 48000},
           OverrideCase{"ctx_rag_chars", "++9000", 1, 48000},
           OverrideCase{"ctx_rag_chars", "99999999999999999999", 1, 48000},
           OverrideCase{"ctx_history_turns", "-3", 0, 6}, OverrideCase{"ctx_history_turns", "100", 0, 60},
           OverrideCase{"ctx_max_output_tokens", "4294967296", 8, 8192},
           OverrideCase{"ctx_max_output_tokens", "999999", 8, 32768},
           OverrideCase{"ctx_top_k_light", "1", 7, 2}, OverrideCase{"CTX_TOP_K", "40", 6, 20},
       }) {
    SCOPED_TRACE(c.key + "=" + c.value);
    EXPECT_EQ(limits(budgets_from_map({{c.key, c.value}}))[c.field], c.want);
  }
}

TEST(ContextPacking, OrderCutsAndNotices) {
  // The literal is split after \xA6 because a hex escape takes in as many hex digits as follow,
  // and the "add" of "additional" would be read as part of it.
  const std::string omitted = "\n\n_\xE2\x80\xA6" "additional context omitted to stay within token budget\xE2\x80\xA6_\n";
  const std::string truncated = "\n_\xE2\x80\xA6truncated for token budget\xE2\x80\xA6_\n";
  // Sizes are in bytes, with three for each ellipsis character.
  ASSERT_EQ(omitted.size(), 65u);
  ASSERT_EQ(truncated.size(), 36u);
  // Sections with a blank body vanish together with their labels.
  EXPECT_EQ(pack_context({{"A", "  \n", 0}, {"B", "", 1}}, 1000), "");
  EXPECT_EQ(pack_context({{"Label", "  # Own heading\nbody  ", 0}}, 1000), "# Own heading\nbody\n");
  // The lower number goes first and equal numbers are sorted by label, so Beta comes before Zeta
  // against the input order.
  EXPECT_EQ(pack_context({{"Zeta", "z", 1}, {"Beta", "b", 1}, {"First", "f", 0}}, 1000),
            "# First\n\nf\n\n---\n\n# Beta\n\nb\n\n---\n\n# Zeta\n\nz\n");
  // At 119 even this section of ten bytes gives way to the notice. At 40 the notice of 65 bytes is
  // itself cut.
  EXPECT_EQ(pack_context({{"A", "text", 0}}, 119), omitted);
  EXPECT_EQ(pack_context({{"A", "text", 0}}, 40), truncate_smart(omitted, 40));
  std::string long_body(500, 'x');
  std::string packed = pack_context({{"A", long_body, 0}}, 300);
  // 40 of the 300 are set aside for the notice. The text is cut at 260 and the notice adds 36,
  // which makes 296.
  EXPECT_EQ(packed, truncate_smart("# A\n\n" + long_body + "\n", 260) + truncated);
  EXPECT_LE(packed.size(), 300u);
}

TEST(ContextPacking, TruncateSmart) {
  std::string flat(1000, 'a');
  EXPECT_EQ(truncate_smart(flat, 100), std::string(100, 'a'));
  std::string late = flat;
  // A line break at 80 of 100 is late enough to cut there, and the break itself is dropped. One at
  // 30 would lose too much, so the full 100 characters stay.
  late[80] = '\n';
  EXPECT_EQ(truncate_smart(late, 100), std::string(80, 'a'));
  std::string early = flat;
  early[30] = '\n';
  EXPECT_EQ(truncate_smart(early, 100), early.substr(0, 100));
  // The limit counts characters, not bytes: two characters are kept here, which take three bytes.
  EXPECT_EQ(truncate_smart("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(truncate_smart("short", 100), "short");
}

TEST(ContextBudgets, LoadedFromTheSettingsTable) {
  {
    quenza::testing::KnowledgeEnv env;
    env.set_setting("context_profile", "lean");
    env.set_setting("ctx_top_k", "40");
    ContextBudgets b = quenza::testing::run_sync(load_context_budgets(env.app()));
    EXPECT_EQ(b.profile, ContextProfile::Compact);
    // The override is above the 12 of the compact row, while rag_chars below still comes from that
    // row.
    EXPECT_EQ(b.top_k, 40u);
    EXPECT_EQ(b.rag_chars, 24000u);
  }
  // A database that cannot be opened gives the Expanded values, silently.
  quenza::testing::TempHome home;
  // A folder in the place of the database file makes opening it fail.
  std::filesystem::create_directories(home.app_data_dir() / "quenza.db");
#ifdef QUENZA_TEST_HOOKS
  // Drops the pool used by the first half, so the load below has to open the database anew.
  reset_pool_for_tests();
#endif
  App app;
  ContextBudgets b = quenza::testing::run_sync(load_context_budgets(app));
  EXPECT_EQ(b.profile, ContextProfile::Expanded);
  EXPECT_EQ(b.rag_chars, 48000u);
}

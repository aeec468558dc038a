/*
 * Checks the text that build_task_prompt assembles, the settings rows that feed its branding and
 * team arguments, and the routing of a prompt before it is answered. Prompt tests pass plain
 * values straight in, first comparing whole outputs with stored text and then probing single
 * choices by substring. Branding tests go through a real database: a fixture migrates it, each
 * test writes rows, and the resolvers read them back through the same App. The routing tests are
 * pure string tables with no shared state.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "chat/chat.hpp"
#include "chat/task_prompt.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "shell/app.hpp"
#include "support/async.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"

using namespace quenza;
using quenza::testing::run_sync;

namespace {

// The root comes from a macro that the build must define; without it this file does not compile.
const std::filesystem::path kGoldens =
    std::filesystem::path(QUENZA_SOURCE_DIR) / "tests/fixtures/chat/system_prompt";
// The two trailing spaces and the inner blank line are deliberate: the goldens compare every byte,
// so they pin how whitespace around the context is treated.
constexpr std::string_view kContext = "## notes/move.md\n\nThe office moves in March.  ";

struct Golden {
  const char* name;
  TaskKind kind;
  std::string_view context, prompt;
  bool team;
  std::string_view product, company, intro, segment;
};

// An empty part is found in every text, so an empty string in a table would check nothing.
bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// Whole prompts that between them hold every persona, kind section, the team
// header, the copy-out and meeting sections and the four capability texts.
TEST(SystemPrompt, GoldenTexts) {
  // Segments appear in mixed case and with padding ("IT", " School ", "Personal "), and products,
  // companies and contexts appear blank, so normalising and fallbacks are covered along with the
  // wording. The two plan rows share a product, company and intro but differ in prompt and
  // segment.
  for (const Golden& g : {
      Golden{"debug_default", TaskKind::Debug, "", "Why does the upload fail?", false,
             "Quenza", "your workspace", "I'm your knowledge assistant for your workspace.", "it"},
      Golden{"code_explore", TaskKind::CodeExplore, kContext, "Where is OrderService.create defined?", false,
             "", "  ", "", "IT"},
      Golden{"plan_plain", TaskKind::Plan, kContext, "Make a plan for the office move ", false,
             "  Acme Docs ", "Acme Corp", "I help Acme staff find answers!", "smb"},
      Golden{"plan_technical", TaskKind::Plan, kContext, "Make a plan for the importer", false,
             "  Acme Docs ", "Acme Corp", "I help Acme staff find answers!", "education"},
      Golden{"compare", TaskKind::Compare, "   ", "Which approach is better?", false,
             "", "  ", "", "business"},
      Golden{"architecture_plain", TaskKind::Architecture, "", "Describe the data flow of enrolment", false,
             "", "  ", "", "school"},
      Golden{"architecture_technical", TaskKind::Architecture, kContext, "Describe the data flow", false,
             "Quenza", "your workspace", "I'm your knowledge assistant for your workspace.", "enterprise"},
      Golden{"api_contract_verbatim", TaskKind::ApiContract, kContext, "copy the json of this payload", false,
             "", "  ", "", "it"},
      Golden{"security", TaskKind::Security, "", "Any secret in the config?", false,
             "", "  ", "", "it"},
      Golden{"general_school_capability", TaskKind::General, "", "what can you do?", false,
             "", "  ", "", " School "},
      Golden{"general_personal_team", TaskKind::General, "", "what can you do", true,
             "", "  ", "", "Personal "},
      Golden{"general_business_capability", TaskKind::General, "", "what can you do", false,
             "", "  ", "", ""},
      Golden{"general_technical_verbatim_capability", TaskKind::General, kContext, "What can you copy from this file?", false,
             "Quenza", "your workspace", "I'm your knowledge assistant for your workspace.", "it"},
      Golden{"team_meeting", TaskKind::General, kContext, "Summarize the sprint review notes", true,
             "  Acme Docs ", "Acme Corp", "I help Acme staff find answers!", "it"},
      Golden{"team_business_capability", TaskKind::General, "", "What can you help with?", true,
             "", "  ", "", "smb"},
  }) {
    SCOPED_TRACE(g.name);
    std::string want = quenza::testing::read_file(kGoldens / (std::string(g.name) + ".txt"));
    // This is whole-string equality, so any change to wording, spacing or section order in the
    // builder needs the matching fixtures updated too.
    EXPECT_EQ(build_task_prompt(g.kind, g.context, g.prompt, g.team, g.product, g.company,
                                g.intro, g.segment),
              want);
  }
}

TEST(SystemPrompt, DefaultDebugOpening) {
  std::string p = build_task_prompt(TaskKind::Debug, "", "Why?", false, "Quenza", "your workspace",
                                    "I'm your knowledge assistant for your workspace.", "it");
  EXPECT_TRUE(p.starts_with(
      "You are a precise troubleshooter. Be evidence-based; do not invent root causes.\n"
      "You are Quenza for your workspace. Only if asked who you are, say: I'm your knowledge "
      "assistant for your workspace. Never open normal answers "));
  // With an empty context the question section directly follows the opening, and the task format
  // comes after the question.
  EXPECT_TRUE(has(p, "\n\n# User Question\n\nWhy?\n\n# Task: debug / root cause (required format)\n"));
  EXPECT_FALSE(has(p, "# Retrieved"));
}

TEST(SystemPrompt, Choices) {
  // A row may leave either list empty; its loop then does nothing and only the other list is
  // checked.
  struct Case {
    const char* what;
    TaskKind kind;
    std::string_view context, prompt;
    bool team;
    std::string_view product, segment;
    std::vector<std::string_view> present, absent;
  };
  // Several rows work as pairs. The same sprint prompt gains "# Meeting assist" with team mode on
  // and lacks it with team mode off. The "education" segment gets the software architect persona
  // for a Plan but the study persona for a General question, and the context heading changes with
  // it. "Personal " overrides team mode, so its standup prompt gets no meeting section.
  for (const Case& c : {
           Case{"blank product", TaskKind::General, "", "hi", false, "   ", "it",
                {"\nYou are Quenza for this organization. "}, {}},
           Case{"personal wins over team mode", TaskKind::General, "", "notes from the standup",
                true, "", "Personal ",
                {"You are Quenza for your personal workspace. ", " Speak in a warm, personal tone."},
                {"AI team member", "# Meeting assist"}},
           Case{"team meeting", TaskKind::General, "", "Summarize the sprint review notes", true,
                "", "it", {"You are Quenza, an AI team member of this organization", "# Meeting assist"},
                {"Speak in a warm"}},
           Case{"meeting needs team mode", TaskKind::General, "", "Summarize the sprint review notes",
                false, "", "it", {}, {"# Meeting assist"}},
           Case{"team school capability", TaskKind::General, "", "what can you do?", true, "",
                "school", {"AI team member", "Explain how you help with school/class knowledge"},
                {"You are a clear study"}},
           Case{"empty segment", TaskKind::General, "", "what can you do", false, "", "",
                {"You are a practical business knowledge assistant.",
                 "The user is on an IT / engineering account"},
                {}},
           Case{"education plan", TaskKind::Plan, "ctx", "plan it", false, "", "education",
                {"You are a senior software architect producing an IMPLEMENTATION PLAN only.",
                 "\n\n# Retrieved Knowledge Context\n\nctx\n\n# User Question\n\nplan it\n\n"},
                {}},
           Case{"education general", TaskKind::General, "ctx", "hello", false, "", "education",
                {"You are a clear study and classroom", "\n\n# Retrieved / live knowledge\n\nctx\n\n"},
                {}},
           Case{"blank context", TaskKind::Plan, " \n ", "plan it", false, "", "it", {},
                {"# Retrieved"}},
       }) {
    SCOPED_TRACE(c.what);
    // Company and intro are empty in every row, which is why the expected texts say "this
    // organization" or "your personal workspace".
    std::string p =
        build_task_prompt(c.kind, c.context, c.prompt, c.team, c.product, "", "", c.segment);
    for (std::string_view part : c.present) EXPECT_TRUE(has(p, part)) << part;
    for (std::string_view part : c.absent) EXPECT_FALSE(has(p, part)) << part;
  }
  // This one prompt triggers both the copy-out section and the capability section, so their order
  // can be compared.
  std::string both = build_task_prompt(TaskKind::General, "", "What can you copy from this file?",
                                       false, "", "", "", "it");
  std::size_t verbatim = both.find("# Verbatim extract (required)");
  std::size_t capability = both.find("# Capability question (required)");
  ASSERT_NE(verbatim, std::string::npos);
  // The assertion must stop the test here: npos is the largest size_t, so a missing capability
  // section would otherwise satisfy the less-than check below.
  ASSERT_NE(capability, std::string::npos);
  EXPECT_LT(verbatim, capability);
  // A placeholder inside a branding value stays as typed.
  std::string team = build_task_prompt(TaskKind::General, "", "hi", true, "{company}", "Acme",
                                       "", "it");
  // If substitution ran again over inserted values, the product "{company}" would turn into "Acme"
  // and this text would not be found.
  EXPECT_TRUE(has(team, "You are {company}, an AI team member of Acme"));
}

namespace {

// Gives each test its own home, App and migrated database. The migrations must run before save,
// which needs the settings table to exist.
class Branding : public ::testing::Test {
 protected:
  Branding() {
    auto c = sql::Connection::open(db_path(app));
    apply_migrations(c);
  }
  void save(const std::string& key, const std::string& value) {
    auto c = sql::Connection::open(db_path(app));
    // Replacing lets a test save the same key repeatedly, as the team mode loop does, with the
    // last value winning.
    c.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)")
        .bind_all(key, value)
        .run();
  }
  // Declared before app so that it is constructed first and destroyed last; swapping the two would
  // build App before the temporary home exists.
  quenza::testing::TempHome home;
  App app;
};

}  // namespace

TEST_F(Branding, DefaultsAndStoredValues) {
  OrgBranding none = run_sync(resolve_org_branding(app));
  EXPECT_EQ(none.product_name, "Quenza");
  EXPECT_EQ(none.company_name, "your workspace");
  EXPECT_EQ(none.assistant_intro, "I'm your knowledge assistant for your workspace.");
  // The stored company also reaches the default intro, which ends in "for Acme Corp." although no
  // intro was saved.
  save("org_company_name", "Acme Corp");
  // A stored blank comes back unchanged; replacing it with "Quenza" is left to build_task_prompt,
  // as the "blank product" row shows.
  save("org_product_name", "   ");
  OrgBranding some = run_sync(resolve_org_branding(app));
  EXPECT_EQ(some.product_name, "   ");
  EXPECT_EQ(some.company_name, "Acme Corp");
  EXPECT_EQ(some.assistant_intro, "I'm your knowledge assistant for Acme Corp.");
  // A stored empty intro differs from a missing row: it stays empty and the default sentence is
  // not used.
  save("org_assistant_intro", "");
  EXPECT_EQ(run_sync(resolve_org_branding(app)).assistant_intro, "");
}

TEST_F(Branding, TeamMemberMode) {
  EXPECT_FALSE(run_sync(resolve_team_member_mode(app)));
  struct Case {
    const char* stored;
    bool want;
  };
  // Matching is exact: "1" and "true" switch the mode on, while another case or a leading space
  // leaves it off.
  for (const Case& c : {Case{"1", true}, Case{"true", true}, Case{"TRUE", false},
                        Case{" 1", false}, Case{"yes", false}, Case{"", false}}) {
    SCOPED_TRACE(c.stored);
    save("team_member_mode", c.stored);
    EXPECT_EQ(run_sync(resolve_team_member_mode(app)), c.want);
  }
}

TEST_F(Branding, UnreadableDatabaseGivesDefaults) {
  // Both saved values differ from the defaults, so the results after the table is dropped can only
  // come from the fallback.
  save("org_company_name", "Acme Corp");
  save("team_member_mode", "1");
  {
    auto c = sql::Connection::open(db_path(app));
    c.prepare("DROP TABLE settings").run();
  }
  EXPECT_FALSE(run_sync(resolve_team_member_mode(app)));
  EXPECT_EQ(run_sync(resolve_org_branding(app)).company_name, "your workspace");
}

TEST(Route, ClassifyRouteAndPlanRequest) {
  struct Case {
    std::string prompt;
    bool planning;
    RouteKind want;
  };
  // These straddle a length limit counted in characters. Each euro sign takes three bytes, so 279
  // of them are 837 bytes and still Fast, while 280 are Deep; a limit of 280 bytes would make both
  // Deep.
  std::string three_byte_279, three_byte_280;
  for (int i = 0; i < 279; ++i) three_byte_279 += "\xE2\x82\xAC";  // the euro sign
  three_byte_280 = three_byte_279 + "\xE2\x82\xAC";
  // Splitting the second prompt at double newlines gives "one", a whitespace-only piece and "two";
  // the blank piece does not count, so it stays Fast. The third has three real paragraphs and goes
  // Deep. The last two rows differ only in the planning flag, which is enough to force Deep.
  for (const Case& c : {Case{"", false, RouteKind::Fast},
                        Case{"one\n\n  \r\n\ntwo", false, RouteKind::Fast},
                        Case{"one\r\n\ntwo\n\nthree", false, RouteKind::Deep},
                        Case{three_byte_279, false, RouteKind::Fast},
                        Case{three_byte_280, false, RouteKind::Deep},
                        Case{"exception", false, RouteKind::Deep},
                        Case{"Add a retry to the uploader", true, RouteKind::Deep},
                        Case{"Add a retry to the uploader", false, RouteKind::Fast}}) {
    // Cuts the trace to 40 bytes so the long prompts do not flood a failure message; shorter
    // prompts, even the empty one, pass through whole.
    SCOPED_TRACE(c.prompt.substr(0, 40));
    EXPECT_EQ(classify_route(c.prompt, c.planning), c.want);
  }
  struct Plan {
    std::string_view prompt;
    bool want;
  };
  // "planning" alone is not a request, but it counts beside "implement", in either order and
  // inside longer words such as "implementation". "make a plan" matches in any position and in
  // capitals.
  for (const Plan& c : {Plan{"MAKE A PLAN", true}, Plan{"planning", false},
                        Plan{"we plan to implementation soon", true},
                        Plan{"implement planning now", true},
                        Plan{"hey, make a plan for the release", true},
                        Plan{"what is the weather", false}}) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(looks_like_plan_request(c.prompt), c.want);
  }
}

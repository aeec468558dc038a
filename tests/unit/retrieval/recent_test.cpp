/*
 * Drives the recent-import record through an App: tests write paths with record_recent_imports and
 * read bare file names back with recent_import_paths. The lists sit per project in a
 * RecentImportsState, which has to be handed to the App before recording. Time moves through a
 * test clock, so nothing sleeps. The phrase table at the end uses no state.
 */
#include <gtest/gtest.h>

#include "retrieval/rag.hpp"
#include "retrieval/recent.hpp"
#include "shell/app.hpp"
#include "util/test_seams.hpp"

using namespace quenza;
using Names = std::vector<std::string>;


TEST(RecentImports, NewestFirstOncePerNameAtMostTwenty) {
  App app;
  app.manage(std::make_shared<RecentImportsState>());
  record_recent_imports(app, "p1", {"notes/a.md", "b.md"});
  // The folder was dropped from notes/a.md, so this is the same name: it moves to the front
  // instead of appearing twice.
  record_recent_imports(app, "p1", {"a.md"});
  EXPECT_EQ(recent_import_paths(app, "p1"), (Names{"a.md", "b.md"}));
  EXPECT_EQ(recent_import_paths(app, "other"), Names{});

  Names many;
  for (int i = 0; i < 25; ++i) many.push_back("f" + std::to_string(i) + ".md");
  record_recent_imports(app, "p2", many);
  Names want;
  // Later paths of one call count as newer. Of f0 to f24, f24 leads and f0 to f4 fall out, leaving
  // 20.
  for (int i = 24; i >= 5; --i) want.push_back("f" + std::to_string(i) + ".md");
  EXPECT_EQ(recent_import_paths(app, "p2"), want);
  // One time for the whole call.
  auto& list = app.state<RecentImportsState>().by_project["p2"];
  EXPECT_EQ(list.front().at, list.back().at);
}

TEST(RecentImports, AnsweredForOneHourThenKeptUnanswered) {
  App app;
  app.manage(std::make_shared<RecentImportsState>());
  record_recent_imports(app, "p1", {"old.md"});
  advance_recent_imports_clock_for_tests(std::chrono::seconds(3600));
  EXPECT_EQ(recent_import_paths(app, "p1"), (Names{"old.md"}));
  record_recent_imports(app, "p1", {"new.md"});
  // old.md is now 3601 seconds old and new.md 1. Reading skips the older one but does not erase
  // it, hence two entries below.
  advance_recent_imports_clock_for_tests(std::chrono::seconds(1));
  EXPECT_EQ(recent_import_paths(app, "p1"), (Names{"new.md"}));
  EXPECT_EQ(app.state<RecentImportsState>().by_project["p1"].size(), 2u);
}

TEST(RecentImports, NothingWithoutTheState) {
  App app;
  record_recent_imports(app, "p1", {"a.md"});
  EXPECT_EQ(recent_import_paths(app, "p1"), Names{});
}

TEST(ReferentialFollowup, SevenGroupsSixRules) {
  struct Case {
    std::string_view text;
    bool want;
  };
  for (const Case& c : {Case{"what's this?", true}, Case{"show me that image", true},
                        Case{"explain the pdf", true}, Case{"give me the exact json", true},
                        Case{"summarize it", false}, Case{"copy it exactly", false},
                        Case{"What did I just add", true}, Case{"tell me about this", true},
                        Case{"WHAT IS THAT", true}, Case{"explain recursion", false},
                        Case{"paste the previous answer", true}, Case{"how do taxes work", false},
                        Case{"is the doctor in", false}, Case{"", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_referential_followup(c.text), c.want);
  }
}

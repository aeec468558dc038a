/*
 * Checks the text pack built from the topics and items that fit a query, and the way cited files
 * strengthen their links. Rows are written straight into the database with chosen scores, then the
 * pack is compared as one exact string, so ranking, limits and layout are checked together. The
 * citation tests reuse the same row helper and read back link scores, times and feedback rows.
 */
#include <gtest/gtest.h>

#include "intel/context_intel.hpp"
#include "support/async.hpp"
#include "support/intel_env.hpp"

namespace quenza {
namespace {

using testing::IntelEnv;
using testing::run_sync;

class Pack : public ::testing::Test, protected IntelEnv {
 protected:
  // The default budget is large enough for the packs below, so only a test that passes its own
  // budget meets the limit.
  std::string pack(const std::string& query, std::size_t budget = 10000) {
    return run_sync(intel::build_living_context_pack(app(), query, budget));
  }
  // Writes an artifact and its link, always for organisation o1, so tests in other organisations
  // insert their own rows. The link's id is "l" plus the item's id, and its time is the marker
  // 't', which later shows whether the link was touched.
  void item(const std::string& topic_id, const std::string& id, const std::string& kind,
            const std::string& title, const std::string& preview, double score,
            const std::string& status = "active") {
    db().prepare(
            "INSERT INTO artifacts (id, org_id, kind, title, content_preview, created_at, updated_at) "
            "VALUES (?1, 'o1', ?2, ?3, ?4, 't', 't')")
        .bind_all(id, kind, title, preview)
        .run();
    db().prepare(
            "INSERT INTO context_links (id, org_id, context_id, artifact_id, score, link_source, "
            "status, created_at, updated_at) VALUES (?1, 'o1', ?2, ?3, ?4, 'auto', ?5, 't', 't')")
        .bind_all("l" + id, topic_id, id, score, status)
        .run();
  }
};

TEST(PackPercent, RoundsHalfToEvenOnTheExactProduct) {
  struct Case { double relevance; long long want; };
  // An exact half goes to the even neighbour: 62.5 becomes 62 and 37.5 becomes 38.
  for (const Case& c : {Case{0.285, 28}, Case{0.625, 62}, Case{0.375, 38}, Case{0.9, 90},
                        Case{1.0, 100}, Case{0.395, 40}}) {
    SCOPED_TRACE(c.relevance);
    EXPECT_EQ(relevance_percent(c.relevance), c.want);
  }
}

TEST_F(Pack, GoldenTextAndBudget) {
  KnowledgeContext budget = topic("Budget");
  KnowledgeContext travel = topic("Travel");
  // Twelve documents with scores falling from 0.90 to 0.79. Only D0 to D2 appear in the pack,
  // because a topic shows its five best items and the chat (0.95) and the image (0.92) come first.
  for (int i = 0; i < 12; ++i)
    item(budget.id, "d" + std::to_string(i), "document", "D" + std::to_string(i),
         "d" + std::to_string(i), 0.9 - 0.01 * i);
  item(budget.id, "c", "chat_summary", "Chat \u00B7 Budget talk", "chat preview", 0.95);
  item(budget.id, "i", "image", "Img", "img", 0.92);
  // The highest score of all, yet left out because its link is pending.
  item(budget.id, "p", "document", "Pending", "never", 1.0, "pending");
  std::string accents;
  // Each accent takes two bytes, so the text is 2000 bytes long and the cut at 1800 bytes keeps
  // 900 whole characters.
  for (int i = 0; i < 1000; ++i) accents += "\u00E9";
  item(travel.id, "long", "document", "Long", accents, 1.0);

  // Budget: the best match at 1.0; Travel: named in the query (0.9).
  std::string topic_line = "## Context: Budget (relevance 100%)\n\n";
  std::string want = "# Living context pack\n\n" + topic_line +
                     "### [chat_summary] Chat \u00B7 Budget talk\nchat preview\n\n"
                     "### [image] Img\nimg\n\n"
                     "### [document] D0\nd0\n\n### [document] D1\nd1\n\n### [document] D2\nd2\n\n"
                     "---\n\n"
                     "## Context: Travel (relevance 90%)\n\n### [document] Long\n" +
                     accents.substr(0, 1800) + "\n\n---\n\n";
  EXPECT_EQ(pack("travel budget question"), want);

  // 23 is the length of the pack's heading with its blank line. One byte short of the first topic
  // line, the result is empty rather than a heading alone.
  EXPECT_EQ(pack("travel budget question", 23 + topic_line.size() - 1), "");
  // With an exact fit the topic line goes in and no item does. The closing "---" and its blank
  // line come on top of the budget.
  EXPECT_EQ(pack("travel budget question", 23 + topic_line.size()),
            "# Living context pack\n\n" + topic_line + "---\n\n");

  // Without an organisation the pack is empty, and no error is thrown.
  set_org(std::nullopt);
  EXPECT_EQ(pack("travel budget question"), "");
}

TEST_F(Pack, CandidateRules) {
  // A two-letter name is never a name hit: it enters through its scores.
  topic("HR");
  // A name hit would have given 90%, as for Travel in the test above.
  EXPECT_EQ(pack("hr question"), "# Living context pack\n\n## Context: HR (relevance 40%)\n\n---\n\n");

  // A topic listed by the match keeps that score when also named.
  sign_in("o2");
  DbPool p = pool();
  run_sync(create_context(p, "o2", "Travel", "", std::nullopt));
  EXPECT_EQ(pack("travel plans today"),
            "# Living context pack\n\n## Context: Travel (relevance 30%)\n\n---\n\n");
}

TEST_F(Pack, ItemScan) {
  // Listed by the topic scan at 0.5, raised by its item to 0.73.
  KnowledgeContext zeta = topic("Zeta", "setup");
  item(zeta.id, "a", "document", "vpn setup", "vpn setup", 1.0);
  // The query does not contain the name Zeta, and the summary shares one of its two words.
  EXPECT_EQ(pack("vpn setup"), "# Living context pack\n\n## Context: Zeta (relevance 73%)\n\n"
                               "### [document] vpn setup\nvpn setup\n\n---\n\n");

  // Reached through an item alone, with an exact half.
  sign_in("o3");
  DbPool p = pool();
  KnowledgeContext quiet = run_sync(create_context(p, "o3", "Quiet", "", std::nullopt));
  db().prepare("INSERT INTO artifacts (id, org_id, kind, title, created_at, updated_at) "
               "VALUES ('q', 'o3', 'document', 'x', 't', 't')").run();
  // The link score of 6.25 leads to a relevance of 0.625, so the percentage is 62.5 and rounds to
  // the even 62.
  db().prepare("INSERT INTO context_links (id, org_id, context_id, artifact_id, score, link_source, "
               "status, created_at, updated_at) VALUES ('lq', 'o3', ?1, 'q', 6.25, 'auto', 'active', 't', 't')")
      .bind_all(quiet.id)
      .run();
  // The artifact has no preview, which prints as an empty line under its title.
  EXPECT_EQ(pack("unrelated words"), "# Living context pack\n\n## Context: Quiet (relevance 62%)\n\n"
                                     "### [document] x\n\n\n---\n\n");

  // Two candidates from the match and the topic scan: no item scan, so a
  // topic reachable only through its item stays out.
  sign_in("o4");
  run_sync(create_context(p, "o4", "Travel", "", std::nullopt));
  run_sync(create_context(p, "o4", "Question", "", std::nullopt));
  KnowledgeContext hidden = run_sync(create_context(p, "o4", "Zeta", "", std::nullopt));
  db().prepare("INSERT INTO artifacts (id, org_id, kind, title, created_at, updated_at) "
               "VALUES ('h', 'o4', 'document', 'travel budget', 't', 't')").run();
  db().prepare("INSERT INTO context_links (id, org_id, context_id, artifact_id, score, link_source, "
               "status, created_at, updated_at) VALUES ('lh', 'o4', ?1, 'h', 1.0, 'auto', 'active', 't', 't')")
      .bind_all(hidden.id)
      .run();
  // The hidden item shares two of the query's three words and would have brought Zeta in, had
  // items been scanned. Topics are listed by relevance, not by age.
  EXPECT_EQ(pack("travel budget question"),
            "# Living context pack\n\n## Context: Question (relevance 90%)\n\n---\n\n"
            "## Context: Travel (relevance 30%)\n\n---\n\n");
}

}  // namespace
}  // namespace quenza

namespace quenza {
namespace {

class Citations : public Pack {
 protected:
  void cite(std::vector<RagCitation> list) {
    run_sync(intel::record_citation_usage(app(), "p1", std::move(list)));
  }
  // Score and time in one string: "0.5 t" means that the link was not touched. The link must
  // exist, since the first row is taken unchecked.
  std::string link_state(const std::string& id) {
    return column("SELECT score || ' ' || updated_at FROM context_links WHERE id = 'l" + id + "'")[0];
  }
};

TEST_F(Citations, StrengthenAndLogEachUse) {
  KnowledgeContext t = topic("T");
  item(t.id, "a", "document", "a.md", "x", 0.95);
  item(t.id, "b", "document", "b.md", "x", 1.0);
  item(t.id, "c", "document", "c.md", "x", 0.5, "pending");
  item(t.id, "u", "document", "aXb.md", "x", 0.5);
  exec("UPDATE artifacts SET source_path = '/mem/' || title");
  // The stored path is /mem/a.md, so this citation finds its item by the file name alone. The
  // score rises from 0.95 and stops at 1.0.
  cite({{"memory", "other/dir/a.md", "H1", 0.9}});
  EXPECT_EQ(link_state("a").substr(0, 4), "1.0 ");
  // The first path is matched, and later logged, without its outer spaces. The link is already at
  // 1.0, so only its time shows that it was used.
  cite({{"memory", " /mem/b.md ", "H", 0.9}, {"memory", "b.md", "H", 0.9}});
  EXPECT_NE(link_state("b"), "1.0 t");
  EXPECT_EQ(link_state("b").substr(0, 4), "1.0 ");
  // None of the three leaves a feedback row: one is not from memory, one has a blank path, and in
  // the last the underscore must match only itself and not the X of aXb.md.
  cite({{"web", "a.md", "", 0}, {"memory", "  ", "", 0}, {"memory", "a_b.md", "", 0}});
  // The item exists but its link is pending, so the use is logged without a topic and the link
  // stays as it was.
  cite({{"memory", "c.md", "Heading", 0.5}});
  EXPECT_EQ(link_state("c"), "0.5 t");
  EXPECT_EQ(link_state("u"), "0.5 t");
  EXPECT_EQ(column("SELECT (context_id IS NULL) || ' ' || meta_json FROM context_feedback "
                   "ORDER BY created_at, rowid"),
            (std::vector<std::string>{
                "0 {\"heading\":\"H1\",\"projectId\":\"p1\",\"sourcePath\":\"other/dir/a.md\"}",
                "0 {\"heading\":\"H\",\"projectId\":\"p1\",\"sourcePath\":\"/mem/b.md\"}",
                "0 {\"heading\":\"H\",\"projectId\":\"p1\",\"sourcePath\":\"b.md\"}",
                "1 {\"heading\":\"Heading\",\"projectId\":\"p1\",\"sourcePath\":\"c.md\"}"}));
  set_org(std::nullopt);
  // Signed out, a citation is ignored without an error, and the count stays at four.
  cite({{"memory", "a.md", "H", 0.9}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_feedback"), 4);
}

}  // namespace
}  // namespace quenza

/*
 * Follows cached answers through their life: a question is normalised, a gate decides whether the
 * answer is kept, a lookup serves it with its citations, and hit counts, invalidation and the
 * commands act on the stored rows. An entry belongs to a project, a normalised question and a
 * fingerprint of the project's chunks, so adding a chunk changes which entry a store reaches.
 * Where a test needs chosen hit counts or times, it writes the rows with SQL instead of going
 * through a store.
 */
#include <gtest/gtest.h>

#include "retrieval/qa_cache.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "util/hash.hpp"

namespace quenza {
namespace {

using testing::KnowledgeEnv;
using testing::run_sync;

// Long enough for the gate of 40, so a refused store with it is down to the question or to words
// added to it.
const std::string kAnswer = "The on-call rota changes every Monday at nine.";  // 46 characters

class QaCache : public ::testing::Test {
 protected:
  void SetUp() override { m_env.add_project("p1"); }
  void store(const std::string& question, const std::string& answer, const std::string& project = "p1") {
    run_sync(store_qa_cache(m_env.app(), project, question, answer));
  }
  std::int64_t rows(const std::string& project = "p1") {
    return m_env.count("SELECT COUNT(*) FROM qa_cache WHERE project_id = '" + project + "'");
  }
  // Inserts without passing the gate of store_qa_cache. The id doubles as question hash, which
  // keeps the rows distinct.
  void add_row(const std::string& id, int hits, const std::string& updated, const char* fingerprint = "f") {
    m_env.exec("INSERT INTO qa_cache (id, project_id, question, question_norm, question_hash, answer, "
               "knowledge_fingerprint, hit_count, created_at, updated_at) VALUES ('" +
               id + "', 'p1', 'q " + id + "', 'q', '" + id + "', 'a', '" + fingerprint + "', " +
               std::to_string(hits) + ", '2026-01-01T00:00:00+00:00', '" + updated + "')");
  }

  KnowledgeEnv m_env;
};

TEST(NormalizeQuestion, Table) {
  // Runs of punctuation, underscores and white space shrink to one space and the ends are trimmed,
  // but the hyphen inside on-call stays. Letters and digits of other scripts are kept, and a
  // question of punctuation alone becomes empty.
  const std::pair<const char*, const char*> cases[] = {
      {"  What's the on-call_rota, really?? ", "what s the on-call_rota really"},
      {"ÉTÉ\t\tZÜRICH!", "été zürich"},
      {"١٢٣ apples", "١٢٣ apples"},
      {"???", ""},
  };
  for (const auto& [text, norm] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(normalize_question(text), norm);
  }
}

TEST(UnhelpfulAnswers, PhraseRules) {
  // Naming the retrieved excerpts is not enough: the answer describing the rota passes, while the
  // same opening with focus does not. Case is ignored, but the apostrophe has to be the plain one,
  // as the typographic don’t is not recognised.
  const std::pair<const char*, bool> cases[] = {
      {"We hit a RATE LIMIT, sorry", true},
      {"The retrieved knowledge excerpts describe the rota in detail.", false},
      {"The retrieved knowledge excerpts focus on holidays.", true},
      {"The retrieved knowledge context does not say.", true},
      {"The excerpts don't say", true},
      {"The excerpts don’t say", false},
      {"There is no information about that.", true},
      {"Deploys run on Fridays.", false},
  };
  for (const auto& [answer, unhelpful] : cases) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(is_unhelpful_cached_answer(answer), unhelpful);
  }
}

TEST_F(QaCache, Fingerprint) {
  EXPECT_EQ(run_sync(knowledge_fingerprint(m_env.app(), "p1")), "f1bc96be1f5afa3c");
  // The hash is taken over project, number of chunks and a time, which is empty without chunks.
  // The chunk added below makes the text p1:1: followed by its updated_at.
  EXPECT_EQ(content_hash("p1:0:"), "f1bc96be1f5afa3c");
  m_env.exec("INSERT INTO rag_chunks (id, project_id, source, source_path, content, updated_at) VALUES "
             "('a', 'p1', 'memory', 'x.md', 'c', '2026-01-02T00:00:00+00:00')");
  EXPECT_EQ(run_sync(knowledge_fingerprint(m_env.app(), "p1")), content_hash("p1:1:2026-01-02T00:00:00+00:00"));
}

TEST_F(QaCache, StoreGate) {
  store("abcdefg", kAnswer);  // 7 characters once normalised
  EXPECT_EQ(rows(), 0);
  store("abcdefgh", kAnswer);
  EXPECT_EQ(rows(), 1);
  // 43 characters with the spaces but 39 without them: the answer is trimmed before measuring, and
  // 40 is the smallest length kept.
  store("second question", "  " + std::string(39, 'x') + "  ");
  EXPECT_EQ(rows(), 1);
  store("second question", "  " + std::string(40, 'x') + "  ");
  EXPECT_EQ(rows(), 2);
  store("third question", kAnswer + " Rate Limit");
  store("fourth question", "The retrieved knowledge excerpts describe the rota well.");
  // Long enough, but focus after the retrieved knowledge excerpts makes it unhelpful, so of these
  // three stores the fourth question alone adds a row.
  store("fifth question", "The retrieved knowledge excerpts describe the rota; focus.");
  EXPECT_EQ(rows(), 3);
  // The longest answer kept, then one byte more (white space around is no
  // part of it).
  store("sixth question", " " + std::string(kQaCacheAnswerLimit, 'y') + "\n");
  EXPECT_EQ(rows(), 4);
  store("seventh question", std::string(kQaCacheAnswerLimit + 1, 'y'));
  EXPECT_EQ(rows(), 4);
}

TEST_F(QaCache, StoreTwiceRenewsTheRowAndNewChunksAddOne) {
  store("  What is the rota?  ", kAnswer);
  // Read while hit_count is still 0. The comparison below puts a literal 0 in its place, so it
  // covers just the id and the creation time.
  auto first = m_env.column("SELECT id || '|' || hit_count || '|' || created_at FROM qa_cache");
  m_env.exec("UPDATE qa_cache SET hit_count = 4");
  // Both wordings normalise to "what is the rota", so the row is updated: question and answer are
  // replaced, the answer trimmed, and the 4 hits stay.
  store("what IS the rota", "  A second, longer answer about the on-call rota.  ");
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(m_env.column("SELECT question || '|' || answer || '|' || hit_count FROM qa_cache"),
            std::vector<std::string>{"what IS the rota|A second, longer answer about the on-call rota.|4"});
  EXPECT_EQ(m_env.column("SELECT id || '|0|' || created_at FROM qa_cache"), first);

  // A new chunk changes the fingerprint, so the same question no longer meets the old row and gets
  // a second one.
  m_env.exec("INSERT INTO rag_chunks (id, project_id, source, source_path, content) VALUES ('c', 'p1', 'memory', 'a.md', 'x')");
  store("what is the rota", kAnswer);
  EXPECT_EQ(rows(), 2);
}

// The sources an answer was stored with come back with every serving of it,
// exact or similar; a renewed answer brings its own, and a column that does
// not read as citations gives none.
TEST_F(QaCache, CitationsAreKeptAndServedWithTheAnswer) {
  const std::vector<RagCitation> first = {{"memory", "rota.md", "On-call rota", 9.5},
                                          {"company_kb", "ops/rota.md", "", 0.1}};
  // Keeps a miss, "no hit", apart from an answer served without citations, which gives [].
  auto served = [&](const std::string& question) {
    std::optional<QaCacheHit> hit = run_sync(lookup_qa_cache(m_env.app(), "p1", question));
    return hit ? dump_json(citations_json(hit->citations)) : std::string("no hit");
  };
  run_sync(store_qa_cache(m_env.app(), "p1", "when does the on-call rota change", kAnswer, first));
  const std::string want = dump_json(citations_json(first));
  EXPECT_EQ(m_env.column("SELECT citations_json FROM qa_cache"), std::vector<std::string>{want});
  EXPECT_EQ(served("When does the on-call rota change?"), want);
  // The same words in another order: the normalised question differs from the stored one, so this
  // is served as a similar match.
  EXPECT_EQ(served("the on-call rota: change, when does"), want);

  const std::vector<RagCitation> second = {{"memory", "rota-2026.md", "Rota", 3.0}};
  run_sync(store_qa_cache(m_env.app(), "p1", "When does the on-call rota change?", kAnswer, second));
  EXPECT_EQ(served("when does the on-call rota change"), dump_json(citations_json(second)));
  // Storing without citations clears the earlier ones instead of keeping them.
  run_sync(store_qa_cache(m_env.app(), "p1", "when does the on-call rota change", kAnswer));
  EXPECT_EQ(served("when does the on-call rota change"), "[]");

  // Text that is no JSON array gives no citations at all; inside an array the entries that do not
  // read are dropped and the complete one stays.
  const std::pair<const char*, const char*> columns[] = {
      {"not json", "[]"},
      {R"({"source":"memory"})", "[]"},
      {R"([{"source":"memory","sourcePath":"a.md","heading":"A","score":2},{"source":"memory"},7])",
       R"([{"source":"memory","sourcePath":"a.md","heading":"A","score":2.0}])"},
  };
  for (const auto& [column, citations] : columns) {
    SCOPED_TRACE(column);
    m_env.db().prepare("UPDATE qa_cache SET citations_json = $1").bind_all(column).run();
    EXPECT_EQ(served("when does the on-call rota change"), citations);
  }
}

TEST_F(QaCache, HitsAndInvalidation) {
  store("what is the rota", kAnswer);
  store("what is the rota", kAnswer, "p2");
  std::string id = m_env.column("SELECT id FROM qa_cache WHERE project_id = 'p1'")[0];
  DbPool pool = run_sync(get_pool(m_env.app()));
  run_sync(bump_hit_count(pool, id));
  run_sync(bump_hit_count(pool, id));
  EXPECT_EQ(m_env.count("SELECT hit_count FROM qa_cache WHERE project_id = 'p1'"), 2);
  EXPECT_EQ(run_sync(invalidate_qa_cache_for_project(m_env.app(), "p1")), 1);
  EXPECT_EQ(rows("p1"), 0);
  EXPECT_EQ(rows("p2"), 1);
  m_env.exec("DROP TABLE qa_cache");
  run_sync(bump_hit_count(pool, id));  // swallowed
}

TEST_F(QaCache, Commands) {
  Json args{{"projectId", "p1"}};
  EXPECT_EQ(m_env.ok("get_qa_cache_stats", args).dump(),
            R"({"entryCount":0,"totalHits":0,"message":"No cached answers yet. Ask a question once to cache it."})");
  add_row("a", 1, "2026-01-01T00:00:00+00:00");
  add_row("b", 4, "2026-01-01T00:00:00+00:00", "outdated");
  add_row("c", 0, "2026-01-03T00:00:00+00:00");
  // Entries with different fingerprints are counted together: 1 + 4 + 0 hits.
  EXPECT_EQ(m_env.ok("get_qa_cache_stats", args)["message"], "3 cached answer(s), reused 5 time(s).");
  m_env.exec("UPDATE qa_cache SET created_at = NULL WHERE id = 'c'");
  Json list = m_env.ok("list_qa_cache", args);
  ASSERT_EQ(list.size(), 3u);
  // Hits come before recency: c is the newest but has no hits, so it is last.
  EXPECT_EQ(list[0]["id"], "b");
  EXPECT_EQ(list[1]["id"], "a");
  EXPECT_EQ(list[2].dump(),
            R"({"id":"c","projectId":"p1","question":"q c","answer":"a","hitCount":0,"createdAt":"","updatedAt":"2026-01-03T00:00:00+00:00"})");
  // With these there are 123 rows, of which the list returns 100.
  for (int i = 0; i < 120; ++i) add_row("x" + std::to_string(i), 0, "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(m_env.ok("list_qa_cache", args).size(), 100u);

  // Leaves one row, to get the singular of the message; clearing again gives the plural for 0.
  m_env.exec("DELETE FROM qa_cache WHERE id != 'a'");
  EXPECT_EQ(m_env.ok("clear_qa_cache", args).dump(),
            R"({"entryCount":0,"totalHits":0,"message":"Cleared 1 cached Q&A entry."})");
  EXPECT_EQ(m_env.ok("clear_qa_cache", args)["message"], "Cleared 0 cached Q&A entries.");
}

TEST_F(QaCache, CommandsRefuseAProjectOfAnotherOrganisation) {
  m_env.exec("UPDATE projects SET org_id = 'other' WHERE id = 'p1'");
  m_env.set_org(ActiveOrg{"mine", "it", "u1", "owner"});
  for (const char* command : {"get_qa_cache_stats", "clear_qa_cache", "list_qa_cache"}) {
    SCOPED_TRACE(command);
    CallOutcome outcome = m_env.call(command, Json{{"projectId", "p1"}});
    EXPECT_FALSE(outcome.ok);
    // The refusal does not reveal that the project exists under another organisation.
    EXPECT_EQ(outcome.error, "Project not found");
  }
}

TEST_F(QaCache, CommandsPassDatabaseErrorsOn) {
  m_env.exec("DROP TABLE qa_cache");
  Json args{{"projectId", "p1"}};
  EXPECT_EQ(m_env.ok("get_qa_cache_stats", args)["entryCount"], 0) << "failed counts read as 0";
  for (const char* command : {"clear_qa_cache", "list_qa_cache"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(m_env.call(command, args).error, "error returned from database: (code: 1) no such table: qa_cache");
  }
}

}  // namespace
}  // namespace quenza

/*
 * Tests a per-project cache of question and answer pairs, first its word rules and then whole
 * lookups against a test database. The fixture stores pairs through the cache's own store call,
 * then sometimes rewrites rows with SQL to plant answers, hit counts or times. A lookup is
 * expected to try the normalized question first and word overlap second, and to miss when numbers,
 * one-letter words or negations differ. A served row gains a hit, which affects later ties, so the
 * order of lookups within a test matters.
 */
#include <gtest/gtest.h>

#include "retrieval/qa_cache.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"

namespace quenza {
namespace {

using testing::KnowledgeEnv;
using testing::run_sync;

const std::string kAnswer = "The on-call rota changes every Monday at nine in the morning.";

class QaLookup : public ::testing::Test {
 protected:
  void SetUp() override { m_env.add_project("p1"); }
  // Blocks until the async store finishes, so a lookup on the next line sees the row.
  void store(const std::string& question, const std::string& answer = kAnswer) {
    run_sync(store_qa_cache(m_env.app(), "p1", question, answer));
  }
  std::optional<QaCacheHit> lookup(const std::string& question) {
    return run_sync(lookup_qa_cache(m_env.app(), "p1", question));
  }
  bool names_doc(const std::string& question) {
    return run_sync(question_matches_indexed_doc(m_env.app(), "p1", question));
  }
  // The path serves as both the chunk's id and its source_path, so each call in a test needs its
  // own path.
  void add_path(const std::string& path) {
    m_env.db()
        .prepare("INSERT INTO rag_chunks (id, project_id, source, source_path, content) VALUES ($1, 'p1', 'memory', $2, 'x')")
        .bind_all(path, path)
        .run();
  }
  // Compares with the question as it was stored, not its normalized form, so pass the original
  // wording.
  std::int64_t hits_of(const std::string& question) {
    return m_env.count("SELECT hit_count FROM qa_cache WHERE question = '" + question + "'");
  }
  // Counts the whole table with no project filter, so expected counts must include rows left by
  // earlier steps of the same test.
  std::int64_t rows() { return m_env.count("SELECT COUNT(*) FROM qa_cache"); }

  KnowledgeEnv m_env;
};

TEST(QaTokens, OwnTokenizerAndMatchRule) {
  // The hyphen splits words while the underscore joins them, so "on-call_rota" gives "on" and
  // "call_rota". The single letters "a" and "b" are dropped, and "été" survives whole.
  EXPECT_EQ(qa::tokenize("The on-call_rota, a b été 2026!"),
            (qa::TokenSet{"the", "on", "call_rota", "été", "2026"}));
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  // One trailing "s" may differ on either side, but "bus" is not the plural of "bu", nor "class"
  // of "clas".
  for (const Case& c : {Case{"files", "file", true}, Case{"docs", "doc", true}, Case{"bus", "bu", false},
                        Case{"plans", "plan", true}, Case{"class", "clas", false}, Case{"cats", "cat", true},
                        Case{"report", "reports", true}, Case{"api", "apis", true}}) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(qa::tokens_match(c.a, c.b), c.match);
  }
  // Uses the plural rule too: "files" pairs with "file" and "plan" with "plans", while "zeta"
  // finds no partner, giving 2.
  EXPECT_EQ(qa::token_overlap_count({"files", "plan", "zeta"}, {"file", "plans", "docs"}), 2u);
}

TEST_F(QaLookup, ExactMatchIgnoresCasePunctuationAndSpacing) {
  store("When does the on-call rota change?");
  auto hit = lookup("  when DOES the on-call   rota change!! ");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->similarity, 1.0);
  EXPECT_EQ(hit->answer, kAnswer);
  EXPECT_EQ(hit->matched_question, "When does the on-call rota change?");
  EXPECT_EQ(hit->message, "Answer served from Q&A cache (exact match).");
  EXPECT_EQ(hits_of("When does the on-call rota change?"), 1);
  // The entry id is spliced in from the hit because it is not known beforehand. Comparing the
  // dumped text also pins the key order and the form "1.0".
  EXPECT_EQ(qa_cache_hit_json(*hit).dump(),
            R"({"cached":true,"entryId":")" + *hit->entry_id + R"(","answer":")" + kAnswer +
                R"(","matchedQuestion":"When does the on-call rota change?","similarity":1.0,)"
                R"("message":"Answer served from Q&A cache (exact match)."})");
}

TEST_F(QaLookup, SimilarMatchByWordOverlap) {
  store("alpha beta gamma delta epsilon zeta eta theta iota kappa");
  store("one two three four five six seven eight");
  struct Case {
    const char* question;
    std::optional<double> similarity;
    const char* message;
  };
  // Full overlap in another order scores 1.0 yet is still reported as similar, not exact. Nine of
  // ten words gives 0.9 and is served; seven of eight gives 0.875 and misses, so the cutoff lies
  // between those two.
  for (const Case& c : {Case{"kappa iota theta eta zeta epsilon delta gamma beta alpha", 1.0,
                             "Answer served from Q&A cache (similar question, 100% match)."},
                        Case{"alpha beta gamma delta epsilon zeta eta theta iota", 0.9,
                             "Answer served from Q&A cache (similar question, 90% match)."},
                        Case{"one two three four five six seven", std::nullopt, ""}}) {
    SCOPED_TRACE(c.question);
    auto hit = lookup(c.question);
    // Must stop the test on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(hit.has_value(), c.similarity.has_value());
    if (!hit) continue;
    EXPECT_EQ(hit->similarity, *c.similarity);
    EXPECT_EQ(hit->message, c.message);
  }
}

TEST(QaTokens, DistinguishingWords) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // Words come back in text order, not sorted: "10" precedes "9". A dot or apostrophe splits, so
  // "v2.1" gives "v2" and "1", and "can't" leaves "t". One-letter words are measured in
  // characters, not bytes, as "é" and "à" show.
  for (const Case& c : {Case{"What is the monthly price of the tier 2 plan?", {"2"}},
                        Case{"Steps of case 10, then case 9", {"10", "9"}},
                        Case{"plan A or plan B", {"a", "b"}}, Case{"Release v2.1 notes", {"v2", "1"}},
                        Case{"Q3 Plan", {"q3"}}, Case{"numbers are not in here", {"not"}},
                        Case{"Why can't it run without a key, only with one?", {"t", "without", "a", "only"}},
                        Case{"plain words in here", {}}, Case{"é et à", {"é", "à"}}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qa::distinguishing_words(c.text), c.want);
  }
}

TEST_F(QaLookup, SimilarMatchNeverCrossesNumbersOrOneLetterWords) {
  store("What is the monthly price of the tier 1 plan?");
  store("Which steps does the runbook give for case 9?");
  store("How do I reset the password for plan A accounts?");
  struct Case {
    const char* question;
    bool hit;
  };
  // Tier 1 against tier 2 compares the distinguishing words {1} and {2}, while the other words
  // agree. Leaving the number out gives {} against {1}, which must miss as well, so the lists have
  // to be equal and not merely free of conflict.
  for (const Case& c : {Case{"What is the monthly price of the tier 2 plan?", false},
                        Case{"What is the monthly price of the tier 3 plan?", false},
                        Case{"What is the monthly price of the tier plan?", false},
                        Case{"Which steps does the runbook give for case 10?", false},
                        Case{"How do I reset the password for plan B accounts?", false},
                        // The same words in another order: still similar.
                        Case{"What is the price monthly of the tier 1 plan?", true},
                        // Exact matches are untouched.
                        Case{"what is the monthly price of the TIER 1 plan", true},
                        Case{"Which steps does the runbook give for case 9?", true}}) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(lookup(c.question).has_value(), c.hit);
  }
}

TEST_F(QaLookup, SimilarMatchNeverCrossesANegation) {
  // The length matters: the question has 15 different words after one-letter words are dropped.
  // Adding "not" leaves 15 of 16 shared, about 0.94, which overlap alone would serve. Adding
  // "please" gives the same ratio and must hit, so only the kind of word decides.
  store("Should an application trust a file from the web when the extension is missing and the type is unknown?");
  struct Case {
    const char* question;
    bool hit;
  };
  for (const Case& c : {Case{"Should an application not trust a file from the web when the extension is missing and the type is unknown?", false},
                        Case{"Should an application never trust a file from the web when the extension is missing and the type is unknown?", false},
                        Case{"Shouldn't an application trust a file from the web when the extension is missing and the type is unknown?", false},
                        Case{"Should an application trust a file from the web only when the extension is missing and the type is unknown?", false},
                        Case{"Should an application trust a file from the web unless the extension is missing and the type is unknown?", false},
                        // An unimportant word more or less is still the same question.
                        Case{"Should an application trust a file from the web when the extension is missing and the type is unknown please?", true}}) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(lookup(c.question).has_value(), c.hit);
  }
}

TEST_F(QaLookup, EqualSimilaritiesServeMoreHitsThenTheMoreRecent) {
  store("red green blue cyan magenta yellow black white");
  store("white black yellow magenta cyan blue green red");
  // Both rows still have 0 hits, so both get the same time here; the next statement moves the
  // "white" row a day ahead.
  m_env.exec("UPDATE qa_cache SET updated_at = '2026-01-01T00:00:0' || hit_count || '+00:00'");
  m_env.exec("UPDATE qa_cache SET updated_at = '2026-01-02T00:00:00+00:00' WHERE question LIKE 'white%'");
  // This order equals neither stored question, so there is no exact match and both rows tie at
  // full similarity.
  const std::string question = "green red blue cyan magenta yellow black white";
  auto first = lookup(question);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->matched_question, "white black yellow magenta cyan blue green red");
  // The "white" row has 1 hit from the first lookup, so 5 puts "red" ahead although its time was
  // set earlier. Serving it then makes 6.
  m_env.exec("UPDATE qa_cache SET hit_count = 5 WHERE question LIKE 'red%'");
  auto second = lookup(question);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->matched_question, "red green blue cyan magenta yellow black white");
  EXPECT_EQ(hits_of("red green blue cyan magenta yellow black white"), 6);
  // The served row is bumped and counted, so it stays ahead.
  EXPECT_EQ(lookup(question)->matched_question, "red green blue cyan magenta yellow black white");
}

TEST_F(QaLookup, UnhelpfulAnswersAreDeleted) {
  store("how do deploys work here today");
  // Written straight into the row, so the test does not depend on how the store call treats such
  // an answer.
  m_env.exec("UPDATE qa_cache SET answer = 'Sorry, we hit a rate limit on the provider side.'");
  store("today here work deploys do how");
  // The exact match holds the unhelpful answer, so it is deleted and the lookup misses, even
  // though the reordered question stored above has the same words and a good answer.
  EXPECT_FALSE(lookup("How do deploys work here today?"));
  EXPECT_EQ(rows(), 1);

  store("which team owns the billing service now");
  // Nine hits rank this row first among equal similarities, so the lookup meets the unhelpful
  // answer before the good one.
  m_env.exec("UPDATE qa_cache SET hit_count = 9, answer = 'The excerpts do not contain that answer at all.' "
             "WHERE question LIKE 'which%'");
  store("now which team owns the billing service");
  // Among similar rows the search goes on after a deletion: the first candidate is removed and the
  // next one is served.
  auto hit = lookup("the billing service which team owns now");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->matched_question, "now which team owns the billing service");
  // One row is left from the first half of the test and one from this half.
  EXPECT_EQ(rows(), 2);
}

TEST_F(QaLookup, DeclinesShortQuestionsFollowupsAndIndexedDocuments) {
  // The row carries the matching hash and the current knowledge fingerprint, so the miss comes
  // from the question being too short and not from a stale or unmatched row.
  m_env.exec("INSERT INTO qa_cache (id, project_id, question, question_norm, question_hash, answer, "
             "knowledge_fingerprint, hit_count) SELECT 'short', 'p1', 'hi you', 'hi you', '" +
             question_hash("hi you") + "', '" + kAnswer + "', '" +
             run_sync(knowledge_fingerprint(m_env.app(), "p1")) + "', 0");
  EXPECT_FALSE(lookup("hi you"));
  store("what's this?");
  EXPECT_FALSE(lookup("what's this?"));

  store("what is our api design");
  // Proves the question is served before the path exists; the chunk added next is what turns it
  // into a miss.
  ASSERT_TRUE(lookup("what is our api design"));
  add_path("notes/api-design.md");
  EXPECT_TRUE(names_doc("what is our api design"));
  EXPECT_FALSE(lookup("what is our api design"));

  // By the plural rule, the single word "report" matches both "report" and "reports" in this
  // folder name.
  add_path("projects/report-reports/summary.md");
  EXPECT_TRUE(names_doc("where is the report for march"));
  // The same word alone does not name the document, though the path has not changed.
  EXPECT_FALSE(names_doc("report"));
  EXPECT_FALSE(names_doc("where is the invoice for march"));
  // The tokenizer drops one-letter words such as "x", which leaves "ab" as the only word shared
  // with the question, and that is not enough.
  add_path("projects/x-ab/a.md");
  EXPECT_FALSE(names_doc("x ab files"));
}

}  // namespace
}  // namespace quenza

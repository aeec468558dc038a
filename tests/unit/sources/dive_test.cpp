// The live source dive and the budgeted enrichment of a chat turn, over real
// temporary trees and a real SQLite file.
#include <gtest/gtest.h>

#include "sources/deep_dive.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/temp_env.hpp"

using namespace quenza;
using namespace quenza::sources;
using quenza::testing::CommandEnv;
using quenza::testing::run_sync;
using quenza::testing::TempDir;
using quenza::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The helpers work on the project id "p". A test that adds no project row has no roots to dive
// into, which is how the tests reach the fallback on indexed chunks.
class Dive : public ::testing::Test {
 protected:
  void project(const std::string& id, std::optional<fs::path> folder, const std::string& org = "org1") {
    // Parameter ?1 is used twice, so three bound values fill the id, the name, the path and the
    // organisation, and the name equals the id.
    auto st = env.db().prepare("INSERT INTO projects (id, name, type, local_path, org_id) VALUES (?1, ?1, 'git_local', ?2, ?3)");
    std::optional<std::string> path;
    if (folder) path = folder->string();
    st.bind_all(id, path, org);
    st.run();
  }
  // The content is pasted into the SQL text, so it must not hold a single quote. The chunk id is
  // fixed at c1, so the helper is meant for one chunk per test.
  void code_chunk(const std::string& content) {
    env.exec("INSERT INTO rag_chunks (id, project_id, source, source_path, heading, content) VALUES "
             "('c1', 'p', 'code', 'idx/Retry.java', 'Retry', '" + content + "')");
  }
  std::optional<DeepDivePacks> dive(const std::string& question) {
    return run_sync(gather_deep_dive_packs(env.app(), "p", question));
  }
  DiveEnrichment enrich(const std::string& question, std::vector<RagCitation> citations = {}, bool planning = false,
                        const std::string& knowledge = "Known facts.") {
    return run_sync(enrich_context_with_deep_dive_budgeted(env.app(), "p", question, knowledge, citations, planning));
  }
  CommandEnv env;
  TempDir tmp;
};

TEST_F(Dive, NoTermsNoRootsAndFallback) {
  code_chunk("class RetryPolicy { int attempts; }");
  // The chunk is already stored here, so the empty result comes from the question having no usable
  // term and not from a lack of indexed code.
  EXPECT_EQ(dive("is it ok?"), std::nullopt);
  // No roots: straight to the fallback.
  auto fallback = dive("where is the RetryPolicy");
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->primary.starts_with("# Indexed source dive (code RAG fallback)\n")) << fallback->primary;
  EXPECT_EQ(fallback->rounds, 1u);
  EXPECT_EQ(fallback->dependencies, "");
  // A tree without a scoring file also ends in the fallback.
  write_file(tmp / "repo" / "other.py", "nothing here\n");
  // Neither the name other.py nor its text contains a term of the question, so the root exists but
  // yields no hit.
  project("p", tmp / "repo");
  EXPECT_TRUE(dive("where is the RetryPolicy")->primary.starts_with("# Indexed source dive"));
}

// The text of the file does not contain the word, so the hit rests on the name where.py. No chunk
// is stored either, so the fallback has nothing to offer and the packs must come from the live
// tree.
TEST_F(Dive, SingleCapitalisedStopWordIsATerm) {
  write_file(tmp / "repo" / "where.py", "x = 1\n");
  project("p", tmp / "repo");
  auto packs = dive("Where is it?");
  ASSERT_TRUE(packs);
  EXPECT_NE(packs->primary.find("_Search terms:_ `where`"), std::string::npos) << packs->primary;
}

TEST_F(Dive, RoundTwoOnlyForFewHits) {
  fs::path repo = tmp / "repo";
  write_file(repo / "billing" / "InvoiceRetry.java", "class InvoiceRetry { void charge() { Gateway.call(); } }\n");
  write_file(repo / "billing" / "LedgerGateway.java", "class LedgerGateway {}\n");
  write_file(repo / "billing" / "PaymentsRetry.java", "payments retry\n");
  project("p", repo);
  auto two = dive("payments retry");
  ASSERT_TRUE(two);
  EXPECT_NE(two->primary.find("· _rounds:_ 2"), std::string::npos) << two->primary;
  // The round-1 hit (labelled) and its round-2 copy (plain path) are both listed.
  EXPECT_NE(two->primary.find("### `active — billing/PaymentsRetry.java`"), std::string::npos);
  EXPECT_NE(two->primary.find("### `billing/PaymentsRetry.java`"), std::string::npos);

  // Two more files with the word retry raise the number of hits far enough that the second round
  // is skipped for the same question.
  write_file(repo / "a_retry.py", "retry\n");
  write_file(repo / "b_retry.py", "retry\n");
  auto one = dive("payments retry");
  EXPECT_NE(one->primary.find("· _rounds:_ 1"), std::string::npos);
}

TEST_F(Dive, PrimaryTruncation) {
  fs::path repo = tmp / "repo";
  std::string big;
  // Each line is 6 + 150 + 1 = 157 bytes, so a file has 37 * 157 = 5809 bytes and the four
  // together 23236, well above the limit of 12000.
  for (int i = 0; i < 37; ++i) big += "retry " + std::string(150, 'x') + "\n";
  for (int f = 0; f < 4; ++f) write_file(repo / ("r" + std::to_string(f) + ".py"), big);
  project("p", repo);
  auto packs = dive("retry");
  ASSERT_TRUE(packs);
  EXPECT_TRUE(packs->primary.ends_with("\n_…deep-dive truncated for speed…_\n"));
  // The closing notice takes 39 bytes, because each ellipsis is three bytes in UTF-8. The 40 extra
  // bytes leave room for it after a text cut at 12000. The last file, r3.py, is then not reached.
  EXPECT_LE(packs->primary.size(), 12000u + 40);
  EXPECT_EQ(packs->primary.find("r3.py"), std::string::npos);
}

// Both trees hold a pay.ts with the same matching line but a different import, so the dependency
// list reveals which tree was taken for the expansion. It must be the project's own folder, which
// comes before the working copy when the scores are equal.
TEST_F(Dive, BestRootIsTheFirstOfEqualScores) {
  fs::path own = tmp / "own";
  fs::path copy = env.home().app_data_dir() / "projects" / "p" / "repo";
  write_file(own / "pay.ts", "import './helper'\nretrypayment\n");
  write_file(own / "helper.ts", "export const h = 1;\n");
  write_file(copy / "pay.ts", "import './util'\nretrypayment\n");
  write_file(copy / "util.ts", "export const u = 1;\n");
  write_file(own / "x1.ts", "retrypayment\n");
  project("p", own);
  auto packs = dive("retrypayment");
  ASSERT_TRUE(packs);
  EXPECT_NE(packs->dependencies.find("`helper.ts`"), std::string::npos) << packs->dependencies;
  EXPECT_EQ(packs->dependencies.find("`util.ts`"), std::string::npos);
}

TEST_F(Dive, Enrichment) {
  auto plain = enrich("Tell me about lunch");
  EXPECT_FALSE(plain.dived);
  EXPECT_EQ(plain.rounds, 0u);
  // Without a dive the heading has no "(RAG)" suffix and there is no separator line. Both appear
  // once dive text stands in front of the knowledge, as the fallback case below shows.
  EXPECT_EQ(plain.text, "# Retrieved knowledge\n\nKnown facts.\n");

  code_chunk("class RetryPolicy {}");
  auto fallback = enrich("where is the RetryPolicy");
  EXPECT_TRUE(fallback.dived);
  EXPECT_EQ(fallback.rounds, 1u);
  EXPECT_TRUE(fallback.text.starts_with("# Indexed source dive (code RAG fallback)\n"));
  // The fallback has an empty dependency pack, and the whole section, heading included, is left
  // out for it.
  EXPECT_EQ(fallback.text.find("# Dependency expansion"), std::string::npos);
  EXPECT_TRUE(fallback.text.ends_with("---\n\n# Retrieved knowledge (RAG)\n\nKnown facts.\n")) << fallback.text;

  // The knowledge alone exceeds both budgets: 64000 bytes when planning and 48000 otherwise. The
  // lower bounds, 1000 bytes under each limit, show that the text is cut to fit and not dropped.
  std::string huge(100000, 'k');
  EXPECT_LE(enrich("Tell me about lunch", {}, true, huge).text.size(), 64000u);
  EXPECT_GT(enrich("Tell me about lunch", {}, true, huge).text.size(), 63000u);
  EXPECT_LE(enrich("Tell me about lunch", {}, false, huge).text.size(), 48000u);
  EXPECT_GT(enrich("Tell me about lunch", {}, false, huge).text.size(), 47000u);
}

// Pins the complete layout, so a change to a heading, separator or blank line fails here. The
// terms are listed longest first: retryPolicy gives the whole word and its two parts, then comes
// work. The file wait.ts matches none of them and enters only through the import in Retry.ts, with
// './wait' resolved next to that file and the .ts ending added.
TEST_F(Dive, OneFullEnrichedText) {
  fs::path repo = tmp / "repo";
  write_file(repo / "src" / "Retry.ts", "import { wait } from './wait'\nexport function retryPolicy() {\n  wait();\n}\n");
  write_file(repo / "src" / "wait.ts", "export function wait() {}\n");
  project("p", repo);
  auto got = enrich("How does retryPolicy work");
  EXPECT_TRUE(got.dived);
  EXPECT_EQ(got.text,
            "# Live source dive\n\n"
            "Multi-step grep/open of the local project tree (not only RAG chunks). Prefer these excerpts for exact "
            "code behavior.\n\n"
            "_Search terms:_ `retrypolicy`, `policy`, `retry`, `work` · _rounds:_ 2\n\n"
            "### `active — src/Retry.ts` (L1–L4)\n```\nimport { wait } from './wait'\nexport function retryPolicy() {\n"
            "  wait();\n}\n```\n\n"
            "### `src/Retry.ts` (L1–L4)\n```\nimport { wait } from './wait'\nexport function retryPolicy() {\n"
            "  wait();\n}\n```\n\n"
            "---\n\n"
            "# Dependency expansion (1-hop imports)\n\n"
            "Related files linked from the primary hits — compressed to APIs/symbols to save tokens.\n\n"
            "### dep `src/wait.ts` (compressed)\n```\nexport function wait() {}\n```\n\n"
            "---\n\n"
            "# Retrieved knowledge (RAG)\n\nKnown facts.\n");
}

}  // namespace

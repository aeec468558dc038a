/*
 * Pins the spoken-answer text that the realtime_ask_knowledge command returns, from refusals and
 * the no-match reply to excerpts with their sources. The tests seed rag_chunks rows through
 * KnowledgeEnv, ask a question and look at the returned string. An answer with hits is a lead
 * line, then the excerpt block, then a SOURCES line, and the length test strips the outer two to
 * measure the block alone. Settings are stored before the question that they steer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/command_env.hpp"

namespace quenza {
namespace {

using testing::CommandEnv;

constexpr const char* kNoMatch =
    "No matching knowledge excerpts found for that question. Tell the user briefly that it is not in the "
    "project/company knowledge base, and offer to try a typed chat question or import more docs.";
constexpr const char* kLead = "KNOWLEDGE EXCERPTS (answer aloud from these only; 2–5 short sentences):\n";
constexpr const char* kHeader =
    "# Retrieved Knowledge Context (RAG)\n\nThe following excerpts were selected as most relevant to the user "
    "question.\nCite source paths when you use them in the answer.\n\n";

struct KnowledgeEnv : CommandEnv {
  KnowledgeEnv() {
    add_project("p1");
    add_project("p2");
  }
  int next = 0;
  // Ids run c1, c2 and so on within one environment, so chunks of one test never clash. Each row
  // gets the source docs, which the block shows as “(docs)”.
  void chunk(const std::string& project, const std::string& path, const std::string& heading,
             const std::string& content) {
    auto st = db().prepare(
        "INSERT INTO rag_chunks (id, project_id, source, source_path, chunk_index, heading, content) "
        "VALUES (?1, ?2, 'docs', ?3, 0, ?4, ?5)");
    st.bind_all("c" + std::to_string(++next), project, path, heading, content);
    st.run();
  }
  std::string ask(const std::string& project, const std::string& question) {
    Json result = ok("realtime_ask_knowledge", {{"projectId", project}, {"question", question}});
    return result.is_string() ? result.get<std::string>() : "<not a string>";
  }
};

TEST(VoiceKnowledge, BlankInputsAndMissingKnowledgeAreAnswers) {
  KnowledgeEnv env;
  EXPECT_EQ(env.ask("   ", "refunds"), "No project is selected. Ask the user to open a project in Quenza first.");
  EXPECT_EQ(env.ask("p1", " \n "), "Empty question.");
  EXPECT_EQ(env.ask("p1", "refund window"), kNoMatch);
  env.chunk("p1", "docs/refunds.md", "Refunds", "Refunds are granted within 30 days of purchase.");
  EXPECT_EQ(env.ask("p1", "kubernetes clusters"), kNoMatch);
  EXPECT_EQ(env.ask(" p1", "refunds purchase"), kNoMatch);  // the id is used as given
}

TEST(VoiceKnowledge, ExcerptsWithTheirSources) {
  KnowledgeEnv env;
  // All three chunks hold the words refund and policy, so there is a third label for the source
  // list to leave out.
  env.chunk("p1", "docs/refunds.md", "Refunds", "Refund requests for the refund policy are handled in 30 days.");
  env.chunk("p1", "docs/billing.md", "Billing", "Billing of a refund happens monthly with the refund policy.");
  env.chunk("p1", "docs/plans.md", "Plans", "Plans list the refund policy terms for refund cases.");
  std::string answer = env.ask("p1", "refund policy");
  ASSERT_EQ(answer.rfind(kLead + std::string(kHeader) + "## [1] (docs) ", 0), 0u) << answer;
  std::string tail = answer.substr(answer.rfind("\n\nSOURCES"));
  // The first two labels, in citation order.
  EXPECT_EQ(tail, "\n\nSOURCES (mention at most one): Refunds; Billing");

  KnowledgeEnv blank_heading;
  // A heading of blanks is no usable label; the last part of the path, guide.md, takes its place.
  blank_heading.chunk("p2", "docs/guide.md", "  ", "The onboarding guide covers onboarding steps.");
  std::string guide = blank_heading.ask("p2", "onboarding guide");
  EXPECT_EQ(guide.substr(guide.rfind("\n\nSOURCES")), "\n\nSOURCES (mention at most one): guide.md");
}

TEST(VoiceKnowledge, TheBlockIsCutAt1800BytesOnACharacterBoundary) {
  constexpr std::size_t kLimit = 1800;
  const std::string sources = "\n\nSOURCES (mention at most one): Refunds";
  // The block around one excerpt whose content ends in `padding`: its length
  // grows with the padding byte for byte.
  auto block_with = [&](const std::string& padding) {
    KnowledgeEnv env;
    env.set_setting("ctx_rag_voice_chars", "24000");
    env.chunk("p1", "docs/refunds.md", "Refunds", "Refund policy details " + padding);
    std::string answer = env.ask("p1", "refund policy");
    EXPECT_EQ(answer.rfind(kLead, 0), 0u) << answer;
    EXPECT_TRUE(answer.ends_with(sources)) << answer;
    return answer.substr(std::string(kLead).size(), answer.size() - std::string(kLead).size() - sources.size());
  };
  std::string probe = block_with("x");
  // The probe's padding is a single x, so a padding of n bytes gives a block of fixed + n bytes.
  std::size_t fixed = probe.size() - 1;
  std::size_t padding_at = probe.find("details x") + std::string("details ").size();
  // Guards the unsigned subtractions below, which would wrap to a huge string length if the fixed
  // part outgrew the limit.
  ASSERT_LT(fixed, kLimit - 10);

  std::string whole = block_with(std::string(kLimit - fixed, 'x'));
  EXPECT_EQ(whole.size(), kLimit);
  EXPECT_FALSE(whole.ends_with("…"));

  // One byte over the limit: the first 1800 bytes stay and “…”, three bytes in UTF-8, is added on
  // top, 1803 in all.
  std::string one_more = block_with(std::string(kLimit + 1 - fixed, 'x'));
  EXPECT_EQ(one_more, one_more.substr(0, kLimit) + "…");
  EXPECT_EQ(one_more.size(), kLimit + std::string("…").size());

  // "é" takes bytes 1799 and 1800 (counting from 0): the cut moves back to it.
  std::string padding = std::string(kLimit - 1 - padding_at, 'x') + "é" + "yy";
  // A cut at 1800 would keep only the first byte of “é”, so 1799 bytes stay and the block is 1802
  // bytes long with its mark.
  std::string split = block_with(padding);
  EXPECT_EQ(split.size(), kLimit - 1 + std::string("…").size());
  EXPECT_TRUE(split.ends_with("x…")) << split.substr(split.size() - 8);
}

TEST(VoiceKnowledge, HitLimitFollowsTheLightBudget) {
  // The expected counts fit half the setting, rounded down, with six as the least: 24 gives 12, 13
  // gives 6, and 2 gives 6 instead of 1.
  for (auto [setting, hits] : {std::pair{"24", 12}, std::pair{"13", 6}, std::pair{"2", 6}}) {
    SCOPED_TRACE(setting);
    KnowledgeEnv env;
    env.set_setting("ctx_top_k_light", setting);
    env.set_setting("ctx_rag_voice_chars", "24000");
    // Fourteen matching chunks exceed the largest count of 12, so a missing next number shows the
    // limit and not a lack of hits. Their texts are short enough for the twelfth heading to come
    // before the 1800-byte cut.
    for (int i = 0; i < 14; ++i)
      env.chunk("p1", "docs/d" + std::to_string(i) + ".md", "H" + std::to_string(i),
                "refund policy number " + std::to_string(i) + " explains refund policy rules " + std::string(i, 'z'));
    std::string answer = env.ask("p1", "refund policy");
    EXPECT_NE(answer.find("## [" + std::to_string(hits) + "]"), std::string::npos);
    EXPECT_EQ(answer.find("## [" + std::to_string(hits + 1) + "]"), std::string::npos);
  }
}

}  // namespace
}  // namespace quenza

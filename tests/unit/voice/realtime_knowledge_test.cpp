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
  int next = 0;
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
  env.chunk("p1", "docs/refunds.md", "Refunds", "Refund requests for the refund policy are handled in 30 days.");
  env.chunk("p1", "docs/billing.md", "Billing", "Billing of a refund happens monthly with the refund policy.");
  env.chunk("p1", "docs/plans.md", "Plans", "Plans list the refund policy terms for refund cases.");
  std::string answer = env.ask("p1", "refund policy");
  ASSERT_EQ(answer.rfind(kLead + std::string(kHeader) + "## [1] (docs) ", 0), 0u) << answer;
  std::string tail = answer.substr(answer.rfind("\n\nSOURCES"));
  // Two labels, in citation order.
  EXPECT_EQ(std::count(tail.begin(), tail.end(), ';'), 1) << tail;
  EXPECT_EQ(tail.rfind("\n\nSOURCES (mention at most one): ", 0), 0u);

  KnowledgeEnv blank_heading;
  blank_heading.chunk("p2", "docs/guide.md", "  ", "The onboarding guide covers onboarding steps.");
  std::string guide = blank_heading.ask("p2", "onboarding guide");
  EXPECT_EQ(guide.substr(guide.rfind("\n\nSOURCES")), "\n\nSOURCES (mention at most one): guide.md");
}

TEST(VoiceKnowledge, HitLimitFollowsTheLightBudget) {
  for (auto [setting, hits] : {std::pair{"24", 12}, std::pair{"13", 6}, std::pair{"2", 6}}) {
    SCOPED_TRACE(setting);
    KnowledgeEnv env;
    env.set_setting("ctx_top_k_light", setting);
    env.set_setting("ctx_rag_voice_chars", "24000");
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

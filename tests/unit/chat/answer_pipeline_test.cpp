#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/answer_pipeline.hpp"

using namespace quenza;

namespace {

constexpr std::string_view kHeading = "# Session policy (Intent → Policy → Knowledge → Answer)";
constexpr std::string_view kPreferKnowledge =
    "- Prefer retrieved knowledge over invention. If they asked about their notes/files and "
    "knowledge is empty, say so — do not invent companies, docs, or citations.";
constexpr std::string_view kChatting =
    "- If the user is clearly chatting (greeting / how-are-you) in any language, answer socially "
    "first — do not force a knowledge-base miss message.";
constexpr std::string_view kSkipped =
    "- Knowledge stage skipped for this turn (casual / social chat / capability).";
constexpr std::string_view kMultilingual =
    "- Multilingual chat (general chat-assistant style): the user may write in ANY language, "
    "script, or romanization (Sinhala, Arabic, Hindi, Spanish, mixed, slang, typos). Reply in "
    "the same language/style. This is conversation — NOT a knowledge search. Do NOT say My "
    "Knowledge / notes are empty. Do NOT invent a document topic.";
constexpr std::string_view kCasualRules =
    "- Casual reply rules: respond in 1–3 short friendly sentences. If unclear, ask ONE "
    "clarifying question.";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 2;  // after the two opening line feeds
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

}  // namespace

TEST(AnswerPolicy, IntentsAndLines) {
  AnswerPolicy hi = resolve_answer_policy("hi", "personal", false);
  EXPECT_EQ(hi.intent, 8);
  EXPECT_TRUE(hi.conversational);
  EXPECT_FALSE(hi.knowledge);
  EXPECT_EQ(hi.segment, "personal");
  ASSERT_TRUE(hi.text.starts_with("\n\n"));
  ASSERT_TRUE(hi.text.ends_with(".\n"));
  std::vector<std::string> l = lines_of(hi.text);
  ASSERT_EQ(l.size(), 13u);
  EXPECT_EQ(l[0], kHeading);
  EXPECT_EQ(l[1], "- Segment: personal");
  EXPECT_EQ(l[2], "- Intent: \"casual\"");
  EXPECT_EQ(l[3],
            "- Personal: warm, plain-language, close to the user — like a helpful friend who "
            "remembers their notes.");
  EXPECT_EQ(l[9],
            "- Playbook assist: when evaluating a setup against their history, state confidence "
            "from sample size (insufficient/low/moderate/strong), cite W/L, and refuse order-like "
            "language.");
  EXPECT_EQ(l[10], kSkipped);
  EXPECT_EQ(l[11], kMultilingual);
  EXPECT_EQ(l[12], kCasualRules);

  AnswerPolicy cap = resolve_answer_policy("what can you do?", "it", false);
  EXPECT_EQ(cap.intent, 9);
  EXPECT_TRUE(cap.conversational);
  EXPECT_TRUE(cap.text.find("- Intent: \"capability\"\n") != std::string::npos);

  AnswerPolicy debug =
      resolve_answer_policy("Why is the login failing with a null pointer?", "it", false);
  EXPECT_EQ(debug.intent, 2);
  EXPECT_FALSE(debug.conversational);
  EXPECT_EQ(lines_of(debug.text),
            (std::vector<std::string>{
                std::string(kHeading), "- Segment: it", "- Intent: \"debug\"",
                std::string(kPreferKnowledge),
                "- IT: engineering context is fine when the question or knowledge is technical.",
                std::string(kChatting)}));

  struct Case {
    std::string_view prompt, segment;
    bool planning;
    int intent;
    bool knowledge;
    std::vector<std::string_view> segment_lines;
  };
  for (const Case& c : {
           Case{"Summarize the handbook chapter about onboarding for new staff", "enterprise",
                false, 7, true, {}},
           Case{"Summarize the handbook chapter about onboarding for new staff", "", false, 7,
                true, {}},
           Case{"Add a retry to the exporter in the sync service please", " SMB ", true, 1, false,
                {"- Business: any industry; do not assume a software company."}},
           Case{"Explain the grading policy for the third year science course", " School ", false,
                7, true, {"- School: classroom-friendly; ground in materials they added."}},
       }) {
    SCOPED_TRACE(std::string(c.prompt) + " / " + std::string(c.segment));
    AnswerPolicy p = resolve_answer_policy(c.prompt, c.segment, c.planning);
    EXPECT_EQ(p.intent, c.intent);
    EXPECT_EQ(p.knowledge, c.knowledge);
    std::vector<std::string> l = lines_of(p.text);
    ASSERT_EQ(l.size(), 5 + c.segment_lines.size());
    EXPECT_EQ(l[1], "- Segment: " + p.segment);
    for (std::size_t i = 0; i < c.segment_lines.size(); ++i) EXPECT_EQ(l[4 + i], c.segment_lines[i]);
  }
  EXPECT_NE(resolve_answer_policy("Summarize the handbook chapter about onboarding for new staff",
                                  "", false)
                .text.find("\n- Segment: \n"),
            std::string::npos);
}

TEST(AnswerPolicy, EmptyKnowledge) {
  EXPECT_EQ(empty_knowledge_policy("education", false),
            "\n\n# Empty knowledge\nNo class materials matched this question. Say so clearly. Do "
            "not invent curriculum content.\nSuggest uploading or syncing documents. Do not claim "
            "you searched the web. If they asked for live internet data, say public web search is "
            "not enabled (or needs a Tavily key in Settings → Providers) — do NOT invent prices or "
            "news.");
  EXPECT_EQ(empty_knowledge_policy(" School ", true),
            "\n\n# Empty knowledge\nNo class materials matched this question. Say so clearly. Do "
            "not invent curriculum content.\nIf the question needs live/public info (prices, news, "
            "current events), ask once: \"Want me to search the public internet for that?\" — do "
            "NOT claim you lack internet access. You can search after they agree (or if they "
            "already asked you to search online). Otherwise suggest uploading a note/PDF into "
            "knowledge.");
  EXPECT_TRUE(empty_knowledge_policy("Personal", false)
                  .starts_with("\n\n# Empty knowledge\nMy Knowledge doesn't have matching notes "
                               "for this question. Say that warmly and clearly. Do not invent "
                               "sources or facts. Invite them to add a note, photo, or PDF.\n"));
  EXPECT_TRUE(empty_knowledge_policy("it", false)
                  .starts_with("\n\n# Empty knowledge\nNo knowledge-base excerpts matched. Say so "
                               "clearly. Do not invent companies, docs, or citations.\n"));
}

TEST(AnswerPolicy, ConversationalRepair) {
  const std::string head =
      "\n\n# Conversational repair (required — reply like a general chat assistant)\n"
      "The user may write in ANY language, script, or romanization (examples: English, Sinhala "
      "\"kohomada/komda\", Arabic, Hindi, Spanish, French, mixed slang, typos).\n";
  const std::string rules =
      "\nRules:\n"
      "1. Reply in the user's language/style (romanized or native script is fine).\n"
      "2. Interpret using RECENT CONVERSATION — do not invent a new document topic.\n"
      "3. Silently fix obvious typos; do not lecture about spelling.\n"
      "4. For greetings / how-are-you / ok/yes/no in any language: chat naturally. Do NOT say My "
      "Knowledge is empty or that you lack notes.\n"
      "5. Only discuss their files/notes when they clearly ask about them.\n"
      "6. If still unclear, ask ONE short clarifying question.\n"
      "\n## Recent conversation\n";
  EXPECT_FALSE(conversational_repair_policy(
      "according to my notes, what is the leave policy for contractors", {}, "it"));
  EXPECT_FALSE(conversational_repair_policy(
      "describe the quarterly roadmap for the mobile team in detail", {}, "it"));
  EXPECT_EQ(conversational_repair_policy("ok thanks", {}, "it"),
            head + "Clear and concise." + rules + "_(no prior turns)_\n");
  EXPECT_EQ(conversational_repair_policy("ok thanks", {}, " PERSONAL "),
            head + "Warm and plain. No product jargon." + rules + "_(no prior turns)_\n");

  std::vector<ChatTurn> turns;
  for (int i = 1; i <= 9; ++i) turns.emplace_back(i % 2 ? "user" : "assistant", "turn " + std::to_string(i));
  turns[8].first = "User";
  std::string long_reply;
  for (int i = 0; i < 1000; ++i) long_reply += i % 2 ? "é" : "a";
  turns[7].second = long_reply;
  std::optional<std::string> block = conversational_repair_policy("why?", turns, "it");
  ASSERT_TRUE(block);
  std::string cut;  // the first 280 characters, 420 bytes
  for (int i = 0; i < 140; ++i) cut += "aé";
  std::string recent = "- Assistant: turn 4\n- User: turn 5\n- Assistant: turn 6\n- User: turn 7\n"
                       "- Assistant: " + cut + "\n- Assistant: turn 9\n";
  EXPECT_EQ(*block, head + "Clear and concise." + rules + recent + "\n");
}

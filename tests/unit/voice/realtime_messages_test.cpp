/*
 * Fixes the exact JSON and wording of the messages that a talk sends to the realtime service: the
 * session setup with its instructions, seeded turns, tool results, injected knowledge and requests
 * for a response. The builders are called directly with plain values, so no socket or database
 * takes part. Most results are turned into text with dump_json and compared whole, which works
 * because the keys come out in alphabetical order. The session tests rely on the same builders for
 * their expected frames, so the literal wording is checked here and the order of sending there.
 */
#include <gtest/gtest.h>

#include <string>

#include "voice/realtime/messages.hpp"

namespace quenza::voice {
namespace {

// The comparison covers every byte, spacing between sentences included, so an edit to the
// instructions needs the same edit here. The text stops right before the product name, and
// kFixedEnd goes on right after it.
constexpr std::string_view kFixedMiddle =
    " Always speak and reply in English unless the user clearly asks for another language.Never "
    "switch to French, Chinese, or other languages on your own.Speak like a helpful colleague on a "
    "call: short spoken sentences, no markdown, no code fences, no bullet lists unless the user "
    "asks.Knowledge excerpts are often injected automatically before you speak — answer from those "
    "first.If excerpts were not injected and the question is about project/docs, call ask_knowledge "
    "immediately.After knowledge returns, speak the answer yourself from the excerpts in 2–5 short "
    "English sentences.Cover who calls whom and which APIs when they asked about integration — do "
    "not stop mid-sentence.If SOURCES are listed, mention at most one by name.If the user asks "
    "whether you can analyze a Git repo, Confluence page, or paste a URL: say yes for Git and "
    "Confluence — they should paste the HTTPS URL into the chat box (typed send), and ";
constexpr std::string_view kFixedEnd =
    " will analyze it and add it to the company knowledge base. You cannot ingest URLs over voice "
    "Talk alone. Jira URLs are not supported yet — ask them to paste Confluence docs or a Git repo "
    "instead.If a knowledge feed is running and the user says they are waiting, briefly reassure "
    "them that analysis is still in progress — do not change topic.If the user says they are "
    "waiting / okay while you are looking things up, do not change topic — continue the previous "
    "answer after the tool.Never reply in German, Danish, French, Chinese, or any non-English "
    "language unless the user clearly asked for that language.If the user's words are unclear, "
    "garbled, or seem like noise, briefly ask them to repeat — do not invent a topic.Do not greet "
    "again if you already greeted in this call.";
constexpr std::string_view kNoInvent =
    " Never invent company acronyms or APIs — use injected knowledge or ask_knowledge.";

// The views are turned into strings first because std::string has no plain + with a string_view.
// For “Quenza” the seam reads “(typed send), and Quenza will analyze it”.
std::string fixed(std::string_view product) {
  return std::string(kFixedMiddle) + std::string(product) + std::string(kFixedEnd);
}

TEST(RealtimeMessages, SessionUpdateWithoutWebSearchIsTheStoredBytes) {
  std::string got = dump_json(session_update("gpt-realtime", "alloy", "Be brief.", false));
  // The adjacent raw literals join into one line without any whitespace. With create_response
  // false the service does not answer by itself when speech ends, so the client has to send
  // response.create; interrupt_response true still lets speech break off an answer.
  std::string want =
      R"({"session":{"audio":{"input":{"format":{"rate":24000,"type":"audio/pcm"},)"
      R"("noise_reduction":{"type":"near_field"},"transcription":{"language":"en","model":"gpt-4o-mini-transcribe"},)"
      R"("turn_detection":{"create_response":false,"interrupt_response":true,"prefix_padding_ms":200,)"
      R"("silence_duration_ms":400,"threshold":0.5,"type":"server_vad"}},)"
      R"("output":{"format":{"rate":24000,"type":"audio/pcm"},"voice":"alloy"}},)"
      R"("instructions":"Be brief.","model":"gpt-realtime","output_modalities":["audio"],"tool_choice":"auto",)"
      R"("tools":[{"description":"Fast RAG lookup only (no extra LLM). Returns knowledge excerpts for you to speak from.",)"
      R"("name":"ask_knowledge","parameters":{"properties":{"project_id":{"type":"string"},"question":{"type":"string"}},)"
      R"("required":["project_id","question"],"type":"object"},"type":"function"}],"type":"realtime"},)"
      R"("type":"session.update"})";
  EXPECT_EQ(got, want);
}

TEST(RealtimeMessages, SessionUpdateWithWebSearchListsBothTools) {
  SortedJson message = session_update("gpt-realtime", " echo ", "x", true);
  const SortedJson& tools = message["session"]["tools"];
  // Stops the test before the two entries are read by index.
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "ask_knowledge");
  EXPECT_EQ(dump_json(tools[1]),
            R"({"description":"Search the public internet. Only call after the user clearly agreed to web/online search. )"
            R"(Results are external — not company docs.","name":"search_web","parameters":{"properties":{"query":)"
            R"({"description":"Focused public-web search query","type":"string"}},"required":["query"],"type":"object"},)"
            R"("type":"function"})");
  // The voice name goes out untrimmed, unlike the assistant name in the instructions, where “ Acme
  // Brain ” loses its outer blanks.
  EXPECT_EQ(message["session"]["audio"]["output"]["voice"], " echo ");
}

TEST(RealtimeMessages, InstructionsWithBlankBrandingTeamModeNoProjectWebOff) {
  std::string want =
      "You are Quenza, an AI team member for this organization — warm, direct, and factual. You "
      "collaborate like a colleague who knows the project docs. Never invent facts. Prefer “we / our "
      "codebase” language when talking about the active project. Identity only if asked who you are: "
      "I'm your AI teammate for this organization.. Never open with that intro or “I'm your AI "
      "teammate…” — answer first." +
      fixed("Quenza") +
      " If the user asks about a project but no project is selected, say they should open a project in "
      "Quenza first." +
      std::string(kNoInvent) +
      " Do not offer or attempt public internet search — it is not enabled for this org.";
  // Each blank branding value has its own fallback: the name becomes “Quenza”, the organization
  // becomes “this organization”, and the introduction becomes the teammate sentence. A tab counts
  // as blank too. The true selects the “AI team member” opening in place of “knowledge assistant”.
  EXPECT_EQ(voice_instructions(std::nullopt, true, " ", "", "\t", false), want);
}

TEST(RealtimeMessages, InstructionsWithBrandingProjectAndWebSearch) {
  std::string want =
      "You are Acme Brain, the knowledge assistant for Acme. Be concise and accurate. Only if asked "
      "who you are, say: Hi, I help Acme.. Never open normal replies with that intro." +
      fixed("Acme Brain") +
      " The active project id is `p1`. For any project/code/docs question, call the ask_knowledge "
      "tool with that project_id before answering from memory." +
      std::string(kNoInvent) +
      " Prefer company knowledge via ask_knowledge first. If the KB is thin or the user needs public "
      "context, ask once: \"Want me to search the public internet for more detail?\" Only call "
      "search_web after they clearly agree or ask you to search online/internet. Never say you "
      "searched unless you actually called search_web and got results. When speaking web results, "
      "say they are from the public web — not company docs.";
  EXPECT_EQ(voice_instructions(std::string("p1"), false, " Acme Brain ", "Acme", "Hi, I help Acme.", true),
            want);
}

TEST(RealtimeMessages, ProjectPartFollowsTheGivenId) {
  // Only a missing or empty id means that no project is open. Three blanks are taken as an id and
  // appear unchanged between the backticks.
  std::string spaces = voice_instructions(std::string("   "), false, "", "", "", false);
  EXPECT_NE(spaces.find(" The active project id is `   `. For any"), std::string::npos);
  for (const auto& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    std::string text = voice_instructions(none, false, "", "", "", false);
    EXPECT_NE(text.find("open a project in Quenza first."), std::string::npos);
    EXPECT_EQ(text.find("active project id"), std::string::npos);
  }
}

TEST(RealtimeMessages, SeededTurnItems) {
  std::string long_text(700, 'a');
  struct Case {
    std::string role, text;
    std::optional<std::string> want;
  };
  // The role is compared exactly: “assistant” gives an output_text item, while “Assistant” with a
  // capital falls back to the user role with input_text. The text is trimmed, and a text of blanks
  // alone gives no item at all.
  for (const Case& c : {
           Case{"Assistant", " hi ",
                R"({"item":{"content":[{"text":"hi","type":"input_text"}],"role":"user","type":"message"},"type":"conversation.item.create"})"},
           Case{"assistant", "ok",
                R"({"item":{"content":[{"text":"ok","type":"output_text"}],"role":"assistant","type":"message"},"type":"conversation.item.create"})"},
           Case{"user", " \n ", std::nullopt},
       }) {
    SCOPED_TRACE(c.role + "/" + c.text);
    auto item = seeded_turn_item(c.role, c.text);
    // Must hold before the item is read, since both optionals are dereferenced on the strength of
    // this one check.
    ASSERT_EQ(item.has_value(), c.want.has_value());
    if (item) {
      EXPECT_EQ(dump_json(*item), *c.want);
    }
  }
  // 700 characters of two bytes each are cut to 600 characters.
  std::string wide;
  for (int i = 0; i < 700; ++i) wide += "é";
  // size() counts bytes, so 600 kept characters of two bytes give 1200, while the plain letters
  // below give 600. A limit counted in bytes would give 600 for both.
  auto item = seeded_turn_item("user", wide);
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["item"]["content"][0]["text"].get<std::string>().size(), 1200u);
  EXPECT_EQ((*seeded_turn_item("user", long_text))["item"]["content"][0]["text"].get<std::string>().size(), 600u);
}

TEST(RealtimeMessages, ResponseCreateForms) {
  EXPECT_EQ(dump_json(response_create()), R"({"type":"response.create"})");
  EXPECT_EQ(dump_json(response_cancel()), R"({"type":"response.cancel"})");
  EXPECT_EQ(dump_json(input_audio_append("QUJD")), R"({"audio":"QUJD","type":"input_audio_buffer.append"})");
  // Asking the user to clarify and answering from injected excerpts both forbid tools, so the
  // model has to speak and cannot start another lookup. The two forms checked next leave
  // tool_choice out and so do not override the session's “auto”.
  EXPECT_EQ(clarify_voice_response_create()["response"]["tool_choice"], "none");
  EXPECT_EQ(post_kb_inject_response_create()["response"]["tool_choice"], "none");
  EXPECT_FALSE(post_tool_response_create()["response"].contains("tool_choice"));
  EXPECT_FALSE(continue_truncated_response_create()["response"].contains("tool_choice"));
  EXPECT_EQ(dump_json(continue_truncated_response_create()),
            R"({"response":{"instructions":"Your previous spoken answer was cut off. Continue from where you stopped )"
            R"(in English only. Finish the user's earlier question in a few short sentences. Do not restart from scratch )"
            R"(or apologize."},"type":"response.create"})");
  // Two keys mean that “type” and “response” are the whole message, with nothing added beside
  // them.
  for (const SortedJson& m : {post_tool_response_create(), post_kb_inject_response_create(),
                              clarify_voice_response_create(), continue_truncated_response_create()})
    EXPECT_EQ(m.size(), 2u);
}

TEST(RealtimeMessages, InjectedItems) {
  // The call_id ties the output to the model's function call, so it has to come back unchanged.
  EXPECT_EQ(dump_json(function_call_output_item("call_1", "out")),
            R"({"item":{"call_id":"call_1","output":"out","type":"function_call_output"},"type":"conversation.item.create"})");
  // The excerpts follow the fixed introduction after one empty line. That introduction names the
  // company as the source, and the one for web results names the public web, so that the model
  // does not mix them up aloud.
  std::string kb = knowledge_excerpts_item("EX")["item"]["content"][0]["text"];
  EXPECT_EQ(kb,
            "Here are COMPANY KNOWLEDGE excerpts for the user's last question (from the project/company "
            "knowledge base — not the public web). Answer aloud from these only.\n\nEX");
  std::string web = web_results_item("R")["item"]["content"][0]["text"];
  EXPECT_EQ(web,
            "Here are PUBLIC web search results (external — not company docs). Answer from these; say they "
            "are from the public web. Do not claim the search failed if results are present.\n\nR");
}

}  // namespace
}  // namespace quenza::voice

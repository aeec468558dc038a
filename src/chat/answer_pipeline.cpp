/*
 * Writes the blocks of prompt text that tell the model how to answer a turn, chosen by the user's
 * prompt and the segment. The session policy sorts the prompt into capability, casual chat or a
 * task and lists the matching rules. The other two blocks cover a search without matches and a
 * chatty or unclear message that has to be read against the recent turns. The functions share no
 * state and do not call each other. Each block begins with two line breaks, so it can directly
 * follow other prompt text.
 */
#include "chat/answer_pipeline.hpp"

#include "chat/task_prompt.hpp"
#include "util/phrase_match.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

constexpr std::string_view kPolicyHeading =
    R"txt(# Session policy (Intent → Policy → Knowledge → Answer))txt";
constexpr std::string_view kPreferKnowledgeLine =
    R"txt(- Prefer retrieved knowledge over invention. If they asked about their notes/files and knowledge is empty, say so — do not invent companies, docs, or citations.)txt";
constexpr std::string_view kItLine =
    R"txt(- IT: engineering context is fine when the question or knowledge is technical.)txt";
constexpr std::string_view kBusinessLine =
    R"txt(- Business: any industry; do not assume a software company.)txt";
constexpr std::string_view kSchoolLine =
    R"txt(- School: classroom-friendly; ground in materials they added.)txt";
constexpr std::string_view kPersonalLines[] = {
    R"txt(- Personal: warm, plain-language, close to the user — like a helpful friend who remembers their notes.)txt",
    R"txt(- Any industry; do not assume software/IT. Adult wording; never address as a child.)txt",
    R"txt(- Avoid product jargon (RAG, vault, indexing, markdown conversion) unless they ask how the app works.)txt",
    R"txt(- Help with notes and files they add; invite uploads when My Knowledge is empty.)txt",
    R"txt(- Personal Journal: they may log daily practice (screenshots + notes) for any hobby — trading, fitness, study, work. When they review, coach from THEIR journal entries and outcomes. Never invent results. Never present journal coaching as guaranteed financial advice.)txt",
    R"txt(- Live market quotes (when present): situational context only. Never issue buy/sell instructions. Compare live price to their journal patterns and sample sizes.)txt",
    R"txt(- Playbook assist: when evaluating a setup against their history, state confidence from sample size (insufficient/low/moderate/strong), cite W/L, and refuse order-like language.)txt",
};
constexpr std::string_view kChattingLine =
    R"txt(- If the user is clearly chatting (greeting / how-are-you) in any language, answer socially first — do not force a knowledge-base miss message.)txt";
constexpr std::string_view kConversationalLines[] = {
    R"txt(- Knowledge stage skipped for this turn (casual / social chat / capability).)txt",
    R"txt(- Multilingual chat (general chat-assistant style): the user may write in ANY language, script, or romanization (Sinhala, Arabic, Hindi, Spanish, mixed, slang, typos). Reply in the same language/style. This is conversation — NOT a knowledge search. Do NOT say My Knowledge / notes are empty. Do NOT invent a document topic.)txt",
    R"txt(- Casual reply rules: respond in 1–3 short friendly sentences. If unclear, ask ONE clarifying question.)txt",
};

constexpr std::string_view kEmptySchool =
    R"txt(No class materials matched this question. Say so clearly. Do not invent curriculum content.)txt";
constexpr std::string_view kEmptyPersonal =
    R"txt(My Knowledge doesn't have matching notes for this question. Say that warmly and clearly. Do not invent sources or facts. Invite them to add a note, photo, or PDF.)txt";
constexpr std::string_view kEmptyOther =
    R"txt(No knowledge-base excerpts matched. Say so clearly. Do not invent companies, docs, or citations.)txt";
constexpr std::string_view kEmptyWebOn =
    R"txt(If the question needs live/public info (prices, news, current events), ask once: "Want me to search the public internet for that?" — do NOT claim you lack internet access. You can search after they agree (or if they already asked you to search online). Otherwise suggest uploading a note/PDF into knowledge.)txt";
constexpr std::string_view kEmptyWebOff =
    R"txt(Suggest uploading or syncing documents. Do not claim you searched the web. If they asked for live internet data, say public web search is not enabled)txt"
    R"txt( (or needs a Tavily key in Settings → Providers) — do NOT invent prices or news.)txt";

// The repair block around {tone} and {recent}.
constexpr std::string_view kRepairHead = R"txt(

# Conversational repair (required — reply like a general chat assistant)
The user may write in ANY language, script, or romanization (examples: English, Sinhala "kohomada/komda", Arabic, Hindi, Spanish, French, mixed slang, typos).
)txt";
// Starts with a line break because the tone sentence before it has none, and ends with the heading
// under which the turns are listed.
constexpr std::string_view kRepairRules = R"txt(
Rules:
1. Reply in the user's language/style (romanized or native script is fine).
2. Interpret using RECENT CONVERSATION — do not invent a new document topic.
3. Silently fix obvious typos; do not lecture about spelling.
4. For greetings / how-are-you / ok/yes/no in any language: chat naturally. Do NOT say My Knowledge is empty or that you lack notes.
5. Only discuss their files/notes when they clearly ask about them.
6. If still unclear, ask ONE short clarifying question.

## Recent conversation
)txt";
constexpr std::string_view kWarmTone = "Warm and plain. No product jargon.";
constexpr std::string_view kPlainTone = "Clear and concise.";
// Together with the next limit this bounds the quoted history to 6 × 280 = 1680 characters of turn
// text, however long the conversation is.
constexpr std::size_t kRepairTurns = 6;
constexpr std::size_t kRepairTurnChars = 280;

// The segment tests below compare with lower-case words, so " School " has to become "school"
// first.
std::string lowered_segment(std::string_view segment) {
  return text::to_lower(text::trim(segment));
}

// Expects a segment already passed through lowered_segment; both names lead to the same wording.
bool is_school(std::string_view s) { return s == "school" || s == "education"; }

}  // namespace

AnswerPolicy resolve_answer_policy(std::string_view prompt, std::string_view segment,
                                   bool planning, bool names_project_knowledge) {
  AnswerPolicy out;
  out.segment = lowered_segment(segment);
  // Any one of the three tests is enough to make the turn social.
  bool social = is_casual_chat_prompt(prompt) || is_fuzzy_conversational_ack(prompt) ||
                is_likely_social_chat(prompt, names_project_knowledge);
  phrase::PromptForms forms(prompt);
  bool capability = is_assistant_capability_prompt(forms.stripped);
  TaskKind kind = classify_task(prompt, planning);
  // Capability outranks social chat, and both outrank the task kind. A prompt that passes the
  // capability test and a chat test is labelled "capability".
  out.intent = capability ? kIntentCapability : social ? kIntentCasual
                                                       : static_cast<std::uint8_t>(kind);
  // Relies on the numbering: the task kinds must stay below kIntentCasual and kIntentCapability
  // must not, or tasks would get the chat rules or the reverse.
  out.conversational = out.intent >= kIntentCasual;

  std::string_view label = out.intent == kIntentCapability ? "capability"
                           : out.intent == kIntentCasual   ? "casual"
                                                           : intent_label(kind);
  std::string& t = out.text;
  auto line = [&t](std::string_view l) {
    t += l;
    t += '\n';
  };
  t = "\n\n";
  line(kPolicyHeading);
  line("- Segment: " + out.segment);
  line("- Intent: \"" + std::string(label) + "\"");
  if (!out.conversational) line(kPreferKnowledgeLine);
  const std::string& s = out.segment;
  // A segment that is none of these adds no line of its own; the policy then holds only the
  // general rules.
  if (s == "it") line(kItLine);
  else if (s == "smb" || s == "business") line(kBusinessLine);
  else if (is_school(s)) line(kSchoolLine);
  else if (s == "personal")
    for (std::string_view l : kPersonalLines) line(l);
  if (out.conversational) {
    for (std::string_view l : kConversationalLines) line(l);
  } else {
    // The chat tests can miss a greeting, so a turn handled as a task still carries the
    // instruction to answer chat socially.
    line(kChattingLine);
  }
  // A conversational turn never asks for knowledge, even if its wording also looks like a
  // knowledge question.
  out.knowledge = !out.conversational && looks_like_knowledge_question(prompt);
  return out;
}

// Joins one sentence chosen by segment with one chosen by web access. "Education" with the web off
// gives the class-materials sentence, then the advice to upload or sync documents. The text ends
// without a line break.
std::string empty_knowledge_policy(std::string_view segment, bool web_enabled) {
  std::string s = lowered_segment(segment);
  std::string_view first = is_school(s) ? kEmptySchool : s == "personal" ? kEmptyPersonal : kEmptyOther;
  std::string out = "\n\n# Empty knowledge\n";
  out += first;
  out += '\n';
  out += web_enabled ? kEmptyWebOn : kEmptyWebOff;
  return out;
}

// Returns nothing when the turn needs no repair: for a knowledge question that is not social, and
// for a longer prompt that passes none of the chat tests.
std::optional<std::string> conversational_repair_policy(std::string_view prompt,
                                                        std::span<const ChatTurn> turns,
                                                        std::string_view segment,
                                                        bool names_project_knowledge) {
  bool social = is_likely_social_chat(prompt, names_project_knowledge);
  if (looks_like_knowledge_question(prompt) && !social) return std::nullopt;
  // Six words or fewer qualify on length alone, once the knowledge test above is passed. From
  // seven words on, one of the three tests has to match.
  if (!is_casual_chat_prompt(prompt) && !is_ambiguous_short_followup(prompt) && !social &&
      text::split_whitespace(text::trim(prompt)).size() >= 7)
    return std::nullopt;
  std::string out(kRepairHead);
  out += text::iequals(text::trim(segment), "personal") ? kWarmTone : kPlainTone;
  out += kRepairRules;
  if (turns.empty()) out += "_(no prior turns)_";
  // With nine turns this is 3, so the turns at 3 to 8 are quoted, oldest first. The comparison
  // keeps the unsigned subtraction from wrapping when there are fewer than six.
  std::size_t first = turns.size() > kRepairTurns ? turns.size() - kRepairTurns : 0;
  for (const ChatTurn& turn : turns.subspan(first)) {
    out += "- ";
    // Any role other than "user" is shown as the assistant.
    out += turn.first == "user" ? "User" : "Assistant";
    out += ": ";
    out += text::take_chars(turn.second, kRepairTurnChars);
    out += '\n';
  }
  out += '\n';
  return out;
}

}  // namespace quenza

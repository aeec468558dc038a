/*
 * Turns settings, retrieved excerpts and earlier turns into the JSON objects that drive an OpenAI
 * realtime voice session. The instruction text is put together first and then embedded, with the
 * tool definitions, in the session configuration. After that come conversation items, which only
 * add content, and response requests, which make the model speak. The server is told not to answer
 * by itself, so an added item stays unspoken until a response request follows it. No state is kept
 * here, so the order of sending is up to the caller.
 */
#include "voice/realtime/messages.hpp"

#include <string>

#include "util/text.hpp"

namespace quenza::voice {

namespace {

// Pieces of the session instructions. They are joined without separators, so each brings its own
// leading space or punctuation, and those that run into a name end in a space; the web question is
// the exception, as it is set between quotes.
constexpr std::string_view kRoleTeamA = ", an AI team member for ";
constexpr std::string_view kRoleTeamB = " — warm, direct, and factual. You collaborate like a colleague who knows the project docs. Never invent facts. Prefer “we / our codebase” language when talking about the active project. Identity only if asked who you are: ";
constexpr std::string_view kRoleTeamC = ". Never open with that intro or “I'm your AI teammate…” — answer first.";
constexpr std::string_view kRoleA = ", the knowledge assistant for ";
constexpr std::string_view kRoleB = ". Be concise and accurate. Only if asked who you are, say: ";
constexpr std::string_view kRoleC = ". Never open normal replies with that intro.";
constexpr std::string_view kProjectA = " The active project id is ";
// The tool name written here must stay the one that ask_knowledge_tool declares, or the model
// would be told to call a tool it does not have.
constexpr std::string_view kProjectB = ". For any project/code/docs question, call the ask_knowledge tool with that project_id before answering from memory.";
constexpr std::string_view kNoProjectA = " If the user asks about a project but no project is selected, say they should open a project in ";
constexpr std::string_view kNoProjectB = " first.";
constexpr std::string_view kWebOnA = " Prefer company knowledge via ask_knowledge first. If the KB is thin or the user needs public context, ask once: ";
constexpr std::string_view kWebQuestion = "Want me to search the public internet for more detail?";
constexpr std::string_view kWebOnB = " Only call search_web after they clearly agree or ask you to search online/internet. Never say you searched unless you actually called search_web and got results. When speaking web results, say they are from the public web — not company docs.";
constexpr std::string_view kWebOff = " Do not offer or attempt public internet search — it is not enabled for this org.";
constexpr std::string_view kFixedA = " Always speak and reply in English unless the user clearly asks for another language.Never switch to French, Chinese, or other languages on your own.Speak like a helpful colleague on a call: short spoken sentences, no markdown, no code fences, no bullet lists unless the user asks.Knowledge excerpts are often injected automatically before you speak — answer from those first.If excerpts were not injected and the question is about project/docs, call ask_knowledge immediately.After knowledge returns, speak the answer yourself from the excerpts in 2–5 short English sentences.Cover who calls whom and which APIs when they asked about integration — do not stop mid-sentence.If SOURCES are listed, mention at most one by name.If the user asks whether you can analyze a Git repo, Confluence page, or paste a URL: say yes for Git and Confluence — they should paste the HTTPS URL into the chat box (typed send), and ";
constexpr std::string_view kFixedB = " will analyze it and add it to the company knowledge base. You cannot ingest URLs over voice Talk alone. Jira URLs are not supported yet — ask them to paste Confluence docs or a Git repo instead.If a knowledge feed is running and the user says they are waiting, briefly reassure them that analysis is still in progress — do not change topic.If the user says they are waiting / okay while you are looking things up, do not change topic — continue the previous answer after the tool.Never reply in German, Danish, French, Chinese, or any non-English language unless the user clearly asked for that language.If the user's words are unclear, garbled, or seem like noise, briefly ask them to repeat — do not invent a topic.Do not greet again if you already greeted in this call.";
constexpr std::string_view kFixedC = " Never invent company acronyms or APIs — use injected knowledge or ask_knowledge.";
constexpr std::string_view kAskDescription = "Fast RAG lookup only (no extra LLM). Returns knowledge excerpts for you to speak from.";
constexpr std::string_view kSearchDescription = "Search the public internet. Only call after the user clearly agreed to web/online search. Results are external — not company docs.";
// A lead goes in front of retrieved text inside the same message, because that message is sent in
// the user's role and would otherwise read as something the user said.
constexpr std::string_view kKnowledgeLead =
    "Here are COMPANY KNOWLEDGE excerpts for the user's last question (from the project/company "
    "knowledge base — not the public web). Answer aloud from these only.";
constexpr std::string_view kWebLead =
    "Here are PUBLIC web search results (external — not company docs). Answer from these; say they "
    "are from the public web. Do not claim the search failed if results are present.";
constexpr std::string_view kPostTool =
    "The knowledge tool returned excerpts. Answer the user now in English only, 2–5 short spoken "
    "sentences grounded only in those excerpts. Mention at most one source. No preamble, no apology, "
    "no new topic.";
// Covers empty excerpts as well: knowledge_excerpts_item adds its lead even to an empty body, and
// this reply has no tools for a second lookup.
constexpr std::string_view kPostKbInject =
    "Company knowledge excerpts were just provided for the user's last question. Answer in English "
    "only, 2–5 short spoken sentences grounded only in those excerpts. If the excerpts are empty or "
    "irrelevant, say you do not have that in the knowledge base — do not invent. Mention at most one "
    "source. No preamble, no apology, no new topic.";
constexpr std::string_view kClarify =
    "The user's last words were vague, cut off, or unclear. In one short English sentence, ask them "
    "to repeat a specific question (for example about a service name or acronym like QZX). Do not "
    "invent project facts. Do not summarize a random knowledge doc.";
constexpr std::string_view kContinue =
    "Your previous spoken answer was cut off. Continue from where you stopped in English only. "
    "Finish the user's earlier question in a few short sentences. Do not restart from scratch or "
    "apologize.";

constexpr std::size_t kSeedChars = 600;

// A value of blanks only counts as missing: "  Acme " gives "Acme", while "   " gives the
// fallback, which is returned untrimmed.
std::string or_default(std::string_view value, std::string_view fallback) {
  std::string_view trimmed = text::trim(value);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

// Instructions in a response request replace the session's for that one reply, which is why the
// texts passed in state language and length themselves.
SortedJson built_response(std::string_view instructions, bool no_tools) {
  SortedJson response = {{"instructions", instructions}};
  // With "none" the model has to speak instead of calling a tool; without the key the session's
  // "auto" stays in force.
  if (no_tools) response["tool_choice"] = "none";
  return {{"type", "response.create"}, {"response", std::move(response)}};
}

SortedJson user_text_item(std::string_view lead, std::string_view body) {
  std::string text(lead);
  text += "\n\n";
  text += body;
  // The extra pair of braces makes the single element an object; without it the list would hold
  // two arrays of a key and a value.
  SortedJson content = SortedJson::array({{{"type", "input_text"}, {"text", std::move(text)}}});
  SortedJson item = {{"type", "message"}, {"role", "user"}, {"content", std::move(content)}};
  return {{"type", "conversation.item.create"}, {"item", std::move(item)}};
}

// Shared by input and output, so both directions stay at 24000 samples per second. Incoming audio
// is passed on without conversion, so whoever records it must deliver this rate.
SortedJson audio_format() { return {{"type", "audio/pcm"}, {"rate", 24000}}; }

}  // namespace

// Writes the parts in a fixed order: role, general rules, project, the rule against invention, web
// search. The names are trimmed and defaulted first because product and company each go into more
// than one place. An absent or empty project id selects the text that asks for a project to be
// opened.
std::string voice_instructions(const std::optional<std::string>& project_id, bool team_member_mode,
                               std::string_view product_in, std::string_view company_in,
                               std::string_view intro_in, bool web_search) {
  std::string product = or_default(product_in, "Quenza");
  std::string company = or_default(company_in, "this organization");
  std::string intro = std::string(text::trim(intro_in));
  if (intro.empty()) intro = "I'm your AI teammate for " + company + ".";

  std::string out = "You are ";
  out += product;
  if (team_member_mode) {
    out += kRoleTeamA;
    out += company;
    out += kRoleTeamB;
    out += intro;
    out += kRoleTeamC;
  } else {
    out += kRoleA;
    out += company;
    out += kRoleB;
    out += intro;
    out += kRoleC;
  }
  out += kFixedA;
  out += product;
  out += kFixedB;
  // The id is spelled out in the text since the model has to copy it into the tool's required
  // project_id argument.
  if (project_id && !project_id->empty()) {
    out += kProjectA;
    out += '`';
    out += *project_id;
    out += '`';
    out += kProjectB;
  } else {
    out += kNoProjectA;
    out += product;
    out += kNoProjectB;
  }
  out += kFixedC;
  // Should be the same flag that session_update gets, since this text speaks of search_web as
  // callable.
  if (web_search) {
    out += kWebOnA;
    out += '"';
    out += kWebQuestion;
    out += '"';
    out += kWebOnB;
  } else {
    out += kWebOff;
  }
  return out;
}

SortedJson ask_knowledge_tool() {
  SortedJson string_type = {{"type", "string"}};
  SortedJson parameters = {
      {"type", "object"},
      {"properties", {{"project_id", string_type}, {"question", string_type}}},
      {"required", SortedJson::array({"project_id", "question"})}};
  return {{"type", "function"},
          {"name", "ask_knowledge"},
          {"description", kAskDescription},
          {"parameters", std::move(parameters)}};
}

SortedJson search_web_tool() {
  SortedJson query = {{"type", "string"}, {"description", "Focused public-web search query"}};
  SortedJson parameters = {{"type", "object"},
                           {"properties", {{"query", std::move(query)}}},
                           {"required", SortedJson::array({"query"})}};
  return {{"type", "function"},
          {"name", "search_web"},
          {"description", kSearchDescription},
          {"parameters", std::move(parameters)}};
}

SortedJson session_update(std::string_view model, std::string_view voice,
                          std::string_view instructions, bool web_search) {
  // ask_knowledge is declared even when no project is open; search_web is present only when the
  // flag is set, so without it the model has no such tool to call.
  SortedJson tools = SortedJson::array({ask_knowledge_tool()});
  if (web_search) tools.push_back(search_web_tool());
  // The server takes 400 ms of silence as the end of a turn but, with create_response off, does
  // not answer on its own. That leaves room to add excerpts before a response request is sent;
  // turning it on would let the model speak before they arrive. With interrupt_response on, the
  // user's speech still cuts off a running reply.
  SortedJson turn_detection = {{"type", "server_vad"},      {"threshold", 0.5},
                               {"prefix_padding_ms", 200},  {"silence_duration_ms", 400},
                               {"create_response", false},  {"interrupt_response", true}};
  SortedJson input = {{"format", audio_format()},
                      {"noise_reduction", {{"type", "near_field"}}},
                      {"transcription", {{"model", "gpt-4o-mini-transcribe"}, {"language", "en"}}},
                      {"turn_detection", std::move(turn_detection)}};
  SortedJson output = {{"format", audio_format()}, {"voice", voice}};
  SortedJson session = {{"type", "realtime"},
                        {"model", model},
                        {"instructions", instructions},
                        {"output_modalities", SortedJson::array({"audio"})},
                        {"tools", std::move(tools)},
                        {"tool_choice", "auto"},
                        {"audio", {{"input", std::move(input)}, {"output", std::move(output)}}}};
  return {{"type", "session.update"}, {"session", std::move(session)}};
}

// Does not check the audio; append_audio_command validates the base64 before handing it to the
// talk.
SortedJson input_audio_append(std::string_view audio_base64) {
  return {{"type", "input_audio_buffer.append"}, {"audio", audio_base64}};
}

SortedJson response_cancel() { return {{"type", "response.cancel"}}; }
SortedJson response_create() { return {{"type", "response.create"}}; }
// Tools stay on here, so the model may make another lookup before it answers.
SortedJson post_tool_response_create() { return built_response(kPostTool, false); }
// The excerpts are already in the conversation, so tools are off and the reply has to be spoken
// from them.
SortedJson post_kb_inject_response_create() { return built_response(kPostKbInject, true); }
SortedJson clarify_voice_response_create() { return built_response(kClarify, true); }
SortedJson continue_truncated_response_create() { return built_response(kContinue, false); }

// Blank text yields nothing, so the caller has to skip that turn. Other text is trimmed first and
// cut afterwards, so surrounding blanks do not use up the limit: 700 characters become the first
// 600.
std::optional<SortedJson> seeded_turn_item(std::string_view role, std::string_view text_in) {
  std::string_view trimmed = text::trim(text_in);
  if (trimmed.empty()) return std::nullopt;
  // Only the exact word "assistant" counts; "system" or "Assistant" becomes a user turn.
  bool assistant = role == "assistant";
  // The part type must fit the role: the service takes output_text in assistant messages and
  // input_text in user ones.
  SortedJson part = {{"type", assistant ? "output_text" : "input_text"},
                     {"text", text::take_chars(trimmed, kSeedChars)}};
  SortedJson item = {{"type", "message"},
                     {"role", assistant ? "assistant" : "user"},
                     {"content", SortedJson::array({std::move(part)})}};
  return SortedJson{{"type", "conversation.item.create"}, {"item", std::move(item)}};
}

SortedJson knowledge_excerpts_item(std::string_view excerpts) {
  return user_text_item(kKnowledgeLead, excerpts);
}

SortedJson web_results_item(std::string_view results) { return user_text_item(kWebLead, results); }

// The call_id must be the one from the model's function call, since it pairs result and call.
// Adding the result does not start a reply; a response request has to follow.
SortedJson function_call_output_item(std::string_view call_id, std::string_view output) {
  SortedJson item = {{"type", "function_call_output"}, {"call_id", call_id}, {"output", output}};
  return {{"type", "conversation.item.create"}, {"item", std::move(item)}};
}

}  // namespace quenza::voice

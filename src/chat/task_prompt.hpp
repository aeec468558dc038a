#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Fixed keyword tests over the user's prompt, and the system prompt they shape.
// All pure: no settings, files or database; none fails.
namespace quenza {

enum class TaskKind : std::uint8_t {
  CodeExplore,
  Plan,
  Debug,
  Compare,
  Architecture,
  ApiContract,
  Security,
  General,
};

// "code_explore", "planning", … "faq".
std::string_view intent_label(TaskKind kind);

// The kind of question; greetings and everything unmatched are General.
TaskKind classify_task(std::string_view prompt, bool planning);

bool looks_like_plan(std::string_view prompt);
// `lowered` must already be lower-cased; this test does not lower.
bool looks_like_build_work(std::string_view lowered);
bool looks_like_code_explore(std::string_view lowered, std::string_view prompt);

// A short factual question that needs only light retrieval.
bool is_light_rag_query(std::string_view prompt);
// The user wants exact text copied out of an indexed screenshot or file.
bool is_verbatim_extract_request(std::string_view prompt);
bool looks_like_content_question(std::string_view prompt);
// About the user's own documents or company knowledge.
bool looks_like_knowledge_question(std::string_view prompt);

// `text` is lower-cased by the caller (the stripped prompt or the normalised one).
bool is_short_greeting(std::string_view text);
bool fuzzy_short_greeting(std::string_view text);
// Character Levenshtein distance; 99 when the character counts differ by 4 or more.
std::size_t greeting_edit_distance(std::string_view a, std::string_view b);
// One to three acknowledgement words ("ok thx"), any case.
bool is_fuzzy_conversational_ack(std::string_view prompt);
// Lowered, trimmed, end punctuation and filler words ("so ", "well ", …) removed.
std::string normalize_casual_prompt(std::string_view prompt);
// Empty of words, keyboard junk, a greeting, or a question about the assistant.
bool is_casual_chat_prompt(std::string_view prompt);
bool is_assistant_capability_prompt(std::string_view prompt);
// Casual chat, or a short prompt that is no recognised knowledge question
// and (`names_project_knowledge` false) names nothing the project's
// knowledge holds.
bool is_likely_social_chat(std::string_view prompt, bool names_project_knowledge = false);
// Short (at most 8 words and 64 characters), neither casual chat nor an
// acknowledgement nor a recognised knowledge question: social chat unless
// it names something the project's knowledge holds ("How old is Bob?").
bool is_short_unrecognised_prompt(std::string_view prompt);
// The prompt's words that could name something of the project's knowledge:
// its retrieval tokens without stop words, words of two bytes and the words
// that frame small talk or a question ("today", "much", "many").
std::vector<std::string> topic_words(std::string_view prompt);
// A short reply that only makes sense against the previous answer ("why?").
bool is_ambiguous_short_followup(std::string_view prompt);

// The system prompt of one answer: header (persona or team-member header), base
// rules, the knowledge context when it is not blank, the prompt as passed, then the
// sections for the task kind, a copy-out request, a meeting and a capability question.
// Blank branding texts get their defaults; the segment is compared trimmed and lowered.
std::string build_task_prompt(TaskKind kind, std::string_view context, std::string_view prompt,
                              bool team, std::string_view product, std::string_view company,
                              std::string_view intro, std::string_view segment);

}  // namespace quenza

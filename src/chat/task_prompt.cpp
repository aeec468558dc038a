/*
 * Sorts a user prompt into a task kind and answers yes-or-no questions about it, all by comparing
 * the text with fixed phrase tables. classify_task tries the tables in order of priority and the
 * first hit decides, so the order of its tests matters as much as the phrases. The other functions
 * reuse the same tables to tell light lookups, copy requests and questions about content or stored
 * knowledge apart. No state is kept, and tables are matched against lowered text, so their entries
 * must be lower case.
 */
#include "chat/task_prompt.hpp"

#include "util/phrase_match.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

using phrase::contains_any;
using phrase::starts_with_any;

// Indexed by the numeric value of TaskKind, so the labels must stand in the order of the
// enumerators. A new kind needs its label at the matching position.
constexpr std::string_view kIntentLabels[] = {"code_explore", "planning",     "debug",
                                              "compare",      "architecture", "api_contract",
                                              "security",     "faq"};

// Plan phrases.
constexpr std::string_view kPlanPhrases[] = {
    "implementation plan", "implement plan", "create a plan", "make a plan", "write a plan",
    "how would we implement", "how should we implement", "how do we implement",
    "plan to implement", "plan for implementing", "design a plan", "step-by-step plan",
    "step by step plan", "break down the work", "break this down into steps"
};
// Adjacent string literals join silently when a comma between them is missing, which would turn
// two phrases into one. The fixed count makes such a slip a compile error, here and for the tables
// below. Adding or removing a phrase means updating the number.
static_assert(std::size(kPlanPhrases) == 15);

// Build work.
constexpr std::string_view kBuildWork[] = {
    "implement", "implementation", "add support", "add a ", "add the ", "build a ", "build the ",
    "create a ", "create the ", "introduce ", "migrate", "refactor", "how should we",
    "how would we", "how can we", "steps to", "we need to", "i need to", "help me add",
    "help me build", "help me implement"
};
static_assert(std::size(kBuildWork) == 21);

// Not build work even with the planning flag: explanations, overviews, greetings.
constexpr std::string_view kBuildWorkExclusions[] = {
    "explain", "tell me about", "tell me what", "what is ", "what's ", "whats ", "what are ",
    "what does ", "what do ", "how does ", "how do ", "how is ", "describe ", "overview",
    "summarize", "summary of", "can you help me understand", "do you know", "hey,", "hey ",
    "hello", "hi,", "hi ", "thanks", "thank you"
};
static_assert(std::size(kBuildWorkExclusions) == 25);

// Code exploration.
constexpr std::string_view kCodeExplorePhrases[] = {
    "call map", "call-map", "call graph", "call-graph", "who calls", "who call", "callers",
    "callee", "deep dive", "where is", "where does", "where's", "defined", "definition of",
    "implementation of", "show the code", "which file", "which class", "which method",
    "find in code", "in the codebase", "walk through", "trace through", "flowchart", "flow chart",
    "mermaid"
};
static_assert(std::size(kCodeExplorePhrases) == 26);

// Debug.
constexpr std::string_view kDebugPhrases[] = {
    "root cause", "stack trace", "nullpointer", "null pointer", "exception", "why is it failing",
    "why does it fail", "bug", "debug", "error handling", "fix this", "what's wrong",
    "what is wrong"
};
static_assert(std::size(kDebugPhrases) == 13);

// Compare.
constexpr std::string_view kComparePhrases[] = {
    "compare", "vs ", " versus ", "pros and cons", "trade-off", "tradeoff", "trade offs",
    "which approach", "difference between", "differ from"
};
static_assert(std::size(kComparePhrases) == 10);

// Architecture.
constexpr std::string_view kArchitecturePhrases[] = {
    "architecture", "system design", "multi-service", "across services", "end-to-end",
    "end to end", "cross-cutting", "data flow", "high level design", "hld"
};
static_assert(std::size(kArchitecturePhrases) == 10);

// API contract.
constexpr std::string_view kApiContractPhrases[] = {
    "api contract", "openapi", "swagger", "request body", "response body", "endpoint", "payload",
    "schema", "dto", "http status", "rest api"
};
static_assert(std::size(kApiContractPhrases) == 11);

// Security.
constexpr std::string_view kSecurityPhrases[] = {
    "security", "vulnerability", "owasp", "authn", "authz", "authentication", "authorization",
    "secret", "credential", "pii", "threat", "injection"
};
static_assert(std::size(kSecurityPhrases) == 12);

// Verbatim extract: a verb …
constexpr std::string_view kVerbatimVerbs[] = {
    "extract", "transcri", "copy", "paste", "verbatim", "exact json", "exact code",
    "give me the json", "give me that json", "full json", "raw json", "as json", "the json",
    "package.json"
};
static_assert(std::size(kVerbatimVerbs) == 14);

// … and an object.
constexpr std::string_view kVerbatimObjects[] = {
    "json", "yaml", "yml", "code", "snippet", "config", "package", "screenshot", "image", "file",
    "this", "that", "here"
};
static_assert(std::size(kVerbatimObjects) == 13);

// Openings of a question about some content.
constexpr std::string_view kContentQuestionStarts[] = {
    "what ", "what's ", "whats ", "who ", "where's ", "where ", "when ", "why ", "how do ",
    "how does ", "how can ", "how to ", "which ", "is there ", "are there ", "can you explain",
    "tell me about", "explain "
};
static_assert(std::size(kContentQuestionStarts) == 18);

// About the user's own documents or company knowledge.
constexpr std::string_view kKnowledgePhrases[] = {
    "summar", "document", "pdf", "receipt", "invoice", "according to", "in my note", "in my notes",
    "from my note", "from my file", "my knowledge", "knowledge base", "my files", "my docs",
    "the upload", "i uploaded", "extract", "transcri", "spreadsheet", "excel", "docx", "markdown",
    "screenshot", ".pdf", ".md", ".docx", ".xlsx", ".csv", "package.json", "documento", "archivo",
    "resumen", "fichier", "zusammenfass", "datei", "arquivo", "policy", "policies", "leave",
    "leaves", "pto", "remote work", "work from home", "expense", "our company", "company policy",
    "tell me about", "do you know", "do you knoe", "hr policy", "hr leave"
};
static_assert(std::size(kKnowledgePhrases) == 51);

// The first three entries are also in tables that is_light_rag_query tests earlier, so
// "architecture", "compare " and "root cause" are the ones that add to its result.
constexpr std::string_view kHeavyRetrievalPhrases[] = {
    "deep dive", "call map", "implementation plan", "architecture", "compare ", "root cause"};
// Consulted only for prompts that exceed the size limits in is_light_rag_query.
constexpr std::string_view kLongLightStarts[] = {"what is ", "what's ", "whats ", "who is ",
                                                 "define "};

// Plain range checks keep these helpers independent of the locale and well defined for negative
// char values, which the standard isalpha family is not. Bytes of non-ASCII letters fail all
// three, so such a letter ends an identifier run.
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_letter(char c) { return is_ascii_upper(c) || (c >= 'a' && c <= 'z'); }
bool is_ident(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// A dotted member reference such as "OrderService.create": an identifier run that
// begins with a capital (3+ bytes), a ".", and a member run of 2+ bytes.
bool has_dotted_member(std::string_view p) {
  // For "OrderService.create" the run covers bytes 0 to 11, the dot is byte 12 and the member has
  // 6 bytes, so the result is true. "U.S." fails because the run before the dot is a single byte.
  std::size_t n = p.size();
  std::size_t i = 0;
  while (i < n) {
    // A run may begin at a capital inside a word: in "myOrder.create" it starts at "O". The length
    // test skips positions with fewer than three bytes left, where no match could fit.
    if (!is_ascii_upper(p[i]) || i + 2 >= n) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && is_ident(p[end])) ++end;
    bool dot = end < n && p[end] == '.';
    // The member must start with a letter or underscore, so a number such as "Version1.2" does not
    // count as a reference.
    if (dot && end + 1 < n && (is_ascii_letter(p[end + 1]) || p[end + 1] == '_')) {
      std::size_t member = end + 1;
      std::size_t member_end = member;
      while (member_end < n && is_ident(p[member_end])) ++member_end;
      if (end - i >= 3 && member_end - member >= 2) return true;
      i = member_end;
    } else {
      // end is past i here, since p[i] is itself an identifier byte. Each round thus moves forward
      // and the loop must finish.
      i = dot ? end + 1 : end;
    }
  }
  return false;
}

// Needs a hit in both tables, because a verb or an object alone is too common. "copy this" passes
// with "copy" and "this"; "package.json" passes by itself, as it is a verb entry that contains the
// object "json".
bool is_verbatim_lowered(std::string_view lowered) {
  return contains_any(lowered, kVerbatimVerbs) && contains_any(lowered, kVerbatimObjects);
}

}  // namespace

// The cast does no range check, so the caller must pass one of the declared kinds.
std::string_view intent_label(TaskKind kind) {
  return kIntentLabels[static_cast<std::size_t>(kind)];
}

// Returns the first kind whose test succeeds. "Add support for exception logging" is a plan when
// planning is true, through "add support"; without the flag it goes on to the debug table and
// matches "exception".
TaskKind classify_task(std::string_view prompt, bool planning) {
  phrase::PromptForms f(prompt);
  if (is_short_greeting(f.stripped)) return TaskKind::General;
  if (contains_any(f.lowered, kPlanPhrases)) return TaskKind::Plan;
  // The planning flag widens the plan test to general build words, so the exclusions are needed to
  // keep explanations and greetings out. They do not affect the explicit plan phrases above, which
  // win with or without the flag.
  if (planning && looks_like_build_work(f.lowered) &&
      !contains_any(f.lowered, kBuildWorkExclusions) && f.trimmed != "hey" &&
      f.trimmed != "hi" && f.trimmed != "hello")
    return TaskKind::Plan;
  // Tested ahead of debug, so "where is the exception thrown" is a code question.
  if (looks_like_code_explore(f.lowered, prompt)) return TaskKind::CodeExplore;
  if (contains_any(f.lowered, kDebugPhrases)) return TaskKind::Debug;
  if (contains_any(f.lowered, kComparePhrases)) return TaskKind::Compare;
  if (contains_any(f.lowered, kArchitecturePhrases)) return TaskKind::Architecture;
  // Precedes security: "authentication endpoint" matches both tables and is classified as an API
  // contract.
  if (contains_any(f.lowered, kApiContractPhrases)) return TaskKind::ApiContract;
  if (contains_any(f.lowered, kSecurityPhrases)) return TaskKind::Security;
  return TaskKind::General;
}

bool looks_like_plan(std::string_view prompt) {
  return contains_any(text::to_lower(prompt), kPlanPhrases);
}

// Does not change case itself, so callers must pass lowered text.
bool looks_like_build_work(std::string_view lowered) { return contains_any(lowered, kBuildWork); }

bool looks_like_code_explore(std::string_view lowered, std::string_view prompt) {
  // Needs both forms of the prompt: the table expects lower case, while the dotted reference is
  // recognised by its capital. Passing the lowered text twice would disable the second test.
  return contains_any(lowered, kCodeExplorePhrases) || has_dotted_member(prompt);
}

// Exclusions come before the size limits, because short prompts can still need heavy retrieval.
// "copy this" has two words and would pass as light if the copy test did not come first.
bool is_light_rag_query(std::string_view prompt) {
  phrase::PromptForms f(prompt);
  if (is_verbatim_lowered(f.lowered)) return false;
  if (f.stripped.empty()) return true;
  if (is_casual_chat_prompt(prompt)) return true;
  if (looks_like_code_explore(f.lowered, prompt) || contains_any(f.lowered, kPlanPhrases) ||
      looks_like_build_work(f.lowered) || contains_any(f.lowered, kHeavyRetrievalPhrases))
    return false;
  std::size_t words = text::split_whitespace(f.stripped).size();
  std::size_t chars = text::char_count(f.stripped);
  // Up to 8 words are light at any length, and 9 to 14 words are light up to 120 characters. A
  // prompt of 10 words and 130 characters is light only if it opens like a definition question.
  if (words <= 8 || (words <= 14 && chars <= 120)) return true;
  return starts_with_any(f.stripped, kLongLightStarts);
}

bool is_verbatim_extract_request(std::string_view prompt) {
  return is_verbatim_lowered(text::to_lower(prompt));
}

bool looks_like_content_question(std::string_view prompt) {
  // Trimmed first because the openings are compared with the start of the text, where a leading
  // blank would prevent a match.
  std::string lowered = text::to_lower(text::trim(prompt));
  // Two words are too few to count: "why not" is rejected, while "why is it slow" passes through
  // "why ".
  if (text::split_whitespace(lowered).size() < 3) return false;
  return starts_with_any(lowered, kContentQuestionStarts);
}

bool looks_like_knowledge_question(std::string_view prompt) {
  std::string_view trimmed = text::trim(prompt);
  if (trimmed.empty()) return false;
  // A phrase may stand anywhere in the prompt and there is no minimum word count, so "pto policy"
  // is enough.
  return contains_any(text::to_lower(trimmed), kKnowledgePhrases);
}

}  // namespace quenza

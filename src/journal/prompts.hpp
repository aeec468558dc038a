#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/runtime.hpp"

namespace quenza {
class App;
}

namespace quenza::journal {

// Blocks of a chat turn's system prompt. Each is absent rather than empty,
// begins with two line feeds and never fails.

// Instructions, the outcome counts, the strongest tag patterns and the
// twelve latest entries.
Task<std::optional<std::string>> journal_prompt_digest(App& app, std::string project_id);
// The weekly scorecard as text; absent when both weeks and the streak are 0.
Task<std::optional<std::string>> scorecard_prompt_block(App& app, std::string project_id);
// Past entries resembling the question.
Task<std::optional<std::string>> similar_journal_prompt_block(App& app, std::string project_id,
                                                              std::string question);

// Whether a question asks to review the journal (plain substrings of the
// lower-cased text).
bool is_journal_review_prompt(std::string_view text);

}  // namespace quenza::journal

#pragma once
// One answer about a project computed in one call and returned as text: the
// same knowledge, prompt and models as a chat turn, but no events, no
// history and no web search.
#include <cstddef>
#include <string>
#include <vector>

#include "retrieval/ranking.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

// The answer text, untrimmed. Throws Error with the pool's or the provider
// context's text, "No AI models available. …", the text of a failing API
// model chosen by name, or "All AI models failed." followed by the last
// candidate's reason (" Last error ({label}): {reason}", see
// `all_failed_text`). Every answer is offered to the Q&A cache.
Task<std::string> complete_chat_response_inner(App& app, std::string project_id, std::string question);

// Short labels of the first `n` citations: the trimmed heading, else the
// file name of the path (when it has one and it is valid UTF-8), else the
// whole path.
std::vector<std::string> citation_labels(const std::vector<RagCitation>& citations, std::size_t n);

}  // namespace quenza

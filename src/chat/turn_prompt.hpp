#pragma once
// The one prompt text every model candidate of a chat turn receives: the
// task-shaped system prompt with the knowledge context and the question, the
// answer policy, then the blocks the question calls for, each appended as it
// is (every block brings its own leading blank line).
#include <string>
#include <string_view>
#include <vector>

#include "chat/answer_pipeline.hpp"
#include "chat/task_prompt.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

struct TurnPromptInputs {
  std::string project_id;
  std::string prompt;           // as the page sent it
  std::string search_question;  // what retrieval worked on
  std::string knowledge_context;
  bool has_citations = false;
  TaskKind task_kind = TaskKind::General;
  std::string segment;
  std::string policy_text;  // the answer policy's text
  bool policy_knowledge = false;
  std::vector<ChatTurn> history;
  bool voice = false;
  bool web_enabled = false;
  bool web_wanted = false;
  // The prompt names something the project's knowledge holds: however
  // short, it is no social chat.
  bool names_project_knowledge = false;
};

// Never fails: every block that cannot be made is left out.
Task<std::string> assemble_turn_prompt(App& app, TurnPromptInputs in);

// "\n\n# Internet access question\n…": the turn adds it to the knowledge
// context and the assembly to the prompt (366 bytes).
std::string_view internet_access_block();
// "# Session policy\n…": web search is off, and why that is no hard limit.
std::string_view web_search_off_block();
// The trading stance naming the product (blank: "Quenza").
std::string trading_stance_block(std::string_view product);

}  // namespace quenza

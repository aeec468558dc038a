#pragma once
// The practice journal's and the trading coach's blocks of an answer's
// system prompt. Each begins with two line feeds, and is absent when there is
// nothing to say or its own code fails: a block never costs the answer.
#include <memory>
#include <optional>
#include <string>

#include "util/runtime.hpp"

namespace quenza {

class App;
class TurnQuotes;

using PromptBlock = std::optional<std::string>;

// A prompt's blocks are appended in turn; one that is absent adds nothing.
inline void append_block(std::string& out, const PromptBlock& block) {
  if (block) out += *block;
}

namespace turn_blocks {

Task<PromptBlock> strategy(App& app, std::string project_id);
Task<PromptBlock> digest(App& app, std::string project_id);
Task<PromptBlock> scorecard(App& app, std::string project_id);
Task<PromptBlock> similar(App& app, std::string project_id, std::string question);
// The live block and the playbook of one answer share its quotes, so that
// each symbol is asked for once.
Task<PromptBlock> market(App& app, std::shared_ptr<TurnQuotes> quotes, std::string question);
Task<PromptBlock> playbook(App& app, std::shared_ptr<TurnQuotes> quotes, std::string project_id,
                           std::string question);

}  // namespace turn_blocks

}  // namespace quenza

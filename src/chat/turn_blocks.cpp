/*
 * Wraps the journal and trading prompt blocks so that a failure in one of them costs only that
 * block. Each public function creates the task for its block and passes it with a short name to
 * one shared helper, which awaits it, logs a failure and returns an empty block instead. The
 * functions keep no state; the quotes shared by two of them belong to the caller's turn.
 */
#include "chat/turn_blocks.hpp"

#include "journal/prompts.hpp"
#include "shell/app.hpp"
#include "trading/market_data.hpp"
#include "trading/playbook.hpp"
#include "trading/strategy.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "util/test_seams.hpp"

namespace quenza::turn_blocks {

namespace {

// The block, or none when its code fails: the answer goes on without it.
Task<PromptBlock> optional_block(App& app, std::string name, Task<PromptBlock> block) {
#ifdef QUENZA_TEST_HOOKS
  // With a fake installed, the real task is dropped without being awaited, and the fake's result
  // is returned directly, outside the best-effort guard.
  if (auto fake = app.hooks<ChatTestSeams>().prompt_block.get()) co_return co_await fake(std::move(name));
#else
  (void)app;
#endif
  std::shared_ptr<spdlog::logger> logger = log::get("quenza_lib::commands::chat");
  std::string what = "The " + name + " prompt block";
  // Two layers of optional meet here: the outer one is empty when the block failed, the inner one
  // when it had nothing to say. Both come out as an absent block, so callers cannot tell them
  // apart.
  std::optional<PromptBlock> made = co_await best_effort(std::move(logger), std::move(what), std::move(block));
  co_return made ? std::move(*made) : std::nullopt;
}

}  // namespace

Task<PromptBlock> strategy(App& app, std::string project_id) {
  Task<PromptBlock> block = trading::active_strategy_prompt_block(app, std::move(project_id));
  co_return co_await optional_block(app, "strategy", std::move(block));
}

Task<PromptBlock> digest(App& app, std::string project_id) {
  Task<PromptBlock> block = journal::journal_prompt_digest(app, std::move(project_id));
  co_return co_await optional_block(app, "digest", std::move(block));
}

Task<PromptBlock> scorecard(App& app, std::string project_id) {
  Task<PromptBlock> block = journal::scorecard_prompt_block(app, std::move(project_id));
  co_return co_await optional_block(app, "scorecard", std::move(block));
}

Task<PromptBlock> similar(App& app, std::string project_id, std::string question) {
  Task<PromptBlock> block = journal::similar_journal_prompt_block(app, std::move(project_id), std::move(question));
  co_return co_await optional_block(app, "similar", std::move(block));
}

Task<PromptBlock> market(App& app, std::shared_ptr<TurnQuotes> quotes, std::string question) {
  Task<PromptBlock> block = trading::live_market_prompt_block(app, std::move(question), std::move(quotes));
  co_return co_await optional_block(app, "market", std::move(block));
}

Task<PromptBlock> playbook(App& app, std::shared_ptr<TurnQuotes> quotes, std::string project_id,
                           std::string question) {
  Task<PromptBlock> block =
      trading::playbook_prompt_block(app, std::move(project_id), std::move(question), std::move(quotes));
  co_return co_await optional_block(app, "playbook", std::move(block));
}

}  // namespace quenza::turn_blocks

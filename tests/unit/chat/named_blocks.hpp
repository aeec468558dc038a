#pragma once
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "chat/services.hpp"
#include "shell/app.hpp"

namespace quenza::testing {

// Journal and trading hooks whose blocks name themselves ("\n\n[strategy]"),
// so a prompt shows which blocks it holds and in what order; `asked` records
// each block asked for. A question naming EURUSD is the only trading one and
// holds the only market symbol; `similar_mark` is appended to the similar
// entries' block. Both references must outlive the app's use of the hooks.
inline void install_named_blocks(App& app, std::vector<std::string>& asked, const std::string& similar_mark) {
  auto block = [&asked, &similar_mark](std::string name) {
    return [&asked, &similar_mark, name](App&, auto...) -> Task<PromptBlock> {
      asked.push_back(name);
      co_return "\n\n[" + name + (name == "similar" ? similar_mark : "") + "]";
    };
  };
  auto& journal = app.hooks<JournalServices>();
  journal.is_journal_review_prompt.install([](std::string_view) { return false; });
  journal.journal_prompt_digest.install(block("digest"));
  journal.scorecard_prompt_block.install(block("scorecard"));
  journal.similar_journal_prompt_block.install(block("similar"));
  auto& trading = app.hooks<TradingServices>();
  auto eurusd = [](std::string_view q) { return q.find("EURUSD") != std::string_view::npos; };
  trading.is_trading_coach_prompt.install(eurusd);
  trading.is_playbook_assist_prompt.install([](std::string_view) { return false; });
  trading.wants_live_market_context.install([](std::string_view) { return false; });
  trading.wants_fundamentals_or_news.install([](std::string_view) { return false; });
  trading.detect_market_symbols.install([eurusd](std::string_view q) {
    return eurusd(q) ? std::vector<std::string>{"EURUSD=X"} : std::vector<std::string>{};
  });
  trading.active_strategy_prompt_block.install(block("strategy"));
  trading.live_market_prompt_block.install(block("market"));
  trading.playbook_prompt_block.install(block("playbook"));
}

// The names found in `prompt`, in the order they stand there.
inline std::vector<std::string> names_in_order(const std::string& prompt, const std::vector<std::string>& names) {
  std::vector<std::pair<std::size_t, std::string>> found;
  for (const auto& n : names)
    if (auto at = prompt.find(n); at != std::string::npos) found.emplace_back(at, n);
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

}  // namespace quenza::testing

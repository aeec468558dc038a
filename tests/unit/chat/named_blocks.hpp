#pragma once
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "chat/turn_blocks.hpp"
#include "shell/app.hpp"
#include "util/test_seams.hpp"

namespace quenza::testing {

// Journal and trading blocks that name themselves ("\n\n[strategy]"), so a
// prompt shows which blocks it holds and in what order; `asked` records each
// block asked for. `similar_mark` is appended to the similar entries' block.
// Both references must outlive the app's use of the seam. Which blocks a
// question calls for is the trading coach's and the journal's own test: a
// question naming EURUSD is a trading one.
inline void install_named_blocks(App& app, std::vector<std::string>& asked, const std::string& similar_mark) {
  app.hooks<ChatTestSeams>().prompt_block.install([&asked, &similar_mark](std::string name) -> Task<PromptBlock> {
    asked.push_back(name);
    co_return "\n\n[" + name + (name == "similar" ? similar_mark : "") + "]";
  });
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

#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "journal/stats.hpp"
#include "trading/market_data.hpp"

namespace quenza {

// The module's commands, for the dispatcher.
CommandList playbook_commands();

}  // namespace quenza

namespace quenza::trading {

struct PlaybookAssistInput {
  std::string project_id;
  std::optional<std::string> query;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> domain;
  std::optional<bool> log;
  // The chat turn's quotes, shared with its live market block.
  std::shared_ptr<TurnQuotes> turn_quotes;
};

struct PlaybookAssist {
  std::string id;
  std::string project_id;
  std::string query;
  std::vector<std::string> tags;
  std::string confidence;
  std::string stance;
  std::string lean;
  std::optional<std::string> suggested_expiration;
  std::string summary;
  std::int64_t sample_total = 0;
  std::optional<double> top_hit_rate;
  std::vector<journal::PatternStat> matching_patterns;
  std::vector<journal::SimilarJournalMatch> similar;
  std::vector<MarketQuote> live_quotes;
  std::string disclaimer;
  std::string created_at;
};

// Sixteen keys in order, nulls written.
Json to_json(const PlaybookAssist& assist);

std::string lean_for(std::string_view confidence, std::string_view stance, std::string_view question);
std::optional<std::string> suggested_expiration_from_similar(
    const std::vector<journal::SimilarJournalMatch>& similar);

// Rates a setup question against the journal with no model call; stores the
// assist unless `log` is false ("projectId is required", the pool's text
// when storing).
Task<PlaybookAssist> evaluate_playbook_assist(App& app, PlaybookAssistInput input);

// The playbook evaluation of a chat message (never logged) as a prompt
// block, with the active strategy block inside; absent when the message is
// no setup question or the evaluation fails. With `turn`, the quotes the
// turn already fetched are not fetched again.
Task<std::optional<std::string>> playbook_prompt_block(App& app, std::string project_id, std::string message,
                                                       std::shared_ptr<TurnQuotes> turn = nullptr);

// Intent tests on a chat message (plain substrings of the lower-cased text).
bool is_trading_coach_prompt(std::string_view message);
bool is_playbook_assist_prompt(std::string_view message);

}  // namespace quenza::trading

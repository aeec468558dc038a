#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// Per-turn policy blocks appended after the system prompt: how to treat this
// question, what to say when nothing was retrieved, and how to recover a short
// reply from the recent conversation. Pure; none fails.
namespace quenza {

// Intent codes beyond the task kinds (0–7).
inline constexpr std::uint8_t kIntentCasual = 8;
inline constexpr std::uint8_t kIntentCapability = 9;

struct AnswerPolicy {
  std::string segment;  // trimmed and lowered
  std::string text;     // starts with two line feeds, ends with one
  bool conversational = false;
  bool knowledge = false;
  std::uint8_t intent = 0;
};

// `names_project_knowledge`: the prompt names something the project's
// knowledge holds, so a short one is no social chat.
AnswerPolicy resolve_answer_policy(std::string_view prompt, std::string_view segment,
                                   bool planning, bool names_project_knowledge = false);

// No final line feed.
std::string empty_knowledge_policy(std::string_view segment, bool web_enabled);

// (role, content), oldest first.
using ChatTurn = std::pair<std::string, std::string>;

// None for a plain knowledge question or a long non-social prompt.
std::optional<std::string> conversational_repair_policy(std::string_view prompt,
                                                        std::span<const ChatTurn> turns,
                                                        std::string_view segment,
                                                        bool names_project_knowledge = false);

}  // namespace quenza

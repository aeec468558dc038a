#include "chat/chat.hpp"

#include "chat/task_prompt.hpp"
#include "chat/turn.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

std::size_t non_blank_lines(std::string_view prompt) {
  std::size_t count = 0;
  for (std::size_t start = 0; start <= prompt.size();) {
    std::size_t end = prompt.find('\n', start);
    if (end == std::string_view::npos) end = prompt.size();
    // A carriage return before the line feed is white space, so trimming drops it.
    if (!text::is_blank(prompt.substr(start, end - start))) ++count;
    start = end + 1;
  }
  return count;
}

Task<Json> chat_with_claude_command(App& app, const Args& args) {
  ChatTurnRequest request;
  request.project_id = args.text("projectId");
  request.conversation_id = args.text("conversationId");
  request.prompt = args.text("prompt");
  request.planning_mode = args.opt_bool("planningMode");
  request.voice_mode = args.opt_bool("voiceMode");
  request.recent_turns = args.opt_turns("recentTurns");
  co_await run_chat_turn(app, std::move(request));
  co_return Json(nullptr);
}

}  // namespace

RouteKind classify_route(std::string_view prompt, bool planning) {
  if (classify_task(prompt, planning) != TaskKind::General) return RouteKind::Deep;
  if (non_blank_lines(prompt) > 2 || text::char_count(prompt) >= 280) return RouteKind::Deep;
  return RouteKind::Fast;
}

bool looks_like_plan_request(std::string_view prompt) {
  // The plan phrases again: the task kind files a prompt that opens with a greeting
  // as General before it looks at them.
  return classify_task(prompt, false) == TaskKind::Plan || looks_like_plan(prompt);
}

CommandList chat_commands() {
  return {
      {"chat_with_claude",
       {arg::text("projectId"), arg::text("conversationId"), arg::text("prompt"),
        arg::opt_bool("planningMode"), arg::opt_bool("voiceMode"), arg::opt_turns("recentTurns")},
       chat_with_claude_command},
  };
}

}  // namespace quenza

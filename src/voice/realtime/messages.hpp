#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace quenza::voice {

// Messages the back end writes to the realtime socket. Every one is a
// `SortedJson` object, so its keys come out ascending at every level; send
// them with `dump_json`.

// The session instructions. `project_id` absent or empty means no project.
std::string voice_instructions(const std::optional<std::string>& project_id, bool team_member_mode,
                               std::string_view product, std::string_view company,
                               std::string_view intro, bool web_search);

SortedJson ask_knowledge_tool();
SortedJson search_web_tool();

// The one configuration message of a talk: `ask_knowledge`, then
// `search_web` when web search is on.
SortedJson session_update(std::string_view model, std::string_view voice,
                          std::string_view instructions, bool web_search);

SortedJson input_audio_append(std::string_view audio_base64);
SortedJson response_cancel();
SortedJson response_create();
SortedJson post_tool_response_create();
SortedJson post_kb_inject_response_create();
SortedJson clarify_voice_response_create();
SortedJson continue_truncated_response_create();

// One earlier conversation turn; nothing when the text is blank.
std::optional<SortedJson> seeded_turn_item(std::string_view role, std::string_view text);
SortedJson knowledge_excerpts_item(std::string_view excerpts);
SortedJson web_results_item(std::string_view results);
SortedJson function_call_output_item(std::string_view call_id, std::string_view output);

}  // namespace quenza::voice

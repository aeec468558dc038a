#pragma once
#include <optional>
#include <string>
#include <string_view>

// The phrase rules that gate each finished transcript of a realtime talk.
// Pure and total; lengths are UTF-8 bytes and "letters" are ASCII letters
// unless a rule says otherwise.
namespace quenza::voice_rules {

bool is_voice_stopword(std::string_view word);
bool is_patience_phrase(std::string_view text);
bool is_vague_voice_ask(std::string_view text);
// "mute", "unmute" or nothing.
std::optional<std::string> parse_voice_control(std::string_view text);
bool is_lookup_filler_only(std::string_view text);
bool is_short_dialog_reply(std::string_view text);
bool looks_truncated_spoken(std::string_view text);
bool is_incomplete_voice_ask(std::string_view text);
bool is_junk_voice_transcript(std::string_view text);
bool is_non_english_voice_junk(std::string_view text);
bool looks_like_valid_short_ask(std::string_view word);
// A question phrase, as the chat's knowledge test has, or else a short
// utterance (six words at most) naming a technical token: spoken asks are
// often just the name of the thing.
bool looks_like_spoken_knowledge_question(std::string_view text);
bool looks_like_technical_token(std::string_view word);

// The normalised forms the rules compare.
std::string phrase_form(std::string_view text, bool keep_joiners = false);
std::string collapsed_form(std::string_view text);

}  // namespace quenza::voice_rules

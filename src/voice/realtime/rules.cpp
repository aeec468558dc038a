/*
 * Judges short pieces of spoken text by comparing a normalised copy with fixed English phrase
 * lists and by counting words and letters. Text is first brought into a comparable form:
 * phrase_form gives lower-case words without punctuation, collapsed_form only evens out the
 * spacing, and trimmed_words keeps each word's case and inner characters. The stop-word list feeds
 * the vague, incomplete, short-ask and knowledge-question rules, so a word added there shifts all
 * of them. The junk rule in turn builds on the incomplete and short-ask rules. No state is kept
 * between calls.
 */
#include "voice/realtime/rules.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "util/phrase_match.hpp"
#include "util/text.hpp"

namespace quenza::voice_rules {

namespace {

using Words = std::initializer_list<std::string_view>;

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Works on single bytes, so the bytes of a non-ASCII character fail it: trimmed_words strips them
// from a word's ends, and one inside a word fails the shape test of looks_like_valid_short_ask.
bool token_char(char c) { return ascii_letter(c) || ascii_digit(c) || c == '-' || c == '_'; }

// Compares the whole string, case included, so callers pass text that is already lower-cased.
bool one_of(std::string_view s, Words list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::size_t word_count(std::string_view s) { return text::split_whitespace(s).size(); }

// Words with their non-token characters stripped from both ends; empty ones dropped.
std::vector<std::string> trimmed_words(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view w : text::split_whitespace(text)) {
    // Only the ends are cut: "(foo_bar)?" becomes "foo_bar", while "what's" keeps its apostrophe.
    std::size_t b = 0, e = w.size();
    while (b < e && !token_char(w[b])) ++b;
    while (e > b && !token_char(w[e - 1])) --e;
    if (e > b) out.emplace_back(w.substr(b, e - b));
  }
  return out;
}

}  // namespace

std::string phrase_form(std::string_view text, bool keep_joiners) {
  std::string lower = text::to_lower(text);
  std::string spaced;
  spaced.reserve(lower.size());
  std::size_t pos = 0;
  while (pos < lower.size()) {
    // next_char moves pos past the character, so its first byte is remembered to copy a multi-byte
    // space whole.
    std::size_t start = pos;
    char32_t c = text::next_char(lower, pos);
    // The range test must come before the casts: cut down to one byte, U+0141 would become 0x41
    // and pass for the letter "A".
    if (c < 0x80 && (ascii_letter(static_cast<char>(c)) || ascii_digit(static_cast<char>(c)) ||
                     (keep_joiners && (c == '-' || c == '_'))))
      spaced += static_cast<char>(c);
    else if (text::is_space(c))
      spaced.append(lower, start, pos - start);
    else
      spaced += ' ';
  }
  // Replaced characters leave runs of spaces, as in "wait, stop", which gets two; joining the
  // words again gives the "wait stop" that parse_voice_control lists. Text made only of
  // punctuation ends up empty.
  return collapsed_form(spaced);
}

std::string collapsed_form(std::string_view text) {
  std::string out;
  for (std::string_view w : text::split_whitespace(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Expects a bare lower-case word: neither "The" nor "what's" counts as a stop word.
bool is_voice_stopword(std::string_view word) {
  return one_of(word, {"a",     "i",     "an",    "or",    "if",     "of",    "to",    "in",    "on",   "at",
                       "by",    "as",    "is",    "be",    "am",     "do",    "so",    "it",    "me",   "my",
                       "we",    "the",   "and",   "but",   "for",    "are",   "was",   "did",   "can",  "its",
                       "you",   "our",   "why",   "how",   "who",    "with",  "from",  "were",  "been", "does",
                       "will",  "just",  "then",  "that",  "this",   "your",  "what",  "when",  "could", "would",
                       "these", "those", "about", "where", "which",  "should", "please"});
}

bool is_patience_phrase(std::string_view text) {
  std::string form = phrase_form(text);
  // The listed phrases have three words at most, so the limit of eight matters only to the
  // prefixes below, which accept whatever follows them.
  if (form.empty() || word_count(form) > 8) return false;
  if (one_of(form, {"k", "ok", "yep", "huh", "hmm", "okay", "sure", "yeah", "go on", "alright", "waiting",
                    "no rush", "whenever", "all right", "when ready", "keep going", "take your time",
                    "continue please"}))
    return true;
  for (std::string_view prefix : {"i am waiting", "i m waiting", "im waiting", "still waiting"})
    if (std::string_view(form).starts_with(prefix)) return true;
  return false;
}

bool is_vague_voice_ask(std::string_view text) {
  // Joiners are kept so that a name like "order-things" stays one content word; split up, it would
  // be two generic words and count as vague.
  std::string form = phrase_form(text, true);
  for (std::string_view p :
       {"what do you have", "what have you got", "what have you", "what you have", "what we have",
        "heres what we have", "here is what we have", "here s what we have", "look at", "look",
        "tell me something", "say something", "anything", "anything else", "you have any", "have you any",
        "do you have any", "what else", "whats up", "what s up"}) {
    if (form == p) return true;
    // The space test keeps a prefix from matching inside a longer word: "look here" matches
    // "look", "looking" does not. The size test before it keeps the index in range.
    if (form.size() > p.size() && std::string_view(form).starts_with(p) && form[p.size()] == ' ') return true;
  }
  std::vector<std::string_view> content;
  for (std::string_view w : text::split_whitespace(form))
    if (!is_voice_stopword(w)) content.push_back(w);
  // Reached with empty text as well, which therefore counts as vague.
  if (content.empty()) return true;
  // One or two content words are vague only if each is generic: "what about the order" leaves
  // "order" and is vague, "orders from berlin" leaves "berlin" too and is not.
  if (content.size() > 2) return false;
  return std::all_of(content.begin(), content.end(), [](std::string_view w) {
    return one_of(w, {"one", "food", "this", "that", "order", "thing", "stuff", "orders", "things"});
  });
}

// The whole utterance has to be a listed phrase, so "please stop" mutes but "stop the server" is
// left as ordinary speech.
std::optional<std::string> parse_voice_control(std::string_view text) {
  std::string form = phrase_form(text);
  if (form.empty() || word_count(form) > 6) return std::nullopt;
  if (one_of(form, {"stop", "mute", "quiet", "pause", "enough", "silence", "shut up", "hold on", "be quiet",
                    "wait stop", "please stop", "please mute", "stop talking", "stop speaking", "mute yourself",
                    "pause talking"}))
    return "mute";
  if (one_of(form, {"unmute", "resume", "continue", "go ahead", "talk again", "speak again", "talk please",
                    "keep talking", "you can talk", "speak please", "start talking", "you can speak",
                    "start speaking", "resume talking", "unmute yourself", "continue talking"}))
    return "unmute";
  return std::nullopt;
}

bool is_lookup_filler_only(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  // The phrases below may stand anywhere in the text, so the limit of 16 words keeps a longer
  // answer that merely contains one from counting as filler.
  if (trimmed.empty() || word_count(trimmed) > 16) return false;
  std::string lower = text::to_lower(trimmed);
  return phrase::contains_any(lower, {"one sec", "one second", "let me check", "i'll check", "ill check", "pull that",
                              "looking that up", "look that up", "hang on"});
}

bool is_short_dialog_reply(std::string_view text) {
  std::string lower = text::to_lower(text);
  // A view into lower, which has to outlive it.
  std::string_view s = text::trim(lower);
  while (!s.empty() && (s.back() == '!' || s.back() == ',' || s.back() == '.' || s.back() == '?'))
    s.remove_suffix(1);
  if (s.empty()) return false;
  return one_of(s, {"no", "ok", "yes", "yep", "yup", "nah", "yeah", "nope", "sure", "okay", "more", "go on",
                    "thanks", "continue", "thank you", "more detail", "tell me more", "more details"});
}

bool looks_truncated_spoken(std::string_view text) {
  std::string_view s = text::trim(text);
  if (s.empty()) return true;
  std::size_t words = word_count(s);
  // Only 10 to 35 words are judged, both ends included, so a brief reply without a closing mark is
  // not taken for a cut-off one.
  if (words < 10 || words > 35) return false;
  // The ellipsis is three bytes in UTF-8 and needs a string comparison, not a character one.
  if (s.ends_with('.') || s.ends_with('?') || s.ends_with('!') || s.ends_with('"') || s.ends_with("…"))
    return false;
  return true;
}

bool is_incomplete_voice_ask(std::string_view text) {
  std::vector<std::string> words = trimmed_words(text);
  if (words.empty()) return true;
  // trimmed_words keeps the case, but the stop-word list is lower-case.
  for (auto& w : words) w = text::to_lower(w);
  if (std::all_of(words.begin(), words.end(), [](const std::string& w) { return is_voice_stopword(w); }))
    return true;
  // A last word that calls for another marks a broken-off ask: "show me the" is incomplete, "open
  // the log" is not.
  return one_of(words.back(), {"a", "an", "of", "to", "in", "on", "or", "the", "for", "and", "with"});
}

bool is_junk_voice_transcript(std::string_view text) {
  std::string collapsed = collapsed_form(text);
  std::string_view form = text::trim(collapsed);
  if (form.empty()) return true;
  // Digits, symbols or a non-Latin script alone count as junk.
  if (std::none_of(form.begin(), form.end(), ascii_letter)) return true;
  if (form.size() == 1) return true;
  std::string lower = text::to_lower(form);
  // Only case and spacing are evened out here, so the forms with a full stop or brackets are
  // listed separately.
  if (one_of(lower, {"a", "um", "uh", "ah", "mm", "an", "or", "so", "to", "of", "is", "it", "hmm", "the", "and",
                     "thanks", "thanks.", "[music]", "(music)", "thank you", "thank you.", "thanks for watching",
                     "thanks for watching."}))
    return true;
  if (std::string_view(lower).starts_with("subtitle")) return true;
  if (is_incomplete_voice_ask(form)) return true;
  // A lone word of two or three bytes must prove itself: "API" and "yes" are kept, "run" is junk.
  if (word_count(form) == 1 && form.size() < 4) return !looks_like_valid_short_ask(form);
  return false;
}

bool is_non_english_voice_junk(std::string_view text) {
  std::string_view s = text::trim(text);
  if (s.empty()) return true;
  // Counts characters, not bytes, so a multi-byte letter weighs the same as an ASCII one.
  std::size_t ascii = 0, other = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = text::next_char(s, pos);
    if (c < 0x80 && ascii_letter(static_cast<char>(c)))
      ++ascii;
    else if (text::is_alphabetic(c))
      ++other;
  }
  // A tie goes to the other script, while an accent or two in a mostly ASCII text does not tip it.
  if (other >= 1 && other >= ascii) return true;
  std::string lower = text::to_lower(s);
  auto words = text::split_whitespace(lower);
  // The word list applies only to short utterances: "merci beaucoup" has 2 words and 13 letters
  // and is matched, whereas a long sentence containing "bis" is kept.
  if (words.empty() || words.size() > 6 || ascii > 23) return false;
  return std::any_of(words.begin(), words.end(), [](std::string_view w) {
    return one_of(w, {"danke", "bitte", "und", "bis", "bald", "hvad", "merci", "bonjour", "salut", "ciao",
                      "gracias", "hola", "nihao", "xiexie"});
  });
}

bool looks_like_valid_short_ask(std::string_view word) {
  std::string lower = text::to_lower(word);
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  if (is_voice_stopword(lower)) return false;
  // The shape tests use the word as given, because its capitals matter below. "Yes." fails here on
  // its full stop but is still found in the final list through lower.
  if (!word.empty() && word.size() <= 48 && ascii_letter(word.front()) &&
      std::all_of(word.begin(), word.end(), token_char)) {
    if (word.size() > 3) return true;
    if (word.find_first_of("-_") != std::string_view::npos) return true;
    std::size_t letters = std::count_if(word.begin(), word.end(), ascii_letter);
    // Short names in capitals pass with two letters or more: "API" and "K8S" do, "X9" does not.
    if (std::none_of(word.begin(), word.end(), ascii_lower_letter) && letters >= 2 && word.size() < 13)
      return true;
  }
  return one_of(lower, {"no", "hi", "yes", "yep", "hey", "why", "how", "who", "yeah", "nope", "what", "help",
                        "hello", "again", "repeat"});
}

// Needs the original case, as capitals are part of the evidence.
bool looks_like_technical_token(std::string_view word) {
  if (word.size() < 2) return false;
  if (word.find_first_of("-_") != std::string_view::npos) return true;
  if (std::any_of(word.begin(), word.end(), ascii_digit)) return true;
  std::size_t letters = std::count_if(word.begin(), word.end(), ascii_letter);
  if (letters >= 2 && letters <= 8 && std::none_of(word.begin(), word.end(), ascii_lower_letter)) return true;
  // The first letter is skipped because a capital there may just begin a sentence or a name:
  // "parseJson" passes, "Berlin" does not.
  return std::any_of(word.begin() + 1, word.end(), ascii_upper);
}

bool looks_like_spoken_knowledge_question(std::string_view text) {
  std::string lower = text::to_lower(text);
  if (phrase::contains_any(lower, {"what is", "what's", "whats", "what are", "what does", "how does", "how do", "how is",
                           "how are", "explain", "describe", "summarize", "summary of", "who calls", "who call",
                           "where is", "where does", "why does", "why is", "why do", "tell me about",
                           "can you explain", "walk me through", "how to", "what about"}))
    return true;
  std::vector<std::string> words = trimmed_words(text);
  if (words.empty() || words.size() > 6) return false;
  // Only content words count; none at all gives false as well.
  return std::any_of(words.begin(), words.end(), [](const std::string& w) {
    // Lower-cased only for the stop-word test, so "IT" is dropped as "it" while "open parseJson"
    // still passes on its inner capital.
    return !is_voice_stopword(text::to_lower(w)) && looks_like_technical_token(w);
  });
}

}  // namespace quenza::voice_rules

/*
 * Decides from wording alone whether a prompt is small talk, a question about the assistant, or a
 * short reply that needs the conversation to make sense. `normalize_casual_prompt` first reduces a
 * prompt to its core, then fixed phrase lists are tried, and after them matching that forgives
 * typos. `is_casual_chat_prompt` joins these tests, and the social-chat and follow-up checks build
 * on it. `topic_words` goes the other way and keeps the words that could name something in a
 * project. No state is kept between calls.
 */
#include <algorithm>

#include "chat/task_prompt.hpp"
#include "retrieval/lexical.hpp"
#include "retrieval/text_fuzzy.hpp"
#include "util/phrase_match.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

using phrase::contains_any;
using phrase::equals_any;
using phrase::starts_with_any;

// Greetings, thanks and acknowledgements, matched against the whole text.
constexpr std::string_view kExactGreetings[] = {
    "k", "hi", "ja", "kk", "mm", "nm", "no", "ok", "oo", "si", "ty", "yo", "bet", "brb", "bye",
    "cya", "gtg", "gut", "hey", "hmm", "lit", "lol", "mhm", "nah", "nao", "naw", "non", "nvm",
    "ola", "opo", "oui", "sim", "sup", "sí", "thx", "yea", "yep", "yes", "yup", "acha", "aiwa",
    "aywa", "chao", "cool", "copy", "dope", "fine", "fire", "good", "haan", "haha", "heya", "heyo",
    "hiya", "hola", "lmao", "nahi", "nein", "nice", "nope", "não", "okay", "okey", "okie", "olá",
    "pass", "sahi", "sige", "sure", "true", "ttyl", "tysm", "tyvm", "uhuh", "vale", "word", "wsup",
    "yeah", "لا", "accha", "adios", "ahlan", "bueno", "ca va", "claro", "danke", "facts", "great",
    "hallo", "hello", "howdy", "later", "merci", "musta", "noted", "ouais", "right", "roger",
    "salut", "solid", "tamam", "tchau", "theek", "valeu", "yalla", "adiós", "bilkul", "buenas",
    "coucou", "got it", "gotcha", "habibi", "han ji", "khalas", "righto", "salaam", "see ya",
    "thanks", "uh huh", "wassup", "yessir", "ça va", "نعم", "يلا", "all set", "alright", "awesome",
    "daccord", "goodbye", "gracias", "kumusta", "marhaba", "not now", "perfect", "see you",
    "shukran", "tschuss", "all good", "d'accord", "for sure", "good bye", "hi there", "marhaban",
    "namaskar", "negative", "obrigada", "obrigado", "perfecto", "shukriya", "thik hai", "tschüss",
    "tudo bem", "whats up", "أهلا", "اهلا", "تمام", "حسنا", "خلاص", "سلام", "شكرا", "a bientot",
    "all right", "au revoir", "dhanyavad", "guten tag", "hey there", "nevermind", "no thanks",
    "of course", "take care", "theek hai", "what's up", "absolutely", "alles klar", "como estas",
    "definitely", "dhanyavaad", "good night", "how're you", "never mind", "not really",
    "sure thing", "yes please", "حسناً", "مرحبا", "affirmative", "buenos dias", "danke schon",
    "do you know", "fair enough", "hasta luego", "hello there", "how are you", "makes sense",
    "sounds good", "cómo estás", "good evening", "good morning", "guten morgen", "no thank you",
    "sounds great", "appreciate it", "شكرا لك", "asalamualaikum", "good afternoon",
    "hi do you know", "how's it going", "merci beaucoup", "muchas gracias", "ahlan wa sahlan",
    "hey do you know", "how is it going", "الله معك", "good to meet you", "much appreciated",
    "nice to meet you", "shukran jazeelan", "how are you doing", "नमस्ते", "أهلا وسهلا",
    "مع السلامة", "धन्यवाद", "नमस्कार", "السلام عليكم"
};
// The asserted size pins the list, so adding or dropping an entry fails to compile until the
// number is changed with it. The other phrase lists with an assertion work the same way.
static_assert(std::size(kExactGreetings) == 224);

// Openings that make the whole text a greeting.
constexpr std::string_view kGreetingPrefixes[] = {
    "hey,", "hi,", "hello,", "hola,", "salam", "thanks ", "thank you", "bonjour", "assalam",
    "namaste"
};
static_assert(std::size(kGreetingPrefixes) == 10);

// Greetings recognised up to a typo or two.
constexpr std::string_view kFuzzyGreetingWords[] = {
    "hi", "hey", "hello", "how are you", "how are you doing", "how's it going", "how is it going",
    "what's up", "whats up", "thanks", "thank you", "goodbye", "see you", "good morning",
    "good evening", "good night", "ok", "okay", "yes", "yeah", "no", "nope", "cool", "got it",
    "sounds good", "hola", "gracias", "buenos dias", "bonjour", "merci", "salut", "marhaba",
    "shukran", "salam", "assalamu alaikum", "namaste", "shukriya", "theek hai", "hallo", "danke",
    "obrigado", "salamat", "kumusta", "tamam", "yalla"
};
static_assert(std::size(kFuzzyGreetingWords) == 45);

// Acknowledgement words, each matched up to a typo.
constexpr std::string_view kAckWords[] = {
    "ok", "okay", "k", "cool", "nice", "great", "perfect", "fine", "good", "thanks", "thank",
    "yes", "yeah", "yep", "yup", "sure", "alright", "right", "bet", "true", "word", "no", "nope",
    "nah", "bye", "hi", "hey", "hello", "gotcha", "copy", "roger", "lol", "lmao", "salam",
    "marhaba", "ahlan", "shukran", "tamam", "yalla", "khalas", "aiwa", "aywa", "naam", "habibi",
    "namaste", "shukriya", "dhanyavad", "haan", "han", "nahi", "theek", "accha", "acha", "sahi",
    "bilkul", "ji", "hola", "gracias", "si", "vale", "claro", "bueno", "adios", "chao", "bonjour",
    "salut", "merci", "oui", "ouais", "non", "daccord", "ola", "obrigado", "obrigada", "valeu",
    "sim", "nao", "hallo", "danke", "ja", "nein", "gut", "salamat", "sige", "oo", "kumusta",
    "مرحبا", "اهلا", "سلام", "شكرا", "نعم", "لا", "تمام", "يلا", "خلاص", "नमस्ते", "धन्यवाद"
};
static_assert(std::size(kAckWords) == 97);

// Filler words dropped from the front, in this order.
constexpr std::string_view kFillerPrefixes[] = {
    "so ", "well ", "okay ", "ok ", "please ", "um ", "uh ", "like ", "just ", "then ", "and "
};
// The trailing space makes each filler match a whole word only: "just do it" loses "just ",
// "justice" stays as it is, and a lone "ok" survives to be recognised as a greeting.
static_assert(std::size(kFillerPrefixes) == 11);

// Keyboard noise.
constexpr std::string_view kJunkWords[] = {
    "aaa", "bbb", "ccc", "xxx", "zzz", "asdf", "qwer", "zxcv", "test"
};
static_assert(std::size(kJunkWords) == 9);

// Questions about the assistant itself, matched against the whole normalised text.
constexpr std::string_view kCapabilityPhrases[] = {
    "help", "help me", "help us", "who are you", "can you help", "what are you", "what can help",
    "what do you do", "can you help me", "how do you help", "how do you work", "what can you do",
    "how can you help", "what can help me", "how will you help", "tell me about you",
    "your capabilities", "how do you help me", "introduce yourself", "how can you help me",
    "how can you help us", "how will you help me", "tell me about yourself",
    "what can you help with", "what can you help me with", "what are your capabilities"
};
static_assert(std::size(kCapabilityPhrases) == 26);

// Openings of a capability question …
constexpr std::string_view kCapabilityPrefixes[] = {
    "what can you", "what can help", "can you help me", "how do you help", "how can you help",
    "how will you help"
};
static_assert(std::size(kCapabilityPrefixes) == 6);

// … unless it names real work.
constexpr std::string_view kTaskWords[] = {
    "understand", "implement", "build", "fix", "debug", "explain"
};
static_assert(std::size(kTaskWords) == 6);

// A fuzzy greeting is rejected when the text reads as a real question.
constexpr std::string_view kGreetingQuestionStops[] = {
    "what is", "what's", "how do i", "how to", "where is", "why ", "explain", "que es", "qu'est"};
// One of these in a short reply makes it a question, even when its tokens resemble acknowledgement
// words.
constexpr std::string_view kAckQuestionStops[] = {"what",    "how",   "why",  "where",   "which",
                                                  "explain", "quien", "quoi", "pourquoi"};
// Openings of a request that stands on its own. "summar" is a stem that covers summary, summarise
// and summarize, while the space in "write " keeps "writer" out.
constexpr std::string_view kFollowupNonStarts[] = {"what is", "what's",  "how do",  "how to",
                                                   "summar",  "write ",  "explain", "compare",
                                                   "implement", "create "};
// Words that point back at something already said. They decide the case of four to six words in
// `is_ambiguous_short_followup`.
constexpr std::string_view kFollowupPointers[] = {"this",  "that", "other",  "again",
                                                  "wrong", "mean", "instead"};

// Longer greetings get more room: "hello" with five letters allows one edit, "thanks" with six
// allows two. The size is in bytes, which equals letters here because the fuzzy list is plain
// ASCII.
std::size_t allowed_greeting_distance(std::string_view word) { return word.size() <= 5 ? 1 : 2; }

bool has_alnum(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (text::is_alnum(text::next_char(s, pos))) return true;
  return false;
}

// Compares bytes, so a multi-byte letter never passes against an ASCII set. Empty input passes,
// and the caller's length check rules that out.
bool only_letters_of(std::string_view s, std::string_view allowed) {
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return allowed.find(c) != std::string_view::npos; });
}

// "helo", "hellooo", "heyyy": stretched or doubled letters of hello and hey.
bool has_greeting_letter_shape(std::string_view letters) {
  // At least two and at most 16 bytes, so a long run of the same few letters is not taken for a
  // greeting. "helo" passes as hello: it starts with h, ends with o and holds both e and l.
  // "heyyy" passes as hey.
  if (letters.size() < 2 || letters.size() > 16) return false;
  bool hello = letters.starts_with('h') && letters.ends_with('o') &&
               letters.find('e') != std::string_view::npos &&
               letters.find('l') != std::string_view::npos && only_letters_of(letters, "ehlo");
  bool hey = letters.starts_with("he") && letters.find('y') != std::string_view::npos &&
             only_letters_of(letters, "ehy");
  return hello || hey;
}

// Every trailing `tail` removed and " me" put back ("help tme tme" → "help me").
void fold_trailing(std::string& t, std::string_view tail) {
  // Without this early return " me" would be added to every text, including those that never had
  // the tail.
  if (!t.ends_with(tail)) return;
  while (t.ends_with(tail)) t.resize(t.size() - tail.size());
  t += " me";
}

}  // namespace

// Runs from strict to loose: the whole text as a listed phrase, then a listed opening, then the
// fuzzy tests. An opening decides alone and has no upper length, so what follows "thank you" does
// not change the result.
bool is_short_greeting(std::string_view text) {
  if (equals_any(text, kExactGreetings)) return true;
  if (text.size() >= 4 && starts_with_any(text, kGreetingPrefixes)) return true;
  return is_fuzzy_conversational_ack(text) || fuzzy_short_greeting(text);
}

// Accepts one to six words of at most 48 characters that look like a greeting despite typos.
// "thnks" is one edit from "thanks", which allows two, so it matches.
bool fuzzy_short_greeting(std::string_view text) {
  std::size_t words = text::split_whitespace(text).size();
  if (words < 1 || words > 6 || text::char_count(text) > 48) return false;
  // Only letters are gathered, across word breaks and punctuation, so "hey!!" is judged as "hey".
  std::string letters;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = text::next_char(text, pos);
    if (text::is_alphabetic(c)) text::append_utf8(letters, c);
  }
  if (has_greeting_letter_shape(letters)) return true;
  // Must come before the edit distances, which would forgive the difference between a short
  // question and a greeting. It also turns away "what's up", which holds "what's";
  // `is_short_greeting` finds that one in its exact list before coming here.
  if (contains_any(text, kGreetingQuestionStops)) return false;
  for (std::string_view w : kFuzzyGreetingWords)
    if (greeting_edit_distance(text, w) <= allowed_greeting_distance(w)) return true;
  return false;
}

// Each edit changes the length by at most one, so a gap of four or more already exceeds the
// largest allowance of two. 99 stands for "too far" and saves the full computation: "ok" against
// "how are you doing" is 2 against 17 characters. The larger count is the minuend because the type
// is unsigned.
std::size_t greeting_edit_distance(std::string_view a, std::string_view b) {
  std::size_t n = text::char_count(a), m = text::char_count(b);
  if ((n > m ? n - m : m - n) >= 4) return 99;
  return fuzzy::edit_distance(a, b);
}

// True when one to three tokens are all acknowledgement words, give or take a typo: "ok thanks"
// passes, while one unrelated word among them fails the whole prompt.
bool is_fuzzy_conversational_ack(std::string_view prompt) {
  std::vector<std::string> toks = fuzzy::tokens(text::to_lower(prompt));
  // The empty check matters because `all_of` is true for an empty list, which would turn a prompt
  // without tokens into an acknowledgement.
  if (toks.empty() || toks.size() > 3) return false;
  if (contains_any(fuzzy::soft_phrase(prompt), kAckQuestionStops)) return false;
  return std::all_of(toks.begin(), toks.end(), [](const std::string& tok) {
    return std::any_of(std::begin(kAckWords), std::end(kAckWords),
                       [&](std::string_view w) { return fuzzy::tokens_fuzzy_equal(tok, w); });
  });
}

// Returns the lowered core of a prompt, possibly empty. "So, please help me?!" loses its end
// marks, the comma becomes a space, the double space left behind becomes one, and dropping "so "
// and "please " leaves "help me".
std::string normalize_casual_prompt(std::string_view prompt) {
  std::string lowered = text::to_lower(prompt);
  std::string_view core = text::trim(lowered);
  // Only the end is stripped, so marks inside the text stay, apart from commas, which the next
  // step replaces.
  while (!core.empty() && std::string_view("?!.;,").find(core.back()) != std::string_view::npos)
    core.remove_suffix(1);
  std::string spaced(core);
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  std::string single;
  single.reserve(spaced.size());
  for (std::size_t i = 0; i < spaced.size(); ++i) {
    single += spaced[i];
    // Skips the second space of a pair, such as the one left by a comma followed by a space.
    // Fillers and phrases are written with single spaces and would miss otherwise.
    if (spaced[i] == ' ' && i + 1 < spaced.size() && spaced[i + 1] == ' ') ++i;
  }
  std::string_view t = text::trim(single);
  // Repeats until a whole pass removes nothing, since fillers can come in another order than the
  // list. "and so what" loses "and " in the first pass and "so " only in the second. Each removal
  // shortens the text, so the loop ends.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view filler : kFillerPrefixes) {
      if (!t.starts_with(filler)) continue;
      t = text::trim(t.substr(filler.size()));
      changed = true;
    }
  }
  return std::string(t);
}

// True for small talk, keyboard noise and questions about the assistant. The phrase tests use the
// normalised text, while the noise tests use the prompt as typed.
bool is_casual_chat_prompt(std::string_view prompt) {
  std::string normalised = normalize_casual_prompt(prompt);
  std::string_view trimmed = text::trim(prompt);
  if (!has_alnum(trimmed)) return true;
  std::string kept;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    char32_t c = text::next_char(trimmed, pos);
    if (text::is_alnum(c)) text::append_utf8(kept, c);
  }
  std::string junk = text::to_lower(kept);
  // Separators are gone by now, so "a.s.d.f" is compared as "asdf". The size is in bytes: a single
  // ASCII letter or digit is noise, but a lone letter of another script takes more than one byte
  // and goes on to the phrase tests.
  if (junk.size() <= 1 || equals_any(junk, kJunkWords)) return true;
  return is_short_greeting(normalised) || is_assistant_capability_prompt(normalised);
}

// Normalises its input itself, so both raw prompts and the already normalised text from
// `is_casual_chat_prompt` work.
bool is_assistant_capability_prompt(std::string_view prompt) {
  std::string t = normalize_casual_prompt(prompt);
  if (t.empty() || t.size() > 100) return false;
  fold_trailing(t, " tme");
  if (t.size() >= 4) fold_trailing(t, " mee");
  // Wordings with "support" are rewritten to "help" so that the lists need only one form: "can you
  // support me" becomes "can you help me" and matches exactly.
  text::replace_all(t, "support me", "help me");
  text::replace_all(t, "support us", "help us");
  text::replace_all(t, "you support", "you help");
  if (equals_any(t, kCapabilityPhrases)) return true;
  // An opening alone is not enough: "how can you help debug this" starts like a capability
  // question but names work to do, so it is rejected.
  return starts_with_any(t, kCapabilityPrefixes) && !contains_any(t, kTaskWords);
}

// Picks out what is left over: neither small talk nor a question about knowledge or content, and
// at most eight words and 64 characters.
bool is_short_unrecognised_prompt(std::string_view prompt) {
  if (is_casual_chat_prompt(prompt) || is_fuzzy_conversational_ack(prompt)) return false;
  if (looks_like_knowledge_question(prompt) || looks_like_content_question(prompt)) return false;
  std::string_view trimmed = text::trim(prompt);
  return text::split_whitespace(trimmed).size() <= 8 && text::char_count(trimmed) <= 64;
}

// `names_project_knowledge` withdraws only the guess about short unrecognised prompts. A plain
// greeting or thanks stays social whatever the flag says.
bool is_likely_social_chat(std::string_view prompt, bool names_project_knowledge) {
  if (is_casual_chat_prompt(prompt) || is_fuzzy_conversational_ack(prompt)) return true;
  return !names_project_knowledge && is_short_unrecognised_prompt(prompt);
}

// Returns each remaining word once, in order of first appearance; the result is empty when the
// prompt is nothing but small talk.
std::vector<std::string> topic_words(std::string_view prompt) {
  // Words of small talk and of a question's frame, which any project's notes
  // hold somewhere: "how are you today" names nothing of them.
  static constexpr std::string_view kFrameWords[] = {
      "not",   "but",    "all",    "our",    "its",    "out",   "now",    "yes",    "lol",   "today",  "there",
      "here",  "doing",  "going",  "good",   "well",   "okay",  "really", "much",   "many",  "thank",  "thanks",
      "hello", "hey",    "sure",   "cool",   "nice",   "great", "one",    "two",    "way",   "lot",    "bit",
      "still", "again",  "yet",    "too",    "say",    "said",  "ask",    "asked",  "let",   "give",   "show",
      "list",  "please", "maybe",  "guess",  "think",  "feel",  "mean",   "right",  "wrong", "why",    "yours",
      "mine",  "me",     "him",    "her",    "she",    "his",   "they",   "them",   "their", "there's", "it's",
      "i'm",   "tonight", "tomorrow", "yesterday", "day", "week", "fine", "bad", "happy", "sorry", "stuff"};
  std::vector<std::string> out;
  for (std::string& t : rag::tokenize(prompt)) {
    // The limit is in bytes, so a two-character ASCII token such as "q3" is dropped.
    if (t.size() <= 2 || rag::is_rag_stopword(t)) continue;
    if (std::find(std::begin(kFrameWords), std::end(kFrameWords), t) != std::end(kFrameWords)) continue;
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

// True when a reply is too short or too vague to be understood without the turns before it.
// Greetings and acknowledgements count too, since "yes" may answer the assistant's last question.
bool is_ambiguous_short_followup(std::string_view prompt) {
  if (is_casual_chat_prompt(prompt) || is_fuzzy_conversational_ack(prompt)) return true;
  std::string_view trimmed = text::trim(prompt);
  std::size_t words = text::split_whitespace(trimmed).size();
  if (words < 1 || words > 6 || text::char_count(trimmed) > 48) return false;
  std::string lowered = text::to_lower(trimmed);
  // A question of four words or more is taken to stand on its own; a shorter one such as "which
  // one?" goes on to the later checks.
  if (lowered.find('?') != std::string::npos && words >= 4) return false;
  // Comes before the word count, so "what's wrong" is no follow-up although it has only two words.
  if (starts_with_any(lowered, kFollowupNonStarts)) return false;
  std::string soft = fuzzy::soft_phrase(prompt);
  // The softened text can split into a different number of words than the typed one, so the limit
  // is checked again.
  if (text::split_whitespace(soft).size() > 6) return false;
  if (words <= 3) return true;
  // Four to six words need a pointer: "try the other one" has "other" and counts, "paint the door
  // blue" has none and does not.
  return contains_any(soft, kFollowupPointers);
}

}  // namespace quenza

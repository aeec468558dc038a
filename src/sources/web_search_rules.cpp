// When a chat turn searches the public web, and what it searches: fixed
// phrase lists over the user's words, no model involved.
#include <array>
#include <optional>

#include "retrieval/text_fuzzy.hpp"
#include "sources/web_search.hpp"
#include "util/phrase_match.hpp"
#include "util/text.hpp"

namespace quenza::sources {

namespace {

using Words = std::string_view[];

// The three forms every rule reads.
struct Forms {
  std::string phrase;               // soft_phrase of the text
  std::vector<std::string> tokens;  // tokens of the lower-cased text
  std::string lower;                // the whole text lower-cased

  // Builds all three forms once, so the rules that take a Forms can mix whole-phrase, substring
  // and single-token tests without preparing the text again.
  explicit Forms(std::string_view text)
      : phrase(fuzzy::soft_phrase(text)), lower(text::to_lower(text)) {
    // Set in the body because members are initialised in declaration order: tokens stands before
    // lower, so an initialiser for it would read lower before it was built.
    tokens = fuzzy::tokens(lower);
  }
};

// Deduces the list length from the array, so entries can be added to a list without touching its
// callers.
template <std::size_t N>
bool fuzzy_any(const Forms& f, const std::string_view (&words)[N]) {
  return fuzzy::has_fuzzy_token(f.tokens, std::span<const std::string_view>(words, N));
}

// Compared with the whole phrase, so "stop" declines alone but not through this list when it
// stands inside a longer sentence.
constexpr std::string_view kRefusals[] = {"no",   "nah",    "nope",      "dont",       "stop",
                                          "skip", "do not", "cancel",    "not now",    "no thanks",
                                          "nevermind", "never mind", "no thank you"};
// These count as a refusal just in combination with a web topic word in a short text; see
// is_web_search_decline.
constexpr std::string_view kRefusalWords[] = {"no", "nope", "nah", "non", "nein", "nao", "nahi", "laa"};
constexpr std::string_view kRefusalParts[] = {"dont", "do not", "never"};
constexpr std::string_view kWebTopicWords[] = {"search", "internet", "web", "online"};
// The trailing space ends the word, so "note the price" does not start like a refusal. A bare "no"
// is covered by kRefusals.
constexpr std::string_view kRefusalStarts[] = {"no ", "dont "};

constexpr std::string_view kYesPhrases[] = {
    "y",           "ok",           "yes",          "yep",          "yup",
    "yea",         "yeah",         "sure",         "okay",         "do it",
    "please",      "search",       "go ahead",     "go for it",    "please do",
    "yes please",  "sure thing",   "sounds good",  "lets search",  "yes go ahead",
    "please search", "search please", "search online", "search the web", "search in internet",
    "that would be great", "search the internet", "go ahead and tell me", "yes go ahead and tell me"};
constexpr std::string_view kYesWords[] = {"yes", "yeah", "yep", "yup",  "yea",   "ya",    "sure",
                                          "ok",  "okay", "please", "alright", "y", "bet", "aiwa",
                                          "aywa", "haan", "han", "si", "oui", "ouais", "ja",
                                          "sim", "oo", "sige", "tamam", "yalla"};
constexpr std::string_view kYesActionWords[] = {"ahead", "search", "searches", "searching", "go",
                                                "do",    "tell",   "look",     "google",    "please"};
constexpr std::string_view kYesActionParts[] = {"go ahead", "go for it", "do it", "tell me", "look it up"};
constexpr std::string_view kGoStarts[] = {"go ahead", "go for it", "do it"};
constexpr std::string_view kAhead[] = {"ahead"};
constexpr std::string_view kGo[] = {"go"};
constexpr std::string_view kSearchWords[] = {"search", "searches", "searching", "google"};
// Compared by edit distance with the whole phrase, as the last chance for misspelt answers that
// the exact and token tests missed.
constexpr std::string_view kNearPhrases[] = {"yes go ahead", "yes go ahead and tell me", "yeah go ahead",
                                             "go ahead and tell me", "yes please search", "ok search",
                                             "sure search", "yes please", "please do", "do it please"};

// Removed in list order, so a phrase that contains another stands before it. With "in internet"
// ahead of "search in internet", the word "search" would be left behind and counted as content.
constexpr std::string_view kConsentPhrases[] = {
    "lets search in internet", "search in the internet", "search in internet", "search the internet",
    "search the public web",   "search the web",         "search online",      "please search",
    "can you search",          "could you search",       "access in internet", "access the internet",
    "on the internet",         "in the internet",        "in internet",        "from the internet",
    "web search",              "look it up",             "google it"};
// Words that carry no topic of their own; is_consent_only_prompt does not count them.
constexpr std::string_view kFillers[] = {"a",    "an",   "or",   "to",    "me",    "so",    "do",    "it",
                                         "hi",   "ok",   "us",   "go",    "the",   "and",   "for",   "you",
                                         "can",  "hey",  "yes",  "let",   "now",   "just",  "then",  "want",
                                         "like", "this", "that", "yeah",  "okay",  "lets",  "could", "would",
                                         "hello", "ahead", "again", "please"};

// Each entry begins with a space, so it matches after some earlier word. A trimmed prompt that
// opens with "search the web" is therefore not cut down to nothing by that entry.
constexpr std::string_view kLeadIns[] = {
    " so can you ",    " can you access",     " could you access",  " please search",     " search, please",
    " search please",  " and then search",    " then search",       " want me to search", " and can you search",
    " can you search", " could you search",   " search in internet", " search in the internet",
    " search the internet", " search online", " search the web"};

constexpr std::string_view kSearchPhrases[] = {
    "search the web",     "search online",     "search the internet", "search internet",  "search please",
    "then search",        "and search",        "look it up online",   "look online",      "look it up",
    "google it",          "check the internet", "check online",       "from the internet", "on the internet",
    "in internet",        "in the internet",   "access the internet", "access internet",  "access in internet",
    "use the internet",   "web search",        "browse the web",      "yes search",       "please search",
    "go ahead and search", "search the public web", "search for me",  "can you search",   "could you search",
    "search publicly",    "search in internet", "search in the internet"};
constexpr std::string_view kActionWords[] = {"search", "searches", "searching", "google", "lookup"};
constexpr std::string_view kLookUp[] = {"look up", "look it up"};
constexpr std::string_view kPlaceWords[] = {"internet", "online", "web"};

constexpr std::string_view kAccessParts[] = {"access",           "have internet", "got internet",
                                             "can you go online", "do you have",  "dont you have",
                                             "are you connected"};

// Searched in the reply after lower-casing alone, not in its soft phrase, so entries must be lower
// case and keep their punctuation, as "didn't return results" does.
constexpr std::string_view kOfferPhrases[] = {
    "search the public internet", "search the internet",    "search online",        "want me to search",
    "shall i search",             "would you like me to",   "would you like me to do that",
    "public internet",            "public web",             "web search",           "search the web",
    "try searching again",        "search again",           "didn't return results", "online search",
    "search the public",          "latest rates",           "search for the latest", "i can help you search"};

constexpr std::size_t kMaxQueryChars = 240;

// The base text lower-cased character by character, with the base offset of
// every lowered byte, so that a cut found in the lowered text lands on a
// character boundary of the base text (lower-casing may change byte lengths).
struct LoweredWithOffsets {
  std::string lower;
  // One entry for each byte of lower plus a final one for the end. For "AÉB" it is 0, 1, 1, 3, 4:
  // both bytes of the accented letter point to its first byte.
  std::vector<std::size_t> base_offset;
};

LoweredWithOffsets lower_with_offsets(std::string_view base) {
  LoweredWithOffsets out;
  std::size_t pos = 0;
  while (pos < base.size()) {
    std::size_t start = pos;
    unsigned char b = static_cast<unsigned char>(base[pos]);
    std::string piece;
    if (b < 0x80) {
      piece.assign(1, static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++pos;
    } else {
      // Moves pos past one whole character, which also is what lets the loop end. The bytes of the
      // lowered piece then share the offset where that character starts.
      text::next_char(base, pos);
      piece = text::to_lower(base.substr(start, pos - start));
    }
    out.lower += piece;
    out.base_offset.insert(out.base_offset.end(), piece.size(), start);
  }
  // The end entry makes a cut equal to lower.size(), meaning no cut at all, a valid index that
  // yields the whole base text.
  out.base_offset.push_back(base.size());
  return out;
}

}  // namespace

// Tests from strict to loose: the whole phrase, then a refusal word together with a web word, then
// the opening word. An empty phrase is no decline.
bool is_web_search_decline(std::string_view text) {
  Forms f(text);
  if (f.phrase.empty()) return false;
  if (phrase::equals_any(f.phrase, kRefusals)) return true;
  bool refusal = fuzzy_any(f, kRefusalWords) || phrase::contains_any(f.phrase, kRefusalParts);
  bool topic = fuzzy_any(f, kWebTopicWords);
  // The limit of eight tokens keeps a long question that happens to contain both "no" and "online"
  // from being read as a refusal by this test.
  if (refusal && topic && f.tokens.size() < 9) return true;
  return phrase::starts_with_any(f.phrase, kRefusalStarts);
}

// Tells whether a text reads as a go-ahead. It does not check that a search was offered;
// is_web_search_consent adds that condition.
bool is_short_web_affirmative(std::string_view text) {
  Forms f(text);
  if (f.phrase.empty() || f.phrase.size() > 100 || f.tokens.size() > 14) return false;
  // Must come before the looser tests below: "dont search" has a search word and fewer than nine
  // tokens, and would otherwise be taken as a yes.
  if (is_web_search_decline(text)) return false;
  if (phrase::equals_any(f.phrase, kYesPhrases)) return true;
  bool yes = fuzzy_any(f, kYesWords);
  // A yes word settles a text of one or two tokens. A longer one also needs an action word or
  // phrase, since "ok" or "please" can open an unrelated request.
  if (yes && f.tokens.size() < 3) return true;
  if (yes && (fuzzy_any(f, kYesActionWords) || phrase::contains_any(f.phrase, kYesActionParts))) return true;
  // Without a yes word, up to eight tokens suffice if they open with a go-ahead, hold both "go"
  // and "ahead" in whatever order, or name searching.
  if (f.tokens.size() < 9) {
    if (phrase::starts_with_any(f.phrase, kGoStarts)) return true;
    if (fuzzy_any(f, kAhead) && fuzzy_any(f, kGo)) return true;
    if (fuzzy_any(f, kSearchWords)) return true;
  }
  for (std::string_view near : kNearPhrases) {
    // Longer phrases tolerate more typing errors: "please do" has 9 characters and allows 2 edits,
    // "yeah go ahead" has 13 and allows 3.
    std::size_t limit = near.size() > 12 ? 3 : 2;
    if (fuzzy::edit_distance(f.phrase, near) <= limit) return true;
  }
  return false;
}

// Tells whether a prompt lacks a topic to search for. After the short-answer test it strips the
// consent phrases and counts what is left: "hey can you just look it up on the internet for me"
// leaves fillers alone, so the answer is true.
bool is_consent_only_prompt(std::string_view text) {
  if (is_short_web_affirmative(text)) return true;
  std::string rest = fuzzy::soft_phrase(text);
  // An empty text consents to nothing.
  if (rest.empty()) return false;
  for (std::string_view p : kConsentPhrases) {
    std::size_t at = 0;
    while ((at = rest.find(p, at)) != std::string::npos) {
      // A space takes the place of the phrase so that its neighbours do not fuse into one word;
      // the search resumes after that space.
      rest.replace(at, p.size(), " ");
      at += 1;
    }
  }
  std::size_t words = 0;
  for (std::string_view w : text::split_whitespace(rest)) {
    // The counter moves for non-fillers alone. One leftover word is tolerated, so "hey gold" still
    // counts as consent, while the two words of "gold price" return false.
    if (!phrase::equals_any(w, kFillers) && ++words > 1) return false;
  }
  return true;
}

// Walks backwards from the newest message, so the list must run from oldest to newest. Blank
// messages and mere go-aheads are passed over; none is returned if nothing else remains.
std::optional<std::string> pick_topic_from_prior(const std::vector<std::string>& earlier_user_messages) {
  for (auto it = earlier_user_messages.rbegin(); it != earlier_user_messages.rend(); ++it) {
    std::string_view m = text::trim(*it);
    if (m.empty() || is_consent_only_prompt(m) || is_short_web_affirmative(m)) continue;
    return std::string(m);
  }
  return std::nullopt;
}

// Picks the query from the prompt, or from an earlier message if the prompt has no topic. With no
// earlier messages, "gold price today so can you search online" is cut at byte 16, which leaves
// "gold price today" as the head.
std::string extract_search_query(std::string_view prompt, const std::vector<std::string>& earlier_user_messages) {
  std::string_view trimmed = text::trim(prompt);
  std::optional<std::string> topic;
  // Kept apart from topic because an empty topic is also a valid outcome; without the flag, a
  // fruitless scan of the earlier messages would be repeated.
  bool topic_read = false;
  auto prior_topic = [&]() -> const std::optional<std::string>& {
    if (!topic_read) topic = pick_topic_from_prior(earlier_user_messages);
    topic_read = true;
    return topic;
  };
  std::string base(trimmed);
  if (is_consent_only_prompt(trimmed) && prior_topic()) base = *prior_topic();

  LoweredWithOffsets lowered = lower_with_offsets(base);
  std::size_t cut = lowered.lower.size();
  // The earliest match in the text wins, whatever its place in the list, so stacked lead-ins are
  // all cut off together.
  for (std::string_view lead : kLeadIns) {
    std::size_t at = lowered.lower.find(lead);
    if (at != std::string::npos && at < cut) cut = at;
  }
  // A view into base, so base must stay unchanged from here until the query has been copied.
  std::string_view head = text::trim(std::string_view(base).substr(0, lowered.base_offset[cut]));

  std::string query;
  // A head under 8 bytes, or one that is itself mere consent, gives way to the earlier topic.
  // Failing that, the uncut base is used.
  if (head.size() >= 8 && !is_consent_only_prompt(head))
    query = std::string(head);
  else if (prior_topic())
    query = *prior_topic();
  else
    query = std::string(text::trim(base));
  return std::string(text::take_chars(query, kMaxQueryChars));
}

bool assistant_offered_web_search(std::string_view reply) {
  return phrase::contains_any(text::to_lower(reply), kOfferPhrases);
}

// A decline overrides everything else. Then an explicit search phrase suffices, or an action with
// a place as in "google rates online", and last a bare yes that answers a recent offer.
bool should_run_web_search(std::string_view prompt, const std::vector<std::string>& recent_assistant_replies) {
  if (is_web_search_decline(prompt)) return false;
  Forms f(prompt);
  if (phrase::contains_any(f.phrase, kSearchPhrases)) return true;
  bool action = fuzzy_any(f, kActionWords) || phrase::contains_any(f.phrase, kLookUp);
  bool place = fuzzy_any(f, kPlaceWords) || f.phrase.find("public web") != std::string::npos;
  if (action && place) return true;
  return is_web_search_consent(prompt, recent_assistant_replies);
}

// Looks at the newest three replies at most, reading from the end of the list, so an older offer
// no longer turns a plain "ok" into a search.
bool recently_offered_web_search(const std::vector<std::string>& recent_assistant_replies) {
  std::size_t seen = 0;
  for (auto it = recent_assistant_replies.rbegin(); it != recent_assistant_replies.rend() && seen < 3; ++it, ++seen)
    if (assistant_offered_web_search(*it)) return true;
  return false;
}

bool is_web_search_consent(std::string_view prompt, const std::vector<std::string>& recent_assistant_replies) {
  return recently_offered_web_search(recent_assistant_replies) && is_short_web_affirmative(prompt);
}

// Needs both halves: "do you have" is too common alone, so a web word must appear with it, as in
// "do you have internet".
bool is_asking_about_web_access(std::string_view text) {
  Forms f(text);
  if (!phrase::contains_any(f.phrase, kAccessParts)) return false;
  return fuzzy_any(f, kPlaceWords) || f.phrase.find("web search") != std::string::npos;
}

}  // namespace quenza::sources

/*
 * Tables of sample phrases for the text rules that sort what was heard or spoken in a talk: mute
 * commands, waiting phrases, noise, vague or unfinished questions, and answers that were cut off.
 * Each rule is a function from text to a verdict without state, so the cases are independent and
 * their order is free. Most tables go through check, which reports the failing text. Many rows
 * come in pairs on either side of a limit, and those pairs are what fixes the limit's value.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "voice/realtime/rules.hpp"

namespace quenza::voice_rules {
namespace {

struct Case {
  std::string text;
  bool want;
};

// Joins n copies with single blanks and none at the ends, so the word count of a sample is exactly
// n.
std::string words(int n, const std::string& word = "word") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + word;
  return out;
}

void check(const std::function<bool(std::string_view)>& rule, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The brackets make empty texts and outer blanks visible in a failure message.
    SCOPED_TRACE("[" + c.text + "]");
    EXPECT_EQ(rule(c.text), c.want);
  }
}

TEST(VoiceRules, Stopwords) {
  // The lookup is exact, so callers have to pass a single word already in lower case and trimmed:
  // “The” and “ the” are no hits.
  check(is_voice_stopword, {{"a", true}, {"please", true}, {"which", true}, {"The", false}, {" the", false},
                            {"refund", false}, {"", false}});
}

TEST(VoiceRules, PhraseForms) {
  EXPECT_EQ(phrase_form("I'm waiting!"), "i m waiting");
  // Hyphen, underscore and the no-break space each end up as one blank. With the second argument
  // true, as in the next line, hyphen and underscore stay.
  EXPECT_EQ(phrase_form("  k8s-ops_x\u00a0NOW "), "k8s ops x now");
  EXPECT_EQ(phrase_form("k8s-ops_x", true), "k8s-ops_x");
  // Letters outside ASCII act as separators: the leading “Ü” disappears with the trimming, and “ï”
  // leaves the blank in “n code”.
  EXPECT_EQ(phrase_form("Ünïcode"), "n code");
  EXPECT_EQ(collapsed_form(" a \t b\n"), "a b");
}

TEST(VoiceRules, VoiceControl) {
  struct C {
    std::string text;
    std::optional<std::string> want;
  };
  // Case and punctuation do not matter, but the whole utterance has to be a command. “stop it” and
  // a sentence that merely contains “stop talking” stay ordinary speech, so a question cannot mute
  // the talk by accident.
  for (const C& c : std::vector<C>{{"Stop!", "mute"},
                                   {"Please, stop.", "mute"},
                                   {"go ahead", "unmute"},
                                   {"START TALKING", "unmute"},
                                   {"stop it", std::nullopt},
                                   {"stop stop stop stop stop stop stop", std::nullopt},
                                   {"please stop talking about that", std::nullopt},
                                   {"", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_voice_control(c.text), c.want);
  }
}

TEST(VoiceRules, PatiencePhrases) {
  // The last two “still waiting” rows set the length limit: two words plus six make eight and
  // pass, two plus seven make nine and fail. “take your time” tolerates no added word.
  check(is_patience_phrase, {{"I'm waiting for you...", true},
                             {"im waiting for you", true},
                             {"OK", true},
                             {"take your time", true},
                             {"take your time please", false},
                             {"still waiting " + words(7), false},
                             {"still waiting " + words(6), true},
                             {"", false},
                             {"...", false}});
}

TEST(VoiceRules, VagueAsks) {
  // One remaining word can go either way: “pricing” is specific enough to look up, “the things” is
  // not.
  check(is_vague_voice_ask, {{"", true},
                             {"what is the", true},
                             {"look, the order", true},
                             {"the things", true},
                             {"lookup tables", false},
                             {"pricing", false},
                             {"orders and refunds", false},
                             {"what's up doc", true},
                             {"order stuff things", false}});
}

TEST(VoiceRules, LookupFiller) {
  // The filler phrase may sit behind other words as long as the text is short: 14 + 2 = 16 words
  // pass, 15 + 2 = 17 do not.
  check(is_lookup_filler_only, {{"Sure, one second while I pull that up", true},
                                {"Hang on.", true},
                                {"I'll check", true},
                                {words(14) + " one second", true},
                                {words(15) + " one second", false},
                                {"  ", false},
                                {"the refund window is 30 days", false}});
}

TEST(VoiceRules, ShortDialogReplies) {
  // Marks at the very end are ignored, but “yes !” keeps a blank before its mark and does not
  // match. Marks alone leave nothing to match.
  check(is_short_dialog_reply, {{"Yes!!", true},
                                {"tell me more?", true},
                                {" Thank you. ", true},
                                {"yes please", false},
                                {"yes !", false},
                                {"?!", false},
                                {"", false}});
}

TEST(VoiceRules, TruncatedAnswers) {
  // Nothing spoken counts as cut off, while nine words without an end mark pass as a short reply.
  // A full stop, an ellipsis or a closing quote ends an answer properly. The upper limit lies
  // between 35 words, which are 174 bytes here, and 36 words, which are 179.
  check(looks_truncated_spoken, {{"", true},
                                 {"  ", true},
                                 {words(9), false},
                                 {words(12) + "…", false},
                                 {words(11) + " and", true},
                                 {words(11) + " end.", false},
                                 {words(11) + " \"quoted\"", false},
                                 {words(35), true},
                                 {words(36), false}});
}

TEST(VoiceRules, IncompleteAsks) {
  // A question that stops on a word such as “the” or “and” is waiting for its object, so it is
  // unfinished however it began.
  check(is_incomplete_voice_ask, {{"", true},
                                  {"... !!", true},
                                  {"What is the", true},
                                  {"tell me about the", true},
                                  {"explain refunds", false},
                                  {"refunds, and", true},
                                  {"(refunds)", false}});
}

TEST(VoiceRules, JunkTranscripts) {
  // “ok” is dropped as noise while “no” and “hi” are kept, and short names such as “API” must
  // survive the length test that removes “x”.
  check(is_junk_voice_transcript, {{"   ", true},
                                   {"...", true},
                                   {"Thank you.", true},
                                   {"Subtitles by someone", true},
                                   {"ok", true},
                                   {"x", true},
                                   {"123 456", true},
                                   {"[Music]", true},
                                   {"what is the", true},
                                   {"no", false},
                                   {"hi", false},
                                   {"API", false},
                                   {"k8s-ops", false},
                                   {"what is the refund policy", false}});
}

TEST(VoiceRules, NonEnglishJunk) {
  // Six times “hola” is no longer junk although two words with it are, so the check is meant for
  // short texts. Accents alone do not condemn a text, as “café au lait” shows.
  check(is_non_english_voice_junk, {{"", true},
                                    {"привет как дела", true},
                                    {"hola amigos", true},
                                    {words(6, "hola"), false},
                                    {"hola!", false},
                                    {"hello there", false},
                                    {"café au lait", false},
                                    {"merci", true}});
}

TEST(VoiceRules, ValidShortAsks) {
  check(looks_like_valid_short_ask, {{"API", true},
                                     {"K8S", true},
                                     {"no.", true},
                                     {"why", false},
                                     {"the", false},
                                     {"ok", false},
                                     {"a-b", true},
                                     {"abcd", true},
                                     {"Ab", false},
                                     {"9ab", false}});
}

TEST(VoiceRules, TechnicalTokens) {
  // A hyphen, a digit, all capitals or a capital inside the word marks a technical name. A capital
  // at the start only, as in “Refunds”, does not, since it may just begin a sentence.
  check(looks_like_technical_token, {{"x", false},
                                     {"a-", true},
                                     {"v2", true},
                                     {"SSO", true},
                                     {"ABCDEFGHI", true},
                                     {"GraphQL", true},
                                     {"iOS", true},
                                     {"Refunds", false},
                                     {"refunds", false}});
}

TEST(VoiceRules, KnowledgeQuestions) {
  // A technical name makes a question of a short text such as “SSO setup”, but not of the
  // nine-word statement that also contains “SSO”. A single ordinary word is not enough either.
  check(looks_like_spoken_knowledge_question, {{"What's our refund window", true},
                                        {"SSO setup", true},
                                        {"payment-service", true},
                                        {"refunds", false},
                                        {"we keep our refunds in the big drawer", false},
                                        {"the SSO of our team is now broken today", false},
                                        {"", false},
                                        {"Walk me through onboarding", true}});
}

}  // namespace
}  // namespace quenza::voice_rules

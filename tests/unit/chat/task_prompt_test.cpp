/*
 * Pins how chat prompts are sorted by their words and shape: task kind, light question, greeting,
 * acknowledgement, casual chat, capability question, social chat or follow-up. The tests mostly
 * loop over tables of prompts with the expected verdict and put the prompt in the failure trace,
 * so one wrong row neither stops the loop nor goes unnamed. Many rows come in near pairs that
 * differ by a word, a letter or a byte, which marks where a rule begins and ends. The tests share
 * no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "chat/task_prompt.hpp"

using namespace quenza;

namespace {

// Joins n copies of a word with single spaces and no trailing one, so the length is n * size + n -
// 1: 13 copies of an eight-letter word give 13 * 8 + 12 = 116 characters. For n = 0 the result is
// empty.
std::string words(std::size_t n, std::string_view word = "word") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

TEST(TaskPrompt, ClassifyTask) {
  struct Case {
    std::string_view prompt;
    bool planning;
    TaskKind want;
  };
  using K = TaskKind;
  // Several rows fix which rule wins. A greeting opening keeps "hello, help me build a parser"
  // General even in planning mode, and "compare the null pointer fixes" is Debug although it also
  // asks for a comparison. The planning flag turns "Add a retry to the uploader" from General into
  // Plan, while an explicit "write a plan" needs no flag. A dotted name is not enough for
  // CodeExplore: myRepo.ab qualifies, but DB.query, db.query and Foo.x do not.
  for (const Case& c : {
           Case{"", false, K::General},
           Case{"?!.,", true, K::General},
           Case{"What is OrderService.create?", false, K::CodeExplore},
           Case{"what is the db.query timeout", false, K::General},
           Case{"look at myRepo.ab", false, K::CodeExplore},
           Case{"look at DB.query", false, K::General},
           Case{"made in the U.S. today", false, K::General},
           Case{"call Foo.x now", false, K::General},
           Case{"Add a retry to the uploader", true, K::Plan},
           Case{"Add a retry to the uploader", false, K::General},
           Case{"Explain how to implement caching", true, K::General},
           Case{"hello, help me build a parser", true, K::General},
           Case{"hello there help me build a parser", true, K::General},
           Case{"thanks for the plan, now design a plan for the release", false, K::General},
           Case{"Please write a plan for the migration", false, K::Plan},
           Case{"hi", true, K::General},
           Case{"compare the null pointer fixes", false, K::Debug},
           Case{"which approach is better for this endpoint", false, K::Compare},
           Case{"describe the data flow of billing", false, K::Architecture},
           Case{"what does the request body hold", false, K::ApiContract},
           Case{"any sql injection risks here", false, K::Security},
           Case{"Is our login secure?", false, K::General},
           Case{"who calls the exporter", false, K::CodeExplore},
       }) {
    SCOPED_TRACE(std::string(c.prompt) + (c.planning ? " [planning]" : ""));
    EXPECT_EQ(classify_task(c.prompt, c.planning), c.want);
  }
  // The labels are separate strings, not derived from the enumerator names: Plan becomes
  // "planning" and General becomes "faq".
  EXPECT_EQ(intent_label(TaskKind::CodeExplore), "code_explore");
  EXPECT_EQ(intent_label(TaskKind::Plan), "planning");
  EXPECT_EQ(intent_label(TaskKind::ApiContract), "api_contract");
  EXPECT_EQ(intent_label(TaskKind::General), "faq");
}

TEST(TaskPrompt, LightRagQuery) {
  struct Case {
    // Owns its text, since some rows are built by concatenation and a view could be left pointing
    // into a destroyed temporary.
    std::string prompt;
    bool want;
  };
  // The tail is 16 * 6 + 15 = 111 characters, so the "what is the ... now" row comes to 12 + 111 +
  // 4 = 127. It passes, although plain words are already refused at 125 characters. "please
  // explain the" makes 20 words as well and is refused.
  std::string long_tail = words(16, "budget");  // 20 words with the opening
  for (const Case& c : {
           Case{"", true},
           Case{"?!.,", true},
           Case{"What is PTO?", true},
           Case{"what is the " + long_tail + " now", true},
           Case{"please explain the " + long_tail + " now", false},
           Case{"copy the json from this screenshot", false},
           Case{"give me a deep dive", false},
           Case{"how do we refactor the uploader", false},
           Case{words(14, "abcdefgh"), false},  // 14 words, 125 characters
           Case{words(13, "abcdefgh"), true},   // 13 words, 116 characters
       }) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(is_light_rag_query(c.prompt), c.want);
  }
}

TEST(TaskPrompt, VerbatimContentAndKnowledge) {
  struct Case {
    std::string_view prompt;
    bool want;
  };
  // The verb alone is no request: "copy" and "paste" fail, while "copy this" passes. Naming a
  // format does as well, as in "give me the json".
  for (const Case& c : {Case{"copy this", true}, Case{"copy", false}, Case{"give me the json", true},
                        Case{"Extract the YAML", true}, Case{"paste", false}}) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(is_verbatim_extract_request(c.prompt), c.want);
  }
  // A question opening needs something after it, so "what is" fails where "what is it" passes.
  // Leading spaces and capitals do not hinder the match.
  for (const Case& c : {Case{"what is it", true}, Case{"what is", false}, Case{"How come?", false},
                        Case{"  Tell me about the launch", true}, Case{"is there a form", true}}) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(looks_like_content_question(c.prompt), c.want);
  }
  for (const Case& c : {Case{"   ", false}, Case{"Summarize my PDF", true},
                        Case{"what's our PTO rule", true}, Case{"Zusammenfassung bitte", true},
                        Case{"how are the servers", false}}) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(looks_like_knowledge_question(c.prompt), c.want);
  }
  // The two helpers differ in who handles case: looks_like_plan accepts capitals as they come,
  // while looks_like_build_work matches lowercase text.
  EXPECT_TRUE(looks_like_plan("MAKE A PLAN"));
  EXPECT_TRUE(looks_like_build_work("we need to ship"));
  EXPECT_FALSE(looks_like_build_work("We need to ship"));  // the caller lowers
}

TEST(TaskPrompt, ShortGreetings) {
  struct Case {
    std::string_view text;
    bool want;
  };
  // Stretched or misspelt greetings count ("hellooo", "hhello", "helo"), but "what's upp" does
  // not. More text after the opening does not settle the matter either way: "hey, where is the
  // config?" is a greeting here, "hello there, where is the config" is not. Empty text is no
  // greeting, unlike in is_casual_chat_prompt.
  for (const Case& c : {
           Case{"k", true},
           Case{"sí", true},
           Case{"ça va", true},
           Case{"السلام عليكم", true},
           Case{"مع السلامة", true},
           Case{"नमस्ते", true},
           Case{"धन्यवाद", true},
           Case{"how are you doing", true},
           Case{"hi do you know", true},
           Case{"hellooo", true},
           Case{"heyyy", true},
           Case{"hhello", true},
           Case{"helo", true},
           Case{"hi.", true},
           Case{"thank you for the detailed architecture review", true},
           Case{"thanks a lot for the summary", true},
           Case{"hey, where is the config?", true},
           Case{"hi,", true},
           Case{"salamat po", true},
           Case{"what's upp", false},
           Case{"what is the budget", false},
           Case{"hello there, where is the config", false},
           Case{"", false},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_short_greeting(c.text), c.want);
  }
  // "hi" to "hiya" takes two insertions. 99 stands for too far apart: an edit distance is at least
  // the difference in length, which is 9 for "hello there". The empty string shows the edge, with
  // a gap of 3 still measured and a gap of 4 answered with 99.
  EXPECT_EQ(greeting_edit_distance("hi", "hiya"), 2u);
  EXPECT_EQ(greeting_edit_distance("hi", "hello there"), 99u);
  EXPECT_EQ(greeting_edit_distance("", "abc"), 3u);
  EXPECT_EQ(greeting_edit_distance("", "abcd"), 99u);
  // One missing letter of "good morning" is tolerated; a run of seven unrelated words is not.
  EXPECT_TRUE(fuzzy_short_greeting("good mornin"));
  EXPECT_FALSE(fuzzy_short_greeting("one two three four five six seven"));
}

TEST(TaskPrompt, ConversationalAcknowledgement) {
  struct Case {
    std::string_view prompt;
    bool want;
  };
  // Every word has to fit, not just the first: "ok thx" passes and "ok show me" fails. Four words
  // are refused even when each is an acknowledgement, as in "ok ok ok ok".
  for (const Case& c : {Case{"ok thx", true}, Case{"OK Thanks!", true}, Case{"ok show me", false},
                        Case{"ok ok ok ok", false}, Case{"shukran habibi", true},
                        Case{"", false}, Case{"perfekt", true}, Case{"banana", false}}) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(is_fuzzy_conversational_ack(c.prompt), c.want);
  }
  // The virama splits each word in two, so the Devanagari acknowledgements stay
  // greetings only through the exact phrases.
  EXPECT_FALSE(is_fuzzy_conversational_ack("धन्यवाद"));
}

TEST(TaskPrompt, NormalizeAndCasualChat) {
  struct Norm {
    std::string_view prompt, want;
  };
  // Leading fillers are stripped one after another, so "Well, OK, so" disappears whole, and the
  // rest is lowercased and loses its closing marks. A filler followed by dots stays, as in "so...
  // what now". Removing commas does not merge the spaces around them: "a,  ,b;!" keeps two spaces
  // between a and b. A prompt of just "just" is not reduced to nothing.
  for (const Norm& c : {Norm{"  Well, OK, so what can you do?? ", "what can you do"},
                        Norm{"so... what now", "so... what now"},
                        Norm{"ok so um what can you do", "what can you do"},
                        Norm{"a,  ,b;!", "a  b"}, Norm{"just", "just"}, Norm{"", ""}}) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(normalize_casual_prompt(c.prompt), c.want);
  }
  struct Case {
    std::string_view prompt;
    bool want;
  };
  // Prompts without any words count as casual, as do a lone letter and keyboard noise. "test"
  // matches as a whole word, so "tests" is not casual.
  for (const Case& c : {Case{"???", true}, Case{"", true}, Case{"a", true}, Case{"asdf", true},
                        Case{"test", true}, Case{"Z Z Z!", true}, Case{"tests", false},
                        Case{"What can you do?", true}, Case{"well hello", true},
                        Case{"where is the budget file", false}}) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(is_casual_chat_prompt(c.prompt), c.want);
  }
}

TEST(TaskPrompt, CapabilityQuestion) {
  struct Case {
    std::string prompt;
    bool want;
  };
  // The fixed opening "what can you " is 13 bytes, so 87 and 88 filler letters land on either side
  // of the 100-byte limit. Small slips such as "help tme" still match.
  for (const Case& c : {Case{"can you support me", true}, Case{"help tme", true},
                        Case{"help mee", true}, Case{"Introduce yourself!", true},
                        Case{"what can you build for me", false},
                        Case{"what can you tell me about the budget", true},
                        Case{"what can you " + std::string(87, 'x'), true},   // 100 bytes
                        Case{"what can you " + std::string(88, 'x'), false},  // 101 bytes
                        Case{"", false}, Case{"help with the report", false}}) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(is_assistant_capability_prompt(c.prompt), c.want);
  }
}

TEST(TaskPrompt, SocialChatAndFollowups) {
  struct Case {
    std::string prompt;
    bool want;
  };
  for (const Case& c : {Case{"nice one, thanks!", true}, Case{"my leave policy?", false},
                        Case{"that was a fun one", true},
                        Case{"that was a really fun one for all of us", false},  // 9 words
                        Case{"what is the plan for friday", false}}) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(is_likely_social_chat(c.prompt), c.want);
  }
  // Pointing back at an earlier choice makes a follow-up, but a full question with the same words
  // does not: compare "no, the second option instead" with "what is the second option?".
  for (const Case& c : {Case{"why?", true}, Case{"the other one", true},
                        Case{"no, the second option instead", true},
                        Case{"what is the second option?", false}, Case{"compare them", false},
                        Case{"the blue and green versions please", false},
                        Case{"use the blue one again", true}}) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(is_ambiguous_short_followup(c.prompt), c.want);
  }
}

// A short question that names something of the project is no social chat;
// a greeting, thanks or a question about the assistant stays one whatever
// it names.
TEST(ConversationalTests, SocialChatNamesNothingOfTheProject) {
  struct Case {
    const char* prompt;
    bool short_unrecognised;
    // The words left once question words, fillers and punctuation are gone, lowercased and in
    // prompt order: "How old is Bob?" leaves old and bob. It may be empty for an unrecognised
    // prompt too, as "how are you today?" shows.
    std::vector<std::string> topic;
  };
  for (const Case& c : {Case{"How old is Bob?", true, {"old", "bob"}},
                        Case{"How many puffins were counted?", true, {"puffins", "counted"}},
                        Case{"How much does a widget cost?", true, {"widget", "cost"}},
                        Case{"how are you today?", true, {}},
                        Case{"thanks!", false, {}},
                        Case{"what can you do?", false, {}},
                        Case{"hi there", false, {}}}) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(is_short_unrecognised_prompt(c.prompt), c.short_unrecognised);
    EXPECT_EQ(topic_words(c.prompt), c.topic);
    // A short prompt that no rule recognises must still count as social chat when the second
    // argument is left out.
    EXPECT_TRUE(is_likely_social_chat(c.prompt) || !c.short_unrecognised);
    // Passing true withdraws that fallback: "How old is Bob?" turns from true to false, while for
    // "thanks!" both calls must agree.
    EXPECT_EQ(is_likely_social_chat(c.prompt, true), !c.short_unrecognised && is_likely_social_chat(c.prompt));
  }
}

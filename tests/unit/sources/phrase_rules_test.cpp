// The web-search phrase rules and the deep-dive trigger and terms: pure
// functions, tested as tables of questions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sources/deep_dive.hpp"
#include "sources/web_search.hpp"

using namespace quenza;
using namespace quenza::sources;
using quenza::sources::extract_symbols;
using quenza::sources::query_terms;
using quenza::sources::should_deep_dive;

namespace {

using List = std::vector<std::string>;

TEST(WebSearchRules, DeclineAndYes) {
  // The three flags are separate questions about one text. "nope" is a decline and also
  // consent-only, meaning that it carries no topic to search for, while "never mind" is a decline
  // alone.
  struct Case {
    const char* text;
    bool decline;
    bool yes;
    bool consent_only;
  };
  // Misspelt forms such as "yess" and "go ahed" still count as a yes. The two Paris rows differ by
  // one word, which takes the text from eight words to nine, and only the shorter is a yes. In the
  // last row the yes comes as the fifteenth word and has no effect.
  const Case cases[] = {
      {"No, don't search the web", true, false, false},
      {"nope", true, false, true},
      {"never mind", true, false, false},
      {"", false, false, false},
      {"yes", false, true, true},
      {"y", false, true, true},
      {"yess", false, true, true},
      {"yeah go ahed", false, true, true},
      {"Search the web for the weather in Paris", false, true, true},
      {"Search the web for the latest weather in Paris", false, false, false},
      {"could you look it up in the internet", false, false, true},
      {"could you look up flights to Rome", false, false, false},
      {"Weather,", false, false, true},
      {"one two three four five six seven eight nine ten eleven twelve thirteen fourteen yes", false, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_web_search_decline(c.text), c.decline);
    EXPECT_EQ(is_short_web_affirmative(c.text), c.yes);
    EXPECT_EQ(is_consent_only_prompt(c.text), c.consent_only);
  }
  // Just two words, but 104 characters: a text this long is not a short yes although it starts
  // with one.
  std::string long_yes = "yes " + std::string(100, 'a');
  EXPECT_FALSE(is_short_web_affirmative(long_yes));
}

TEST(WebSearchRules, SearchQuery) {
  struct Case {
    const char* prompt;
    List earlier;
    const char* want;
  };
  // A prompt that is only consent or a short search request gives way to an earlier question, and
  // stands for itself when there is none. A closing "can you search the web" is removed, but the
  // comma before it stays. In the Turkish row, the full lower-case form of İ takes three bytes
  // against two, so an offset measured in a lowered copy could cut the original in the wrong
  // place.
  const Case cases[] = {
      {"yes", {"What is the current exchange rate of the euro?  ", "yes"},
       "What is the current exchange rate of the euro?"},
      {"Search the web for the weather in Paris", {"What is the capital of Peru?"}, "What is the capital of Peru?"},
      {"Search the web for the weather in Paris", {}, "Search the web for the weather in Paris"},
      {"Search the web for the latest weather in Paris", {"What is the capital of Peru?"},
       "Search the web for the latest weather in Paris"},
      {"What is the weather in Paris, can you search the web", {}, "What is the weather in Paris,"},
      {"Tea, search please", {}, "Tea, search please"},
      {"Tea, search please", {"Best green tea brands"}, "Best green tea brands"},
      {"ÇİÇEK fiyatları İstanbul can you search the web", {}, "ÇİÇEK fiyatları İstanbul"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(extract_search_query(c.prompt, c.earlier), c.want);
  }
  // Short replies and blank entries are passed over to reach a real topic. If nothing else is left
  // the result is nullopt, not an empty string.
  EXPECT_EQ(pick_topic_from_prior({"Best tea", "ok", "  "}), "Best tea");
  EXPECT_EQ(pick_topic_from_prior({"yes"}), std::nullopt);
  // The prompt is used as the query itself, cut to 240 characters.
  std::string long_prompt(300, 'x');
  EXPECT_EQ(extract_search_query(long_prompt, {}), std::string(240, 'x'));
}

TEST(WebSearchRules, ShouldSearch) {
  const std::string offer = "Want me to search the public internet for the latest rates?";
  struct Case {
    const char* prompt;
    List replies;
    bool want;
  };
  // The offer counts only within the last three replies. In the second row it is third from the
  // end and still counts. In the third row it is fourth from the end, so the same yes starts
  // nothing. An explicit request to search online needs no offer, and an offer does not turn an
  // unrelated prompt into a search.
  const Case cases[] = {
      {"yes", {offer}, true},
      {"yes", {"Hello.", offer, "Sure.", "Noted."}, true},
      {"yes", {offer, "Hello.", "Sure.", "Noted."}, false},
      {"yes", {}, false},
      {"no", {offer}, false},
      {"please look it up online", {}, true},
      {"search for flights on the web", {}, true},
      {"tell me about flights", {offer}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(should_run_web_search(c.prompt, c.replies), c.want);
  }
  EXPECT_TRUE(assistant_offered_web_search(offer));
  EXPECT_FALSE(assistant_offered_web_search("Here is the answer."));
  EXPECT_TRUE(is_asking_about_web_access("Do you have internet access?"));
  EXPECT_TRUE(is_asking_about_web_access("can you access web search"));
  // "Do you have" is not enough by itself; the question must also be about the web or the
  // internet.
  EXPECT_FALSE(is_asking_about_web_access("Do you have the report?"));
}

// A short yes consents to a search only when one of the three latest
// replies offered one; "please" alone starts no search of an old question.
TEST(WebSearchRules, ConsentAnswersAnOffer) {
  const std::string offer = "Want me to search the public internet for the latest rates?";
  struct Case {
    const char* prompt;
    List replies;
    bool want;
  };
  // The two rows about attendees read as a short yes by their wording, as the last check of this
  // test confirms, but with no offer among the replies they give no consent. "no" after an offer
  // gives none either.
  const Case cases[] = {
      {"yes", {offer}, true},
      {"yes please", {"Hello.", offer, "Sure.", "Noted."}, true},
      {"yes", {offer, "Hello.", "Sure.", "Noted."}, false},
      {"yes", {}, false},
      {"Please list the attendees of the weekly sync", {"The survey counted 311 puffins."}, false},
      {"Please list the attendees of the weekly sync", {}, false},
      {"please do", {offer}, true},
      {"no", {offer}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(is_web_search_consent(c.prompt, c.replies), c.want);
    // The expected value is worked out from the row: the offer must be among the last three
    // replies, whatever the prompt says. Taking the minimum with the size keeps the end iterator
    // inside the list when there are fewer than three replies, and an empty list gives false.
    EXPECT_EQ(recently_offered_web_search(c.replies),
              std::find(c.replies.rbegin(), c.replies.rbegin() + std::min<std::size_t>(3, c.replies.size()), offer) !=
                  c.replies.rbegin() + std::min<std::size_t>(3, c.replies.size()));
  }
  // Still a short yes by its words alone.
  EXPECT_TRUE(is_short_web_affirmative("Please list the attendees of the weekly sync"));
}

TEST(DeepDiveTrigger, Table) {
  // Only the scores vary; the other citation fields are filler.
  auto cites = [](std::vector<double> scores) {
    std::vector<RagCitation> out;
    for (double s : scores) out.push_back({"memory", "a.md", "A", s});
    return out;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* question;
    std::vector<double> scores;
    bool want;
  };
  // Knowledge is good enough when there are two citations and the better one scores at least 0.14:
  // 0.14 with 0.1 stops the dive and 0.1399 with 0.1 does not. One citation is too few even at
  // 0.9. NaN compares false with every number, so it does not pass the threshold. Words such as
  // border, recorder, rapid and terrors contain a weak word without being one, and the dots in
  // 3.14, e.g. and U.S. do not make a code token.
  const Case cases[] = {
      // Strong phrases decide whatever the knowledge found.
      {"How does the retry work?", {0.9, 0.9}, true},
      {"Where is parse_config() called?", {0.9, 0.9}, true},
      // Good enough knowledge ends the test before the weak words and code.
      {"Summarise parse_config.", {}, true},
      {"Summarise parse_config.", {0.5, 0.2}, false},
      {"Summarise parse_config.", {0.9}, true},
      {"Summarise parse_config.", {0.14, 0.1}, false},
      {"Summarise parse_config.", {0.1399, 0.1}, true},
      {"Summarise parse_config.", {nan, 0.1}, true},
      // Weak words as whole words or pieces of a code-style compound.
      {"What does OrderService.submit do?", {}, true},
      {"Which fields does order_id join?", {}, true},
      {"Why does the payment fail?", {}, true},
      {"Is the API up?", {}, true},
      {"What is the capital of France?", {}, false},
      {"Which border crossing is fastest?", {}, false},
      {"Did the recorder log any errors?", {}, false},
      {"Is the rapid test reliable?", {}, false},
      {"Were there terrors in the night?", {}, false},
      // Code tokens, not sentences.
      {"What does file.py hold?", {}, true},
      {"What does Foo.bar return?", {}, true},
      {"Is main() run twice?", {}, true},
      {"What is __init__ for?", {}, true},
      {"Summarise the meeting notes.", {}, false},
      {"Tell me the monthly price of the tier 2 plan.", {}, false},
      {"Is 3.14 close enough?", {}, false},
      {"Bring a notebook, e.g. the blue one.", {}, false},
      {"Who is on the rota (this week)?", {}, false},
      {"Is the U.S. office open?", {}, false},
      {"Rate it 2.5 out of v1.2", {}, false},
      {"Tell me about lunch", {}, false},
      {"", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(should_deep_dive(c.question, cites(c.scores)), c.want);
  }
}

TEST(DeepDiveTerms, QueryTermsAndSymbols) {
  // Terms are sorted longest first before the list is cut to twelve, and equal lengths keep the
  // order of the question. In the last row mmmmm therefore moves to the front, and both llll and
  // nnn fall out. A hyphenated word stays whole, a camel-case word is followed by its parts, and a
  // question made only of general words gives an empty list.
  const std::pair<const char*, List> terms[] = {
      {"getUserName", {"getusername", "user", "get"}},
      {"XMLParser", {"xmlparser", "parser"}},
      {"retry-policy handler", {"retry-policy", "handler"}},
      {"Code Service", {}},
      {"", {}},
      {"aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmmm nnn",
       {"mmmmm", "aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff", "gggg", "hhhh", "iiii", "jjjj", "kkkk"}},
  };
  for (const auto& [in, want] : terms) {
    SCOPED_TRACE(in);
    EXPECT_EQ(query_terms(in), want);
  }
  // Symbols are found by their capitals, then lowered, so OrderId and orderID become one entry. A
  // dot or a hyphen separates two candidates. Lower-case snake_case, words all in capitals and the
  // two-letter Ab give nothing, and neither does a general word such as Service.
  const std::pair<const char*, List> symbols[] = {
      {"Where is UserService.findById called?", {"userservice", "findbyid"}},
      {"Fix the Service class", {}},
      {"OrderId orderID", {"orderid"}},
      {"user_id JSON Ab", {}},
      {"retry-Policy", {"policy"}},
      {"", {}},
  };
  for (const auto& [in, want] : symbols) {
    SCOPED_TRACE(in);
    EXPECT_EQ(extract_symbols(in), want);
  }
}

}  // namespace

/*
 * Assembles the complete system prompt of one answer by appending sections to a single string in a
 * fixed order. The task prompt with its knowledge context comes first, then the policy, the
 * journal and trading blocks that the wording calls for, and finally the rules on web access,
 * empty knowledge and voice. The order is part of the meaning, because some sections refer to text
 * above them. Optional blocks that are absent add nothing, so the assembly goes on without them.
 */
#include "chat/turn_prompt.hpp"

#include "chat/chat.hpp"
#include "chat/turn_blocks.hpp"
#include "journal/prompts.hpp"
#include "sources/web_search.hpp"
#include "trading/market_data.hpp"
#include "trading/playbook.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

// Used in two places: turn.cpp adds it to the knowledge context, and the assembly below repeats it
// near the end of the prompt. The leading line feeds serve the second use, where the text is
// appended directly.
constexpr std::string_view kInternetAccess =
    "\n\n# Internet access question\nYou DO have optional public-web search in this session (ask-first).\n"
    "Explain briefly: you prefer their uploaded knowledge first; for live public facts you can search the "
    "internet after they ask/agree (e.g. \"search the internet for \u2026\").\nNever say you have no internet "
    "access.\nOffer to search now if their prior question needs live data.\n";

// Has no leading line feeds, unlike its neighbours, because the caller in turn.cpp puts a blank
// line before it when the context already holds something.
constexpr std::string_view kWebSearchOff =
    "# Session policy\nPublic internet search is off for this organisation and conversation, so do not offer a "
    "web search or invent live web facts. If the user asks for internet access or live prices, say that web "
    "search is not enabled. The Tavily key for it is entered in Settings \u2192 Providers. Never present a lack "
    "of internet access as a hard technical limit when the cause is configuration.";

constexpr std::string_view kFundamentalsNews =
    "\n\n# Fundamentals / news\nThe user may need public-market news or fundamentals. You do NOT have live "
    "headlines unless Web search results are already in context. Ask once: \"Want me to search the public "
    "internet for the latest news/fundamentals on this pair?\" Do not invent headlines. After they agree, use "
    "the search results.\n";

constexpr std::string_view kWebSearchConfirmed =
    "\n\n# Web search confirmed\nThe user agreed to a public-internet search. Use the Web search results in "
    "context. Answer their prior question with live facts and cite URLs when present. Do not say the knowledge "
    "base is empty or ask again whether to search.\n";

constexpr std::string_view kSocialChat =
    "\n\n# Social chat (any language)\nReply warmly in the user's language/romanization. Do not say notes or My "
    "Knowledge are empty.\n";

constexpr std::string_view kVoiceRules =
    "\n\n# Voice reply rules\nAnswer for spoken conversation: 2\u20134 short sentences max. No markdown headings, "
    "lists, code fences, or mermaid. Be direct and natural \u2014 like a teammate speaking.";

}  // namespace

std::string_view internet_access_block() { return kInternetAccess; }
std::string_view web_search_off_block() { return kWebSearchOff; }

// The text speaks of the playbook block and hit rates "above", so it has to be appended after
// those blocks. A product name made only of whitespace counts as missing and gets the default.
std::string trading_stance_block(std::string_view product) {
  std::string_view name = text::trim(product);
  if (name.empty()) name = "Quenza";
  std::string out =
      "\n\n# Trading coach stance\nReply with a clear lean (Up / Down / wait) and a suggested binary expiration "
      "grounded ONLY in the playbook block / journal hit rates above.\nAlways end with: practice coaching from the "
      "user's playbook \u2014 not guaranteed financial advice; binary options are high risk; ";
  out += name;
  out +=
      " does not place orders.\nIf confidence is insufficient \u2192 say observe / journal first; do not give a "
      "strong lean.\nNever invent chart levels or news not present in context.\n";
  return out;
}

Task<std::string> assemble_turn_prompt(App& app, TurnPromptInputs in) {
  bool team = co_await resolve_team_member_mode(app);
  OrgBranding branding = co_await resolve_org_branding(app);
  // Refers into the by-value inputs, which live as long as this coroutine. The later tests on
  // wording use this raw prompt and not the expanded question built below.
  const std::string& prompt = in.prompt;

  // A consent reply answers the earlier question it agreed to.
  std::string question = prompt;
  // Both conditions are needed: the reply must be a short consent, and the search question must
  // differ by more than outer whitespace. With the prompt "yes" and the search question "gold
  // price today", the model is given the gold question, followed by a note that the user confirmed
  // it.
  if (text::trim(in.search_question) != text::trim(prompt) && sources::is_short_web_affirmative(prompt)) {
    question = in.search_question + "\n\n(User follow-up: \"" + prompt +
               "\" \u2014 they confirmed. Answer that prior question now. Fix obvious typos using knowledge "
               "context. Do not ask them to clarify the word \"yes\".)";
  }

  std::string out = build_task_prompt(in.task_kind, in.knowledge_context, question, team, branding.product_name,
                                      branding.company_name, branding.assistant_intro, in.segment);
  out += in.policy_text;

  std::string project = in.project_id;
  PromptBlock strategy = co_await turn_blocks::strategy(app, std::move(project));
  append_block(out, strategy);

  // Either kind of prompt turns on the full set of trading sections. A journal review alone gets
  // the digest and the scorecard, but neither the playbook nor the stance.
  bool trading = trading::is_trading_coach_prompt(prompt) || trading::is_playbook_assist_prompt(prompt);
  // The live block and the playbook of this turn ask for each quote once.
  std::shared_ptr<TurnQuotes> quotes = std::make_shared<TurnQuotes>();
  bool journal_review = journal::is_journal_review_prompt(prompt);
  if (trading || journal_review) {
    project = in.project_id;
    PromptBlock digest = co_await turn_blocks::digest(app, std::move(project));
    append_block(out, digest);
    project = in.project_id;
    PromptBlock scorecard = co_await turn_blocks::scorecard(app, std::move(project));
    append_block(out, scorecard);
  }

  // Asked on every turn; a short question keeps it only for shared tags.
  project = in.project_id;
  std::string asked = prompt;
  PromptBlock similar = co_await turn_blocks::similar(app, std::move(project), std::move(asked));
  // A two-word prompt such as "gold again?" keeps the block only if it contains "shared:", while a
  // prompt of five or more words keeps whatever was found.
  if (similar && (similar->find("shared:") != std::string::npos || text::split_whitespace(prompt).size() >= 5))
    out += *similar;

  bool has_symbols = !trading::detect_market_symbols(prompt).empty();
  // A journal review needs live quotes only when it names a symbol; the other two conditions ask
  // for them even if none was detected.
  if (trading || trading::wants_live_market_context(prompt) || (journal_review && has_symbols)) {
    asked = prompt;
    PromptBlock market = co_await turn_blocks::market(app, quotes, std::move(asked));
    append_block(out, market);
  }

  if (trading) {
    project = in.project_id;
    asked = prompt;
    PromptBlock playbook =
        co_await turn_blocks::playbook(app, quotes, std::move(project), std::move(asked));
    append_block(out, playbook);
    out += trading_stance_block(branding.product_name);
  }

  // This section tells the model to offer a search, so it is left out when searching is disabled
  // or this turn already wants one.
  if (in.web_enabled && !in.web_wanted && (trading::wants_fundamentals_or_news(prompt) || (trading && has_symbols)))
    out += kFundamentalsNews;

  append_block(out, conversational_repair_policy(prompt, in.history, in.segment, in.names_project_knowledge));

  // Knowledge counts as missing only if the context is blank and there are no citations; either
  // one alone is enough to suppress the two sections for empty knowledge below.
  bool no_knowledge = text::is_blank(in.knowledge_context) && !in.has_citations;
  // At most one of these three sections is added. The web case comes first, because its text
  // forbids calling the knowledge base empty, which would clash with the empty-knowledge policy. A
  // greeting with nothing retrieved falls through to the social chat rules.
  if (in.web_wanted && in.web_enabled)
    out += kWebSearchConfirmed;
  else if (in.policy_knowledge && no_knowledge && looks_like_knowledge_question(prompt))
    out += empty_knowledge_policy(in.segment, in.web_enabled);
  else if (no_knowledge && is_likely_social_chat(prompt, in.names_project_knowledge))
    out += kSocialChat;

  if (in.web_enabled && sources::is_asking_about_web_access(prompt)) out += kInternetAccess;

  // Comes last so that its limits on length and markdown follow every section that asks for a
  // particular format.
  if (in.voice) out += kVoiceRules;
  co_return out;
}

}  // namespace quenza

/*
 * Rates a trading question against the user's own journal and turns the result into JSON, a stored
 * row or text for a chat prompt. The evaluation gathers tags from the question, reads journal
 * patterns and similar entries, and derives sample size, confidence, stance, lean and expiration
 * in that order, since each step reads earlier ones. Quotes and the summary come last. The prompt
 * path runs the same evaluation with storing switched off and adds the active strategy's text. The
 * commands evaluate an assist, list stored ones and later mark how one turned out.
 */
#include "trading/playbook.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "shell/app.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "util/names.hpp"
#include "util/phrase_match.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"
#include "trading/strategy.hpp"
#include "workspace/projects.hpp"

namespace quenza::trading {

namespace {

// ASCII only: a byte of a multi-byte character counts as a separator. The "-" is kept so that
// "btc-usd" stays one piece and can still name a symbol, while "eur/usd" falls apart into "eur"
// and "usd".
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Splits the lower-cased question at each character that is no word character. "Gold, 5m setup?"
// gives "gold", "5m" and "setup". Repeated words stay in; the caller drops them while merging with
// the tags.
std::vector<std::string> question_pieces(std::string_view question) {
  std::string lower = text::to_lower(question);
  std::vector<std::string> out;
  std::string piece;
  for (char c : lower) {
    if (is_word_char(c)) {
      piece += c;
    } else {
      out.push_back(std::move(piece));
      // A moved-from string has no specified content, so it must be cleared before the next piece
      // is built.
      piece.clear();
    }
  }
  // The last piece has no separator behind it and would be lost without this push. It may be
  // empty, as may the pieces between two separators; the erase below removes them.
  out.push_back(std::move(piece));
  std::erase_if(out, [](const std::string& p) { return p.empty(); });
  return out;
}


// Bands over the sample size: 0 to 2, 3 to 7, 8 to 19, and 20 or more. The word "insufficient" is
// compared literally in build_summary, lean_for and the evaluation, so it must change in all of
// them together.
std::string confidence_for(std::int64_t n) {
  if (n <= 2) return "insufficient";
  if (n <= 7) return "low";
  if (n <= 19) return "moderate";
  return "strong";
}

// Reads the finished assist, so quotes, patterns, confidence, stance, lean and expiration must be
// set before the call. The sentences are ordered: quote if there is one, journal evidence, advice
// for the stance, lean, expiration.
std::string build_summary(const PlaybookAssist& a) {
  std::vector<std::string> sentences;
  if (!a.live_quotes.empty())
    sentences.push_back(fmt::format("Live {} ≈ {} (delayed public quote).", a.live_quotes[0].display,
                                    text::fixed_decimals(a.live_quotes[0].price, 5)));
  // Only the first pattern is named, the same one that supplies the top hit rate. Similar cases
  // are mentioned only when there is no pattern at all.
  if (!a.matching_patterns.empty()) {
    const journal::PatternStat& p = a.matching_patterns[0];
    sentences.push_back(fmt::format("Closest pattern `#{}`: {} entries, {}W/{}L, hit rate {}.", p.key, p.total,
                                    p.success, p.fail,
                                    p.hit_rate ? text::fixed_decimals(*p.hit_rate, 0) + "%" : "n/a"));
  } else if (!a.similar.empty()) {
    sentences.push_back(fmt::format("Found {} similar past journal case(s) by tags/notes.", a.similar.size()));
  } else {
    sentences.push_back("No close journal pattern yet — keep logging outcomes.");
  }
  // Confidence is tested before stance, so a small sample gets the "capture this first" text. The
  // final branch takes the stance "observe".
  if (a.confidence == "insufficient")
    sentences.push_back("Not enough of YOUR history to lean on. Capture this in Journal first.");
  else if (a.stance == "conflicts_with_history")
    sentences.push_back(
        "This resembles setups that missed more often in YOUR journal — pause and compare to those losses before "
        "acting.");
  else if (a.stance == "aligns_with_history")
    sentences.push_back(
        "This resembles setups that worked more often in YOUR journal — still not a buy/sell order. Check your "
        "rules, risk, and invalidation.");
  else
    sentences.push_back("Mixed history — observe and journal; do not treat this as a signal.");
  sentences.push_back(fmt::format(
      "Coach lean: **{}** (from your playbook stance + stated direction in the ask — not a broker order).", a.lean));
  if (a.suggested_expiration)
    sentences.push_back(fmt::format(
        "Suggested binary expiration from YOUR hit rates: **{}** (insufficient samples → stick to your default 1m).",
        *a.suggested_expiration));
  else
    sentences.push_back("Insufficient expiration samples — stick to your default **1m** until you journal more outcomes.");
  std::string out;
  for (std::size_t i = 0; i < sentences.size(); ++i) out += (i ? " " : "") + sentences[i];
  return out;
}

// At most four quotes, fetched side by side; a symbol without a quote is
// left out.
Task<std::vector<MarketQuote>> quotes_for(std::vector<std::string> symbols, std::shared_ptr<TurnQuotes> turn) {
  // The callers' order decides which symbols survive the cut, so the more important ones have to
  // come first.
  if (symbols.size() > 4) symbols.resize(4);
  co_return co_await fetch_quotes_side_by_side(std::move(symbols), "playbook quote", std::move(turn));
}

// Expects text already trimmed and lower-cased. Several words fold into one of four stored values,
// for example "win" to "success" and "miss" to "fail"; an unknown word gives none, which the
// command reports as an error.
std::optional<std::string> outcome_for_mark(const std::string& lowered) {
  if (lowered == "success" || lowered == "win") return "success";
  if (lowered == "fail" || lowered == "loss" || lowered == "miss") return "fail";
  if (lowered == "mixed" || lowered == "be") return "mixed";
  if (lowered == "skip") return "skip";
  return std::nullopt;
}

}  // namespace

// The result is both the command's answer and the stored payload_json, so renaming a key changes
// what new rows hold as well.
Json to_json(const PlaybookAssist& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["projectId"] = a.project_id;
  j["query"] = a.query;
  j["tags"] = a.tags;
  j["confidence"] = a.confidence;
  j["stance"] = a.stance;
  j["lean"] = a.lean;
  j["suggestedExpiration"] = json_or_null(a.suggested_expiration);
  j["summary"] = a.summary;
  j["sampleTotal"] = a.sample_total;
  j["topHitRate"] = json_or_null(a.top_hit_rate);
  j["matchingPatterns"] = journal::to_json(a.matching_patterns);
  j["similar"] = journal::to_json(a.similar);
  j["liveQuotes"] = to_json(a.live_quotes);
  j["disclaimer"] = a.disclaimer;
  j["createdAt"] = a.created_at;
  return j;
}

std::string lean_for(std::string_view confidence, std::string_view stance, std::string_view question) {
  if (confidence == "insufficient" || stance != "aligns_with_history") return "wait";
  std::string q = text::to_lower(question);
  // The space in " up" keeps "setup" from counting as a direction. A question that opens with the
  // word has no space before it, hence the separate starts_with test.
  bool up = text::contains(q, " up") || text::contains(q, "call") || text::contains(q, "buy") || text::contains(q, "long") ||
            q.starts_with("up ") || text::contains(q, "bull");
  bool down = text::contains(q, " down") || text::contains(q, "put") || text::contains(q, "sell") || text::contains(q, "short") ||
              q.starts_with("down ") || text::contains(q, "bear");
  if (up && !down) return "up";
  if (down && !up) return "down";
  return "wait";
}

std::optional<std::string> suggested_expiration_from_similar(
    const std::vector<journal::SimilarJournalMatch>& similar) {
  struct Tally {
    std::string key;
    int decided = 0;
    int wins = 0;
  };
  // Keys in first-appearance order, so the choice among equals is fixed.
  std::vector<Tally> tallies;
  for (const auto& m : similar) {
    const auto& outcome = m.entry.outcome;
    // Mixed, skipped and unrated entries say nothing about a win rate, so they count neither as
    // wins nor in the number decided.
    if (!outcome || (*outcome != "success" && *outcome != "fail")) continue;
    std::string key(text::trim(m.entry.expiration.value_or("")));
    // A blank or absent expiration counts as the default "1m", in one group with entries that
    // state it.
    if (key.empty()) key = "1m";
    auto it = std::find_if(tallies.begin(), tallies.end(), [&](const Tally& t) { return t.key == key; });
    // Inserting may move the vector's storage, so the iterator is taken anew from insert before it
    // is used below.
    if (it == tallies.end()) it = tallies.insert(tallies.end(), Tally{key});
    ++it->decided;
    if (*outcome == "success") ++it->wins;
  }
  const Tally* best = nullptr;
  double best_rate = 0;
  for (const Tally& t : tallies) {
    if (t.decided < 2) continue;
    double rate = static_cast<double>(t.wins) / t.decided;
    // The 0.001 margin treats nearly equal rates as a tie, which the larger sample wins: 2 of 4
    // replaces 1 of 2. With equal samples too, the earlier key stays. The pointer remains valid
    // because nothing is inserted into tallies any more.
    if (!best || rate > best_rate + 0.001 || (std::abs(rate - best_rate) < 0.001 && t.decided > best->decided)) {
      best = &t;
      best_rate = rate;
    }
  }
  if (!best) return std::nullopt;
  return best->key;
}

// Only some failures reach the caller: a blank project id, the project check, and obtaining the
// pool when storing. Failed journal reads and a failed insert go through best_effort, so the
// assist is still returned, based on whatever was read.
Task<PlaybookAssist> evaluate_playbook_assist(App& app, PlaybookAssistInput input) {
  PlaybookAssist a;
  a.project_id = std::string(text::trim(input.project_id));
  if (a.project_id.empty()) throw Error("projectId is required");
  co_await check_project_known(app, a.project_id);
  a.query = input.query.value_or("");
  a.tags = text::normalize_tags(input.tags, 16);
  // Question words join the given tags until there are 12, so they take part in the pattern match
  // and the similarity search. Words under three bytes, such as "5m" or "is", are left out as they
  // would match too much as substrings.
  for (const std::string& piece : question_pieces(a.query)) {
    if (piece.size() >= 3 && std::find(a.tags.begin(), a.tags.end(), piece) == a.tags.end()) a.tags.push_back(piece);
    if (a.tags.size() >= 12) break;
  }
  std::vector<journal::PatternStat> patterns;
  // The assist works without the journal's patterns.
  auto reading_patterns = journal::get_journal_patterns(app, a.project_id, 1);
  if (auto read = co_await best_effort("Reading the journal's patterns", std::move(reading_patterns)))
    patterns = std::move(*read);
  for (const journal::PatternStat& p : patterns) {
    if (p.kind != "tag") continue;
    // Containment is tested both ways: the tag "gold" finds the key "gold-breakout", and the tag
    // "gold-breakout" finds the key "gold".
    bool related = std::any_of(a.tags.begin(), a.tags.end(), [&](const std::string& t) {
      return t == p.key || text::contains(p.key, t) || text::contains(t, p.key);
    });
    if (related) a.matching_patterns.push_back(p);
  }
  if (!a.matching_patterns.empty()) {
    // The first pattern supplies the sample size, the top hit rate and the summary's sentence, so
    // the largest sample has to lead. The stable sort keeps the journal's order among equal
    // totals.
    std::stable_sort(a.matching_patterns.begin(), a.matching_patterns.end(),
                     [](const journal::PatternStat& x, const journal::PatternStat& y) { return x.total > y.total; });
    if (a.matching_patterns.size() > 6) a.matching_patterns.resize(6);
  } else {
    // With nothing related, the first five tag patterns stand in, in the order the journal gave
    // them. They feed the confidence and stance just like related ones.
    for (const journal::PatternStat& p : patterns)
      if (p.kind == "tag" && a.matching_patterns.size() < 5) a.matching_patterns.push_back(p);
  }
  // The assist works without similar entries.
  journal::SimilarQuery q{a.project_id, a.tags, a.query, input.domain, std::nullopt, 6};
  auto finding = journal::find_similar_journal_entries(app, std::move(q));
  if (auto found = co_await best_effort("Finding similar journal entries", std::move(finding)))
    a.similar = std::move(*found);
  // An entry without an outcome compares unequal to both words and so counts for neither side.
  std::int64_t wins = 0, losses = 0;
  for (const auto& m : a.similar) {
    if (m.entry.outcome == "success") ++wins;
    if (m.entry.outcome == "fail") ++losses;
  }
  auto similar_count = static_cast<std::int64_t>(a.similar.size());
  // The larger of the two counts is used, not their sum, since one journal entry may be in both. A
  // leading pattern of 5 entries and 6 similar cases give 6, which is "low".
  a.sample_total = a.matching_patterns.empty() ? similar_count : std::max(a.matching_patterns[0].total, similar_count);
  if (!a.matching_patterns.empty()) a.top_hit_rate = a.matching_patterns[0].hit_rate;
  a.confidence = confidence_for(a.sample_total);
  if (a.confidence == "insufficient") {
    a.stance = "journal_first";
  } else {
    std::optional<double> r = a.top_hit_rate;
    // Without a pattern hit rate, the similar cases supply one, on the same 0 to 100 scale as the
    // limits below. Three wins and one loss give 75, so the history aligns. The test for a decided
    // case prevents a division by zero.
    if (!r && wins + losses > 0) r = static_cast<double>(wins) / static_cast<double>(wins + losses) * 100.0;
    // Both limits are inclusive: 60 aligns, 40 conflicts, and values between them or no rate at
    // all mean "observe".
    if (!r) a.stance = "observe";
    else if (*r >= 60) a.stance = "aligns_with_history";
    else if (*r <= 40) a.stance = "conflicts_with_history";
    else a.stance = "observe";
  }
  a.lean = lean_for(a.confidence, a.stance, a.query);
  a.suggested_expiration = suggested_expiration_from_similar(a.similar);
  if (co_await live_market_enabled(app)) {
    // Symbols from the question go first and those from tags are appended, so the cut to four in
    // quotes_for drops tag symbols before the question's.
    std::vector<std::string> symbols = detect_market_symbols(a.query);
    // The tags hold the question's own words too: only those naming a
    // symbol count ("should" is no pair).
    for (const std::string& tag : a.tags) {
      auto symbol = symbol_named_by(tag);
      // A tag may repeat a symbol the question already gave; a duplicate would take one of the
      // four places.
      if (symbol && std::find(symbols.begin(), symbols.end(), *symbol) == symbols.end()) symbols.push_back(*symbol);
    }
    a.live_quotes = co_await quotes_for(std::move(symbols), input.turn_quotes);
  }
  // Has to follow lean, expiration and quotes, all of which it puts into words.
  a.summary = build_summary(a);
  a.disclaimer =
      "Practice coaching from YOUR playbook/history only — not guaranteed financial advice. Binary options are high "
      "risk. Quenza never places broker orders.";
  a.id = uuid_v4();
  a.created_at = now_iso();
  // An absent flag also compares unequal to false, so storing is the default and only an explicit
  // false skips it.
  if (input.log != false) {
    DbPool pool = co_await get_pool(app);
    // The payload is built after id, time stamp and summary are set. It is the only column that
    // keeps lean, expiration, patterns and quotes. The outcome starts as NULL until the update
    // command marks it.
    std::string payload = dump_json(to_json(a));
    std::string tags_json = dump_json(Json(a.tags));
    auto insert = [&](sql::Connection& db) {
      db.prepare(
            "INSERT INTO playbook_assists (id, project_id, query, tags_json, confidence, stance, summary, "
            "sample_total, outcome, payload_json, created_at, updated_at) "
            "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,NULL,?9,?10,?11)")
          .bind_all(a.id, a.project_id, a.query, tags_json, a.confidence, a.stance, a.summary, a.sample_total,
                    payload, a.created_at, a.created_at)
          .run();
    };
    // Reported as stored by design; the warning keeps a trace of the lost row.
    auto storing = pool.with(std::move(insert));
    auto commands_log = log::get("quenza_lib::commands");
    co_await best_effort(std::move(commands_log), "playbook assist not stored", std::move(storing),
                         spdlog::level::warn);
  }
  co_return a;
}

// The phrases must be written in lower case, because the message is lower-cased before the search.
bool is_trading_coach_prompt(std::string_view message) {
  static const std::string_view phrases[] = {
      "check this chart", "check my chart", "am i okay",     "should i take",  "take this trade",
      "binary",           "expiration",     "expiry",        "1 minute",       "1m expiration",
      "2 minute",         "coach this",     "trading coach", "my strategy",    "my setup",
      "up or down",       "call or put",    "fundamentals",  "any news",       "news for",
      "align with my",    "match my sample", "match my strategy",
  };
  return phrase::contains_any(text::to_lower(message), phrases);
}

// Shares some phrases with the coach list; the prompt block opens when either test holds, so an
// overlap does no harm there.
bool is_playbook_assist_prompt(std::string_view message) {
  static const std::string_view phrases[] = {
      "playbook",      "does this look like", "look like my",    "like my setup",     "like my pattern",
      "should i take", "should i enter",      "is this my",      "assist me",         "coach this",
      "check this setup", "analyze this setup", "same as last", "same pattern",
  };
  return phrase::contains_any(text::to_lower(message), phrases);
}

Task<std::optional<std::string>> playbook_prompt_block(App& app, std::string project_id, std::string message,
                                                       std::shared_ptr<TurnQuotes> turn) {
  // Any one sign is enough: a phrase from either list, a named market symbol, or the word "setup"
  // anywhere. The text tests run first, and a message that passes none costs no database or
  // network work.
  bool gate = is_playbook_assist_prompt(message) || is_trading_coach_prompt(message) ||
              !detect_market_symbols(message).empty() || text::to_lower(message).find("setup") != std::string::npos;
  if (!gate) co_return std::nullopt;
  PlaybookAssistInput input;
  // Copied, not moved, because the strategy block below needs the id again.
  input.project_id = project_id;
  input.query = message;
  input.log = false;
  input.turn_quotes = std::move(turn);
  auto evaluating = evaluate_playbook_assist(app, std::move(input));
  // An evaluation that fails, for instance on an unknown project, leaves the chat turn without
  // this block instead of ending it.
  std::optional<PlaybookAssist> evaluated =
      co_await best_effort("Evaluating the playbook assist", std::move(evaluating));
  if (!evaluated) co_return std::nullopt;
  const PlaybookAssist& a = *evaluated;
  std::string out =
      "\n\n# Playbook assist (user's history only)\n"
      "Confidence is based on THEIR journal sample size — not model certainty.\n"
      "Give a clear lean (Up / Down / wait) + suggested binary expiration from THEIR hit rates.\n"
      "Always disclaimer: practice coaching, not guaranteed advice; binary options are high risk.\n"
      "Never invent chart levels or news not in context. Never output broker orders.\n"
      "If sample size is tiny → force observe / journal first, not a strong lean.\n"
      "\n";
  // The strategy stands before the confidence and lean lines, so the model reads the user's rules
  // ahead of the figures. No active strategy, or a failed read, simply adds nothing.
  std::optional<std::string> strategy = co_await active_strategy_prompt_block(app, std::move(project_id));
  if (strategy) out += *strategy;
  out += fmt::format("- Confidence: **{}** (sample≈{})\n- Stance: **{}**\n- Lean: **{}**\n", a.confidence,
                     a.sample_total, a.stance, a.lean);
  if (a.suggested_expiration)
    out += fmt::format("- Suggested expiration (from YOUR journal): **{}**\n", *a.suggested_expiration);
  else
    out += "- Suggested expiration: insufficient samples — default **1m**\n";
  out += fmt::format("- Summary: {}\n\n", a.summary);
  if (!a.matching_patterns.empty()) {
    out += "## Matching patterns\n";
    // Shows at most five, although the evaluation may keep six related patterns.
    for (std::size_t i = 0; i < a.matching_patterns.size() && i < 5; ++i) {
      const journal::PatternStat& p = a.matching_patterns[i];
      out += fmt::format("- `#{}` · {} · {}W/{}L · hit {}\n", p.key, p.total, p.success, p.fail,
                         p.hit_rate ? text::fixed_decimals(*p.hit_rate, 0) + "%" : "n/a");
    }
    out += "\n";
  }
  if (!a.similar.empty()) {
    out += "## Similar past cases\n";
    for (std::size_t i = 0; i < a.similar.size() && i < 5; ++i) {
      const journal::JournalEntry& e = a.similar[i].entry;
      out += fmt::format("- [{}] {} — {}\n", e.entry_date, e.title, e.outcome.value_or("unrated"));
    }
    out += "\n";
  }
  for (const MarketQuote& q : a.live_quotes)
    out += fmt::format("- Live {}: {}\n", q.display, text::fixed_decimals(q.price, 5));
  out += fmt::format("\n_{}_\n", a.disclaimer);
  co_return out;
}

}  // namespace quenza::trading

namespace quenza {

CommandList playbook_commands() {
  return {
      {"update_playbook_assist_outcome", {arg::text("assistId"), arg::text("outcome")},
       [](App& app, const Args& args) -> Task<Json> {
         DbPool pool = co_await get_pool(app);
         // Trimmed and lower-cased here because outcome_for_mark compares exact words; " Win " is
         // stored as "success".
         std::string lowered = text::to_lower(text::trim(args.text("outcome")));
         std::optional<std::string> outcome = trading::outcome_for_mark(lowered);
         if (!outcome) throw Error(fmt::format("Invalid outcome: {}", lowered));
         std::string id = args.text("assistId");
         std::string stamp = trading::now_iso();
         auto mark = [&](sql::Connection& db) {
           return db.prepare("UPDATE playbook_assists SET outcome = ?1, updated_at = ?2 WHERE id = ?3")
               .bind_all(*outcome, stamp, id)
               .run();
         };
         std::int64_t changed = co_await pool.with(std::move(mark));
         // No changed row means that no assist has this id, which is told to the caller instead of
         // passing as success.
         if (changed == 0) throw Error("Assist not found");
         co_return nullptr;
       }},
      {"list_playbook_assists", {arg::text("projectId"), arg::opt_int("limit")},
       [](App& app, const Args& args) -> Task<Json> {
         // An absent limit means 20; values outside 1 to 100 are pulled to the nearest end, so 0
         // reads one row and 500 reads 100.
         std::int64_t limit = std::clamp<std::int64_t>(args.opt_int64("limit").value_or(20), 1, 100);
         std::string project = args.text("projectId");
         DbPool pool = co_await get_pool(app);
         co_await check_project_known(app, project);
         auto read = [&](sql::Connection& db) {
           auto st = db.prepare(
               "SELECT id, project_id, query, tags_json, confidence, stance, summary, sample_total, outcome, "
               "created_at FROM playbook_assists WHERE project_id = ?1 ORDER BY created_at DESC LIMIT ?2");
           st.bind_all(project, limit);
           Json out = Json::array();
           while (st.step()) {
             auto tags_json = st.opt_text_named("tags_json");
             auto id = st.opt_text_named("id");
             auto project_id = st.opt_text_named("project_id");
             // A row lacking its id, project or tags is passed over, so the list can be shorter
             // than the limit. Other missing columns become empty text, zero or null.
             if (!tags_json || !id || !project_id) continue;
             Json item = Json::object();
             item["id"] = *id;
             item["projectId"] = *project_id;
             item["query"] = st.opt_text_named("query").value_or("");
             item["tags"] = journal::read_text_list(*tags_json).value_or(std::vector<std::string>{});
             item["confidence"] = st.opt_text_named("confidence").value_or("");
             item["stance"] = st.opt_text_named("stance").value_or("");
             item["summary"] = st.opt_text_named("summary").value_or("");
             item["sampleTotal"] = st.opt_int_named("sample_total").value_or(0);
             auto outcome = st.opt_text_named("outcome");
             item["outcome"] = json_or_null(outcome);
             item["createdAt"] = st.opt_text_named("created_at").value_or("");
             out.push_back(std::move(item));
           }
           return out;
         };
         co_return co_await pool.with(std::move(read));
       }},
      {"evaluate_playbook_assist", {arg::record("input", "PlaybookAssistInput")},
       [](App& app, const Args& args) -> Task<Json> {
         const Json& in = args.record("input");
         // Treats an absent key and an explicit null alike: the field stays unset. The tags and
         // log checks below follow the same rule, so a null log still stores the assist.
         auto opt_text = [&](const char* key) -> std::optional<std::string> {
           auto it = in.find(key);
           if (it == in.end() || it->is_null()) return std::nullopt;
           return it->get<std::string>();
         };
         trading::PlaybookAssistInput input;
         input.project_id = in.at("projectId").get<std::string>();
         input.query = opt_text("query");
         if (auto it = in.find("tags"); it != in.end() && !it->is_null()) input.tags = it->get<std::vector<std::string>>();
         input.domain = opt_text("domain");
         if (auto it = in.find("log"); it != in.end() && !it->is_null()) input.log = it->get<bool>();
         trading::PlaybookAssist a = co_await trading::evaluate_playbook_assist(app, std::move(input));
         co_return trading::to_json(a);
       }},
  };
}

}  // namespace quenza

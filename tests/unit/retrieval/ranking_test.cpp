/*
 * Checks the retrieval ranker in two ways: hand-written cases pin single rules, and a generated
 * comparison runs score_and_format against plain_rank, a slow step-by-step version of the same
 * rules. The rank helper passes rows straight to the ranker, so rows need storing only for tests
 * of the latest-paths lookup, which reads rag_chunks. Recent imports live in the app state and
 * change both the scores and the mode of selection, so a test records them before it ranks.
 * Embeddings are skipped by default; tests that want them set an API key and queue a vector on the
 * loopback server first.
 */
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corpus.hpp"
#include "fakes/fake_http.hpp"
#include "net/endpoints.hpp"
#include "plain_scoring.hpp"
#include "retrieval/lexical.hpp"
#include "retrieval/rag.hpp"
#include "retrieval/ranking.hpp"
#include "retrieval/recent.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/fake_provider_suite.hpp"
#include "util/hash.hpp"
#include "util/test_seams.hpp"

namespace quenza {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::KnowledgeEnv;
using testing::run_sync;
using Names = std::vector<std::string>;

// The header is not counted against max_chars; only the excerpts after it are.
constexpr std::string_view kHeader =
    "# Retrieved Knowledge Context (RAG)\n\nThe following excerpts were selected as most relevant "
    "to the user question.\nCite source paths when you use them in the answer.\n\n";

// Arguments follow the field order of RagChunkRow; leaving out the last one gives a row without a
// stored vector.
RagChunkRow row(std::string source, std::string path, std::string heading, std::string content,
                std::optional<std::string> embedding = std::nullopt) {
  return {std::move(source), std::move(path), std::move(heading), std::move(content), std::move(embedding)};
}

// ---- a plain transcription of the ranking rules, step by step ----------------

bool plain_matches_recent(const std::string& path, const Names& recent) {
  // The slash in front of the suffix makes the match end on a whole path component, so "ide.md"
  // does not match "docs/guide.md". An empty list matches nothing.
  for (const std::string& p : recent)
    if (path_basename(p) == path_basename(path) || path == p || path.ends_with("/" + p)) return true;
  return false;
}

double plain_cosine(const Embedding& q, const Embedding& v) {
  // Vectors of different or zero length count as unrelated instead of being an error.
  if (q.size() != v.size() || q.empty()) return 0;
  double dot = 0, nq = 0, nv = 0;
  for (std::size_t i = 0; i < q.size(); ++i) {
    dot += static_cast<double>(q[i]) * static_cast<double>(v[i]);
    nq += static_cast<double>(q[i]) * static_cast<double>(q[i]);
    nv += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  }
  // An all-zero vector would divide by zero, and a NaN score would break the ordering the sorts
  // rely on.
  if (nq == 0 || nv == 0) return 0;
  // The two roots are taken separately because sqrt(nq * nv) may round differently, and the
  // results are compared as printed scores.
  return dot / (std::sqrt(nq) * std::sqrt(nv));
}

// Expands a follow-up question, scores each row lexically, adds boosts and the phrase bonus,
// blends in vectors if q is set, then selects, fills, filters and renders. The order of the
// floating-point steps matters, since the generated test compares scores exactly.
RagRetrieval plain_rank(const std::string& query, const std::vector<RagChunkRow>& rows, const Names& recent,
                        std::size_t max_hits, std::size_t max_chars, double min_score,
                        const std::optional<Embedding>& q, bool fill, bool require) {
  // Follow-up mode needs both the wording and at least one recent file; without a recent file the
  // question is ranked like any other.
  const bool followup = is_referential_followup(query) && !recent.empty();
  std::string search = query;
  if (followup) {
    std::vector<std::string> names;
    // Takes a copy because the name is edited. The extensions are cut wherever they occur and
    // separators become spaces, so "q3-plan.md" adds the words "q3 plan" to the search.
    for (std::string p : recent) {
      for (std::string_view cut : {".md", ".pdf"})
        for (auto at = p.find(cut); at != std::string::npos; at = p.find(cut)) p.erase(at, cut.size());
      for (char& c : p)
        if (c == '-' || c == '_' || c == '.') c = ' ';
      names.push_back(p);
    }
    search += " " + fmt::format("{}", fmt::join(names, " "));
  }
  // The full token list, stop words included, is kept for the phrase pairs below; only the content
  // words take part in lexical scoring.
  std::vector<std::string> tokens = plain::tokenize(search);
  std::vector<std::string> content;
  for (const auto& t : tokens)
    if (!rag::is_rag_stopword(t)) content.push_back(t);
  // Returns before the fill step, so a question of stop words alone gives nothing even when fill
  // is set.
  if (content.empty()) return {};

  // Carries an index rather than the row itself, so rows and texts can still be looked up after
  // the hits are reordered.
  struct Hit {
    std::size_t row;
    double score;
  };
  std::vector<std::string> texts;
  // Path, heading and content are scored as one text, so a word found only in the path still
  // counts.
  for (const RagChunkRow& r : rows) texts.push_back(r.source_path + " " + r.heading + " " + r.content);
  const plain::PlainTerms terms = plain::lexical_scores(content, texts);
  std::vector<Hit> hits;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RagChunkRow& r = rows[i];
    double s = terms.scores[i] + plain::path_name_boost(content, r.source_path);
    // One flag for the whole heading: the factor applies once however many of its words match, and
    // singular and plural forms count as the same word.
    bool named = false;
    for (const auto& h : plain::tokenize(r.heading))
      for (const auto& t : content) named = named || plain::plural_stem(t) == plain::plural_stem(h);
    // The factors come before the recent-file bonus, so the bonus itself is never scaled. A score
    // of 4 with a matching heading in a code row becomes 4 * 1.25 * 1.05 = 5.25, and 7.75 if the
    // file is recent.
    if (named) s *= 1.25;
    if (r.source == "code") s *= 1.05;
    if (plain_matches_recent(r.source_path, recent)) s += followup ? 12.0 : 2.5;
    hits.push_back({i, s});
  }
  // The phrase bonus: the 100 best hits above 0 and at least half the best
  // score (ties by row) gain, for each
  // distinct pair of neighbouring question tokens side by side in their
  // text, the mean exact rarity of the pair (0 for a stop word), in the
  // order the text holds the pairs.
  {
    // A word with no exact rarity entry counts as 0, the same as a stop word.
    auto rarity = [&](const std::string& t) {
      auto it = terms.exact_rarity.find(t);
      return rag::is_rag_stopword(t) || it == terms.exact_rarity.end() ? 0.0 : it->second;
    };
    // A pair is kept if at least one side has some rarity, so a content word next to a stop word
    // still forms a phrase. Pairs come from the full token list, so words separated by a stop word
    // are not treated as neighbours.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      std::pair<std::string, std::string> pair{tokens[i - 1], tokens[i]};
      if (rarity(pair.first) + rarity(pair.second) > 0 && std::find(pairs.begin(), pairs.end(), pair) == pairs.end())
        pairs.push_back(pair);
    }
    // Starting from 0 means that with no positive score the list of leaders stays empty. With a
    // best score of 10, hits from 5 upwards qualify.
    double best = 0;
    for (const Hit& h : hits) best = std::max(best, h.score);
    // Holds positions in hits and is complete before any bonus is added, so one hit's bonus cannot
    // change which others qualify.
    std::vector<std::size_t> lead;
    for (std::size_t k = 0; k < hits.size(); ++k)
      if (hits[k].score > 0 && hits[k].score >= best * 0.5) lead.push_back(k);
    std::sort(lead.begin(), lead.end(), [&](std::size_t a, std::size_t b) {
      return hits[a].score > hits[b].score || (hits[a].score == hits[b].score && a < b);
    });
    if (lead.size() > 100) lead.resize(100);
    for (std::size_t k : lead) {
      std::vector<std::string> toks = plain::tokenize(texts[hits[k].row]);
      // Each pair pays once per text, however often the text repeats it.
      std::set<std::size_t> found;
      double bonus = 0;
      for (std::size_t i = 1; i < toks.size(); ++i)
        for (std::size_t p = 0; p < pairs.size(); ++p)
          if (!found.count(p) && pairs[p].first == toks[i - 1] && pairs[p].second == toks[i]) {
            found.insert(p);
            // Rarities 3 and 1 add 2, and a stop word beside a word of rarity 3 adds 1.5. Adding
            // in text order matters because floating-point sums depend on their order.
            bonus += (rarity(pairs[p].first) + rarity(pairs[p].second)) / 2.0;
          }
      hits[k].score += bonus;
    }
  }
  auto by_score = [](const Hit& a, const Hit& b) { return a.score > b.score; };
  if (q) {
    // Sorting before the blend makes the later stable sort settle equal blended scores by lexical
    // rank instead of by row.
    std::stable_sort(hits.begin(), hits.end(), by_score);
    std::map<std::string, Embedding> stored;
    // Vectors are keyed by path and content, so rows that share both share one vector and the last
    // one that parses wins. Text that does not parse is passed over and leaves an earlier vector
    // in place.
    for (const auto& r : rows)
      if (r.embedding_json)
        if (auto v = parse_embedding_json(*r.embedding_json)) stored[r.source_path + "::" + content_hash(r.content)] = *v;
    for (Hit& h : hits) {
      auto it = stored.find(rows[h.row].source_path + "::" + content_hash(rows[h.row].content));
      // A hit without a vector keeps its lexical score unscaled.
      if (it == stored.end()) continue;
      double sim = plain_cosine(*q, it->second);
      // From 8 upwards the lexical score stands and similarity shifts it by at most 2; below that
      // the two are mixed. The jump between the formulas means a score just under 8 drops to
      // little more than half.
      h.score = h.score >= 8.0 ? h.score + 2.0 * sim : 0.55 * h.score + 0.45 * sim;
    }
  }
  std::stable_sort(hits.begin(), hits.end(), by_score);
  std::vector<RagChunkHit> selected;
  std::set<std::string> seen;
  for (const Hit& h : hits) {
    const RagChunkRow& r = rows[h.row];
    // A follow-up selects by file and ignores min_score, so it has to walk the whole list.
    // Otherwise the list is sorted, and the first score below the minimum ends the search.
    bool take = followup ? plain_matches_recent(r.source_path, recent) : h.score >= min_score;
    if (!followup && !take) break;
    // The content is marked as seen only when the hit is taken, so a skipped copy in another file
    // does not block a later one that qualifies. Among equal contents the best placed hit wins.
    if (take && seen.insert(content_hash(r.content)).second)
      selected.push_back({r.source, r.source_path, r.heading, r.content, h.score});
    if (selected.size() >= max_hits) break;
  }
  // The fallback takes rows in their given order with score 0 and without removing duplicates. It
  // runs before the required-term filter, which may drop these rows again.
  if (selected.empty() && fill)
    for (std::size_t i = 0; i < rows.size() && i < max_hits; ++i)
      selected.push_back({rows[i].source, rows[i].source_path, rows[i].heading, rows[i].content, 0});
  // A hit survives if any one content word occurs in its lowered text, even inside a longer word,
  // or loosely equals one of its tokens.
  if (require)
    std::erase_if(selected, [&](const RagChunkHit& h) {
      std::string text = text::to_lower(h.source_path) + " " + text::to_lower(h.heading) + " " + text::to_lower(h.content);
      auto text_tokens = plain::tokenize(text);
      for (const auto& c : content) {
        if (text.find(c) != std::string::npos) return false;
        for (const auto& t : text_tokens)
          if (plain::tokens_loosely_equal(c, t)) return false;
      }
      return true;
    });
  RagRetrieval out;
  std::string block(kHeader);
  // Sizes are in bytes, so the dash in each excerpt heading counts as three.
  std::size_t used = 0, appended = 0;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const auto& h = selected[i];
    std::string excerpt = "## [" + std::to_string(i + 1) + "] (" + h.source + ") " + h.source_path + " \xE2\x80\x94 " +
                          h.heading + "\n\n" + std::string(text::trim(h.content)) + "\n\n---\n\n";
    // Stops at the first excerpt that does not fit instead of trying shorter ones after it, so the
    // numbering in the block has no gaps.
    if (used + excerpt.size() > max_chars) break;
    used += excerpt.size();
    block += excerpt;
    ++appended;
  }
  // If not even the first excerpt fits, the citations are dropped as well.
  if (appended == 0) return {};
  // From here on the citations cover every selected hit, including those whose excerpt was cut by
  // the budget.
  out.context = block;
  // A code citation carries its lines' text.
  for (const auto& h : selected)
    out.citations.push_back({h.source, h.source_path, h.heading, h.score, 0, 0,
                             h.source == "code" ? std::string(text::trim(h.content)) : std::string()});
  return out;
}

// ---- the fixture: a real database, the recent imports, a loopback embeddings server ----

class Ranking : public quenza::testing::FakeProviderSuite {
 protected:
  static void SetUpTestSuite() { start_fake_providers({"QUENZA_OPENAI_BASE_URL"}, AfterSuite::UnsetVariables); }
  // The recent-imports state is registered here because the tests record into it and read it
  // through the app. Project p1 is the one that store and rank use.
  void SetUp() override {
    FakeProviderSuite::SetUp();
    m_env.app().manage(std::make_shared<RecentImportsState>());
    m_env.add_project("p1");
  }

  // Stores the rows (in row order) with explicit update times.
  void store(const std::vector<RagChunkRow>& rows, const std::vector<std::string>& times = {}) {
    // Rows past the end of times all get the same fixed time, so a test that depends on recency
    // has to pass its own.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      m_env.db()
          .prepare("INSERT INTO rag_chunks (id, project_id, source, source_path, heading, content, embedding_json, "
                   "updated_at) VALUES ($1, 'p1', $2, $3, $4, $5, $6, $7)")
          .bind_all("r" + std::to_string(m_next++), r.source, r.source_path, r.heading, r.content, r.embedding_json,
                    i < times.size() ? times[i] : std::string("2026-01-01 00:00:00"))
          .run();
    }
  }
  Names latest() { return run_sync(recent_or_latest_paths(m_env.app(), "p1")); }

  // By default no embedding is requested, nothing is filled in and the budget is far larger than
  // the small test rows need.
  RagRetrieval rank(std::string query, std::vector<RagChunkRow> rows, std::size_t max_hits = 8,
                    std::size_t max_chars = 100000, double min_score = 0.01, bool skip_embeddings = true,
                    bool fill = false, bool require = false) {
    return run_sync(score_and_format(m_env.app(), "p1", std::move(query), std::move(rows), max_hits, max_chars,
                                     min_score, skip_embeddings, fill, require));
  }
  // The text is spliced into the reply as it stands, so it has to be a JSON array.
  void serve_query_vector(const std::string& json) {
    s_server->on("POST", "/v1/embeddings", FakeAnswer{.body = R"({"data":[{"index":0,"embedding":)" + json + "}]}"});
  }

  KnowledgeEnv m_env;
  // Runs on across calls to store, so a test can store several batches without repeating an id.
  int m_next = 0;
};

TEST_F(Ranking, LatestPathsFallBackToTheNewestKnowledgeFiles) {
  // Code rows alone do not count as knowledge files.
  store({row("code", "src/main.rs", "", "fn main")});
  EXPECT_EQ(latest(), Names{});
  // Both readme.md files share a base name, so only the newer one, from b/, is returned, with its
  // folder.
  store({row("memory", "a/readme.md", "", "x"), row("company_kb", "b/readme.md", "", "y"),
         row("memory", "notes.md", "", "z")},
        {"2026-01-01 00:00:03", "2026-01-01 00:00:05", "2026-01-01 00:00:04"});
  EXPECT_EQ(latest(), (Names{"b/readme.md", "notes.md"}));
  // A recorded import replaces the stored files altogether and is kept by its base name.
  record_recent_imports(m_env.app(), "p1", {"x/fresh.md"});
  EXPECT_EQ(latest(), Names{"fresh.md"});
  // With the table gone the lookup fails, and the caller gets an empty list instead of an error.
  m_env.exec("DROP TABLE rag_chunks");
  EXPECT_EQ(run_sync(recent_or_latest_paths(m_env.app(), "p2")), Names{});
}

// The latest files are the newest five knowledge paths by their latest
// chunk time, as grouping the rows by path finds them, in generated
// projects: files of many chunks and old chunks of new files, code rows,
// rows without a time, two folders' files of one name.
TEST_F(Ranking, LatestPathsAreTheNewestFilesByTheirLatestChunk) {
  // The fixed seed and the plain modulo give the same numbers everywhere; the standard
  // distributions may differ between libraries.
  std::mt19937 rng(11);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 20; ++round) {
    m_env.exec("DELETE FROM rag_chunks");
    std::vector<RagChunkRow> rows;
    std::vector<std::string> times;
    std::set<int> used;
    // Up to 60 rows fall on at most 36 paths (three folders, twelve names), so many files get
    // several chunks.
    for (int i = 0, n = 1 + pick(60); i < n; ++i) {
      static const char* kSources[] = {"memory", "company_kb", "code"};
      static const char* kDirs[] = {"", "a/", "b/"};
      rows.push_back(row(kSources[pick(3)], kDirs[pick(3)] + fmt::format("f{}.md", pick(12)), "", "x"));
      // Distinct times, so that no order among equal ones is asked for.
      int t = pick(100000);
      while (!used.insert(t).second) t = pick(100000);
      // Values up to 99999 give hours up to 27, which is no clock time, but two digits still sort
      // correctly as text.
      times.push_back(pick(15) == 0 ? std::string() : fmt::format("2026-01-01 {:02}:{:02}:{:02}", t / 3600, t / 60 % 60, t % 60));
    }
    m_env.exec("BEGIN");
    store(rows, times);
    // store binds a string for each time, so a missing time goes in as '' and becomes NULL here;
    // MAX then ignores it.
    m_env.exec("UPDATE rag_chunks SET updated_at = NULL WHERE updated_at = ''");
    m_env.exec("COMMIT");
    Names want;
    std::set<std::string> bases;
    // The limit of five applies to paths before equal base names are merged, so fewer than five
    // may be expected.
    auto st = m_env.db().prepare(
        "SELECT source_path, MAX(updated_at) AS u FROM rag_chunks WHERE project_id = 'p1' AND source IN "
        "('memory', 'company_kb') GROUP BY source_path ORDER BY u DESC LIMIT 5");
    std::vector<std::pair<std::string, std::optional<std::string>>> grouped;
    while (st.step()) grouped.emplace_back(st.text_or(0), st.get_text(1));
    // Paths whose rows have no time at all tie at the end: only the timed
    // ones have an order to check.
    for (const auto& [path, time] : grouped)
      if (time && bases.insert(path_basename(path)).second) want.push_back(path);
    // Files without any time may follow in an unspecified order, so only the leading part is
    // compared.
    Names got = latest();
    SCOPED_TRACE(round);
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(Names(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
  }
}

TEST_F(Ranking, StopWordsOnlyAndEmptyRowsGiveNothing) {
  // The key, the vector and the enabled embeddings make a request possible, so a count of 0 shows
  // that the ranker gives up before asking for one.
  m_env.set_setting("openai_api_key", "sk-test");
  serve_query_vector("[1,0]");
  auto r = rank("what about the?", {row("memory", "a.md", "About", "what about the plan")}, 8, 100000, 0.01, false);
  EXPECT_EQ(r.context, "");
  EXPECT_TRUE(r.citations.empty());
  EXPECT_EQ(s_server->request_count(), 0u);
  // Fill has no rows to draw on here, so both settings give nothing.
  for (bool fill : {false, true}) {
    auto empty = rank("deployment plan", {}, 8, 100000, 0.01, true, fill);
    EXPECT_EQ(empty.context, "");
    EXPECT_TRUE(empty.citations.empty());
  }
}

TEST_F(Ranking, EqualContentsSelectedOnceAndTiesKeepRowOrder) {
  // The path name boost puts the second row first, so it is the copy that is kept. In the tie
  // below neither path helps and the earlier row wins.
  auto r = rank("deployment", {row("memory", "x.md", "", "deployment notes"), row("memory", "deployment.md", "", "deployment notes")});
  ASSERT_EQ(r.citations.size(), 1u);
  EXPECT_EQ(r.citations[0].source_path, "deployment.md");
  auto tie = rank("deployment", {row("memory", "b.md", "", "deployment notes"), row("memory", "a.md", "", "deployment notes")});
  ASSERT_EQ(tie.citations.size(), 1u);
  EXPECT_EQ(tie.citations[0].source_path, "b.md");
}

// Read a few at a time or all at once, the order is the stable sort's, ties
// in their given order.
TEST(ScoreOrder, ReadsAsTheStableSortOrders) {
  // Only 40 distinct scores are drawn, so larger lists are full of ties. Multiplying by 7919
  // shuffles the row numbers, which shows that ties follow position in the list and not row
  // number.
  std::mt19937 rng(5);
  for (std::size_t n : {0, 1, 70, 5000}) {
    std::vector<ranking::Scored> hits;
    for (std::size_t i = 0; i < n; ++i) hits.push_back({(i * 7919) % n, static_cast<double>(rng() % 40) / 4.0});
    auto sorted = hits;
    ranking::sort_by_score(sorted);
    // Short reads check that the first entries are already right when the rest is never asked for.
    for (std::size_t stop : {std::size_t{3}, std::size_t{17}, n}) {
      SCOPED_TRACE(fmt::format("{} hits, read {}", n, stop));
      ranking::ScoreOrder order(hits);
      ASSERT_EQ(order.size(), n);
      for (std::size_t i = 0; i < std::min(stop, n); ++i) {
        ASSERT_EQ(order.at(i).row, sorted[i].row) << i;
        ASSERT_EQ(order.at(i).score, sorted[i].score) << i;
      }
    }
  }
}

TEST_F(Ranking, RendersExcerptsWithinTheBudget) {
  auto one = rank("ship", {row("memory", "notes/plan.md", "Goals", " Ship it\n")});
  EXPECT_EQ(kHeader.size(), 165u);
  EXPECT_EQ(one.context, std::string(kHeader) + "## [1] (memory) notes/plan.md \xE2\x80\x94 Goals\n\nShip it\n\n---\n\n");
  auto untitled = rank("ship", {row("code", "a.rs", "", "ship")});
  EXPECT_EQ(untitled.context, std::string(kHeader) + "## [1] (code) a.rs \xE2\x80\x94 \n\nship\n\n---\n\n");

  // One byte less than the only excerpt needs, so nothing fits.
  const std::size_t excerpt = std::string_view("## [1] (memory) notes/plan.md \xE2\x80\x94 Goals\n\nShip it\n\n---\n\n").size();
  auto tight = rank("ship", {row("memory", "notes/plan.md", "Goals", " Ship it\n")}, 8, excerpt - 1);
  EXPECT_EQ(tight.context, "");
  EXPECT_TRUE(tight.citations.empty());

  // Five hits of equal score in row order; the third excerpt is long (its
  // white space adds no token), the fourth and fifth would still fit.
  std::vector<RagChunkRow> rows;
  // The padding sits between two words, where trimming does not remove it.
  for (std::string word : {"one", "two", "three", "four", "five"})
    rows.push_back(row("memory", "n-" + word + ".md", "", "ship " + (word == "three" ? std::string(400, ' ') : "") + word));
  auto all = rank("ship", rows);
  ASSERT_EQ(all.citations.size(), 5u);
  // The bytes of the first two excerpts. The extra 100 would hold the fourth and fifth at 48 bytes
  // each, but not the padded third.
  const std::size_t first_two = all.context.find("## [3]") - kHeader.size();
  auto cut = rank("ship", rows, 8, first_two + 100);
  EXPECT_EQ(cut.context, all.context.substr(0, kHeader.size() + first_two));
  // All five hits stay cited although only two excerpts are shown.
  EXPECT_EQ(citations_json(cut.citations), citations_json(all.citations));
}

TEST_F(Ranking, RecentFilesGainABonusByNameNotByByteSuffix) {
  std::vector<RagChunkRow> rows = {row("memory", "docs/guide.md", "", "release checklist")};
  double plain = rank("release checklist", rows).citations.at(0).score;
  // "docs/guide.md" ends with these bytes but not with this file name. The bonus is added after
  // the factors, so it shows up below as exactly 2.5.
  record_recent_imports(m_env.app(), "p1", {"ide.md"});
  EXPECT_EQ(rank("release checklist", rows).citations.at(0).score, plain);
  record_recent_imports(m_env.app(), "p1", {"guide.md"});
  EXPECT_EQ(rank("release checklist", rows).citations.at(0).score, plain + 2.5);
}

TEST_F(Ranking, FollowupModeSelectsOnlyTheRecentFiles) {
  std::vector<RagChunkRow> rows = {row("memory", "notes/budget.md", "", "budget of the pdf"),
                                   row("memory", "notes/q3-plan.md", "", "quarterly plan")};
  // No row belongs to the recent file, so nothing is chosen even though the first row contains the
  // word "pdf".
  record_recent_imports(m_env.app(), "p1", {"missing.pdf"});
  EXPECT_EQ(rank("explain the pdf", rows).context, "");
  auto filled = rank("explain the pdf", rows, 1, 100000, 0.01, true, true);
  ASSERT_EQ(filled.citations.size(), 1u);
  EXPECT_EQ(filled.citations[0].source_path, "notes/budget.md");
  EXPECT_EQ(filled.citations[0].score, 0.0);

  record_recent_imports(m_env.app(), "p1", {"q3-plan.md"});
  auto recent = rank("explain the pdf", rows);
  ASSERT_EQ(recent.citations.size(), 1u);
  EXPECT_EQ(recent.citations[0].source_path, "notes/q3-plan.md");
  // At least the follow-up bonus of 12; any lexical score comes on top.
  EXPECT_GE(recent.citations[0].score, 12.0);
}

TEST_F(Ranking, SemanticRerankBlendsStoredVectors) {
  // One case on each side of the threshold of 8: 10 + 2 * 0.5 = 11, and 0.55 * 4 + 0.45 * 0.5 =
  // 2.425.
  EXPECT_DOUBLE_EQ(ranking::blend(10, 0.5), 11.0);
  EXPECT_DOUBLE_EQ(ranking::blend(4, 0.5), 2.425);
  EXPECT_EQ(ranking::cosine({1, 0}, {1, 0, 0}), 0.0);
  EXPECT_EQ(ranking::cosine({0, 0}, {1, 0}), 0.0);
  EXPECT_DOUBLE_EQ(ranking::cosine({1, 1}, {1, 0}), std::sqrt(0.5));

  // One vector of the wrong length, one row without a vector, and one unit vector whose cosine
  // with [1,0] is 0.6.
  std::vector<RagChunkRow> rows = {row("memory", "a.md", "", "budget review", "[1,0,0]"),
                                   row("memory", "b.md", "", "budget review two"),
                                   row("memory", "c.md", "", "budget review three", "[0.6,0.8]")};
  auto lexical = rank("budget", rows);
  ASSERT_EQ(lexical.citations.size(), 3u);
  std::map<std::string, double> lex;
  for (const auto& c : lexical.citations) lex[c.source_path] = c.score;

  m_env.set_setting("openai_api_key", "sk-test");
  serve_query_vector("[1,0]");
  // The minimum of 0 keeps rows whose score shrinks in the blend.
  auto blended = rank("budget", rows, 8, 100000, 0.0, false);
  // Only the question is embedded; the rows bring their stored vectors.
  ASSERT_EQ(s_server->request_count(), 1u);
  EXPECT_EQ(SortedJson::parse(s_server->requests()[0].body)["input"], SortedJson::array({"budget"}));
  std::map<std::string, double> got;
  for (const auto& c : blended.citations) got[c.source_path] = c.score;
  EXPECT_DOUBLE_EQ(got["a.md"], 0.55 * lex["a.md"]);  // another length: similarity 0
  EXPECT_EQ(got["b.md"], lex["b.md"]);                // no vector
  EXPECT_NEAR(got["c.md"], 0.55 * lex["c.md"] + 0.45 * 0.6, 1e-7);  // 0.6 and 0.8 as floats

  // A failed embedding request falls back to the lexical order instead of failing the ranking.
  s_server->on("POST", "/v1/embeddings", FakeAnswer{.status = 500, .body = "down"});
  auto failed = rank("budget", rows, 8, 100000, 0.0, false);
  EXPECT_EQ(failed.context, lexical.context);
}

TEST_F(Ranking, CitationsPayloadKeysInOrder) {
  auto json = citations_json({{"memory", "notes/a.md", "Goals", 2.5}, {"code", "src/x.rs", "", 0.1}});
  EXPECT_EQ(json.dump(), R"([{"source":"memory","sourcePath":"notes/a.md","heading":"Goals","score":2.5},)"
                         R"({"source":"code","sourcePath":"src/x.rs","heading":"","score":0.1}])");
  // Known lines and a code excerpt follow; unknown or reversed lines are left out.
  auto lined = citations_json({{"memory", "a.md", "Goals", 1.0, 4, 9},
                               {"code", "calc.py", "calc.py :: def mul", 0.5, 7, 8, "def mul(a, b):\n    return a * b"},
                               {"memory", "b.md", "", 0.2, 5, 3}});
  EXPECT_EQ(lined.dump(), R"([{"source":"memory","sourcePath":"a.md","heading":"Goals","score":1.0,"startLine":4,"endLine":9},)"
                          R"({"source":"code","sourcePath":"calc.py","heading":"calc.py :: def mul","score":0.5,"startLine":7,)"
                          R"("endLine":8,"excerpt":"def mul(a, b):\n    return a * b"},)"
                          R"({"source":"memory","sourcePath":"b.md","heading":"","score":0.2}])");
  // Reading each item back and writing it again must lose nothing, whether or not the optional
  // keys are there.
  for (const Json& item : lined) {
    RagCitation back = citation_of(item);
    EXPECT_EQ(citations_json({back})[0], item);
  }
}

// The fast form gives the same block and citations as the transcription on
// generated projects and questions: typos, non-ASCII text, duplicate
// contents, ties, recent files and follow-ups, vectors of several kinds.
TEST_F(Ranking, EqualsThePlainTranscription) {
  m_env.set_setting("openai_api_key", "sk-test");
  serve_query_vector("[0.3,-0.2,0.9,0.1]");
  // Must stay equal to the vector served above, or the two sides would rank with different
  // questions.
  const Embedding q{0.3f, -0.2f, 0.9f, 0.1f};
  const std::vector<std::string> sources = {"memory", "company_kb", "code"};
  const std::vector<std::string> followups = {"what's this?", "explain the pdf", "copy the exact file", ""};
  for (unsigned seed = 1; seed <= 12; ++seed) {
    testing::Corpus corpus(seed);
    std::vector<RagChunkRow> rows;
    for (int i = 0; i < 60; ++i) {
      std::optional<std::string> vector;
      // Covers a usable vector, one of the wrong length, text that does not parse, a zero vector
      // and none at all.
      switch (corpus.pick(5)) {
        case 0: vector = fmt::format("[{},{},{},{}]", corpus.pick(9) / 4.0, -(corpus.pick(5) / 3.0), corpus.pick(3), 0.5); break;
        case 1: vector = "[1,2]"; break;
        case 2: vector = "not json"; break;
        case 3: vector = "[0,0,0,0]"; break;
        default: break;
      }
      // A copy keeps path and content but gets its own vector, which tests both the removal of
      // duplicates and which vector wins.
      if (i > 0 && corpus.pick(6) == 0) {
        RagChunkRow copy = rows[corpus.pick(rows.size())];
        copy.embedding_json = vector;
        rows.push_back(copy);
        continue;
      }
      rows.push_back(row(sources[corpus.pick(3)], corpus.path(), corpus.text(corpus.pick(3)), corpus.text(5 + corpus.pick(40)), vector));
    }
    Names recent;
    // Every third seed has no recent files, so follow-up wording is also ranked in the normal
    // mode.
    if (seed % 3 != 0) {
      for (int i = 0; i < 2; ++i) recent.push_back(path_basename(rows[corpus.pick(rows.size())].source_path));
      recent.push_back(corpus.word() + ".pdf");
    }
    // The state outlives one seed, so the imports of the previous one have to go first.
    m_env.app().state<RecentImportsState>().by_project.clear();
    record_recent_imports(m_env.app(), "p1", recent);
    // Read back so that the transcription works on the list as it was recorded, not as it was
    // passed in.
    Names recorded = recent_import_paths(m_env.app(), "p1");
    for (int k = 0; k < 6; ++k) {
      std::string query = corpus.text(1 + corpus.pick(6)) + followups[corpus.pick(followups.size())];
      const std::size_t max_hits = 1 + corpus.pick(8);
      const std::size_t max_chars = 200 + corpus.pick(4000);
      const double min_score = corpus.pick(2) ? 0.01 : 1.5;
      const bool embed = corpus.pick(2), fill = corpus.pick(2), require = corpus.pick(2);
      SCOPED_TRACE(fmt::format("seed {} query '{}' hits {} chars {} min {} embed {} fill {} require {}", seed,
                               query, max_hits, max_chars, min_score, embed, fill, require));
      auto want = plain_rank(query, rows, recorded, max_hits, max_chars, min_score,
                             embed ? std::optional<Embedding>(q) : std::nullopt, fill, require);
      auto got = rank(query, rows, max_hits, max_chars, min_score, !embed, fill, require);
      EXPECT_EQ(got.context, want.context);
      // Comparing the written JSON requires the scores to agree in every printed digit, not just
      // nearly.
      EXPECT_EQ(citations_json(got.citations).dump(), citations_json(want.citations).dump());
    }
  }
}

}  // namespace
}  // namespace quenza

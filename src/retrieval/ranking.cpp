/*
 * Turns a question and a project's chunks into the context text given with the question and the
 * citations that go with it. `rank_chunks` drives the path: it settles which files count as
 * recent, prepares the question's tokens, takes word-based hits from the chunk source, blends in
 * vector similarity when a key and a vector are at hand, and hands the hits to
 * `select_and_render`. A hit refers to its row by index, so hits, similarities and rows must all
 * come from the same chunk source. Scores have to be final before a `ScoreOrder` is made over
 * them, because it copies them.
 */
#include "retrieval/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "retrieval/lexical.hpp"
#include "retrieval/rag.hpp"
#include "retrieval/recent.hpp"
#include "util/expected.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

constexpr std::string_view kHeader =
    "# Retrieved Knowledge Context (RAG)\n\nThe following excerpts were selected as most relevant "
    "to the user question.\nCite source paths when you use them in the answer.\n\n";

constexpr double kHeadingFactor = 1.25;
constexpr double kCodeFactor = 1.05;
// Lies above `kStrongLexical`, so a recent row in follow-up mode takes the strong branch of
// `blend` whenever its term score is not negative.
constexpr double kFollowupBonus = 12.0;
constexpr double kRecentBonus = 2.5;
constexpr double kStrongLexical = 8.0;

struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// The keys are views that own no text: the strings they point at must stay in place for as long as
// the map is used.
template <class V>
using ViewMap = std::unordered_map<std::string_view, V, ViewHash, std::equal_to<>>;

// Searching goes on from the place of the last removal. `what` must not be empty, since an empty
// text would be found at the same place forever.
void erase_all(std::string& s, std::string_view what) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

// The question, and in follow-up mode the recent names as words.
std::string search_text(std::string_view query, const std::vector<std::string>& recent, bool followup) {
  std::string out(query);
  if (!followup) return out;
  out += ' ';
  for (std::size_t i = 0; i < recent.size(); ++i) {
    std::string name = recent[i];
    // The endings go before the dots turn into spaces, or "md" and "pdf" would be left behind as
    // words of the question. "my-big_plan.md" becomes "my big plan".
    erase_all(name, ".md");
    erase_all(name, ".pdf");
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == '-' || c == '_' || c == '.'; }, ' ');
    if (i > 0) out += ' ';
    out += name;
  }
  return out;
}

RagChunkHit hit_of(const RagChunkRow& row, double score) {
  return {row.source, row.source_path, row.heading, row.content, score, row.start_line, row.end_line};
}

// A hit stays when its text holds a content word of the question: as a
// substring (which covers its own tokens) or loosely equal to one of its
// tokens.
void keep_hits_with_terms(std::vector<RagChunkHit>& hits, const std::vector<std::string>& content_tokens) {
  // Built once from the question's words and used for each hit whose substring test fails.
  rag::LexicalScorer scorer(content_tokens);
  std::erase_if(hits, [&](const RagChunkHit& hit) {
    // The spaces between the parts keep the end of the path and the start of the heading from
    // running together into a word that neither holds.
    std::string text = text::to_lower(hit.source_path);
    text += ' ';
    text += text::to_lower(hit.heading);
    text += ' ';
    text += text::to_lower(hit.content);
    bool found = std::any_of(content_tokens.begin(), content_tokens.end(),
                             [&](const std::string& t) { return text.find(t) != std::string::npos; });
    return !found && !scorer.any_loose_match(text);
  });
}

// `max_chars` limits the bytes of the excerpts, the header not counted. When not even the first
// excerpt fits, the result stays empty instead of holding a header with nothing under it.
RagRetrieval render(std::vector<RagChunkHit> hits, std::size_t max_chars) {
  RagRetrieval out;
  std::string block(kHeader);
  std::size_t used = 0;
  std::size_t appended = 0;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const RagChunkHit& hit = hits[i];
    std::string excerpt = fmt::format("## [{}] ({}) {} \xE2\x80\x94 {}\n\n{}\n\n---\n\n", i + 1, hit.source,
                                      hit.source_path, hit.heading, text::trim(hit.content));
    // The first excerpt that does not fit ends the block, even if a later one would. With a limit
    // of 1000 and excerpts of 600, 500 and 100 bytes, just the first is written, so the block
    // never skips a better hit for a worse one.
    if (used + excerpt.size() > max_chars) break;
    used += excerpt.size();
    block += excerpt;
    ++appended;
  }
  if (appended == 0) return out;
  out.context = std::move(block);
  out.citations.reserve(hits.size());
  for (RagChunkHit& hit : hits) {
    // A code source is shown as its lines, which the chip cannot read from
    // a project's folder.
    std::string excerpt = hit.source == "code" ? std::string(text::trim(hit.content)) : std::string();
    // Moves the hit's texts out, so the test of `hit.source` for the excerpt has to come before
    // it.
    out.citations.push_back({std::move(hit.source), std::move(hit.source_path), std::move(hit.heading), hit.score,
                             hit.start_line, hit.end_line, std::move(excerpt)});
  }
  return out;
}

}  // namespace

namespace ranking {

// Keeps two token lists because they serve different steps: `query_tokens` still has the stop
// words, so that `add_phrase_bonus` sees which words really stood side by side, while
// `content_tokens` leaves them out for scoring. Repeated words stay in both.
Question prepare_question(std::string_view query, const std::vector<std::string>& recent, bool followup) {
  Question q;
  q.followup = followup;
  q.search_text = search_text(query, recent, followup);
  q.query_tokens = rag::tokenize(q.search_text);
  for (const std::string& t : q.query_tokens)
    if (!rag::is_rag_stopword(t)) q.content_tokens.push_back(t);
  return q;
}

// An equal base name is enough whatever the folders are, so a recent "b/notes.md" also marks
// "a/notes.md". With no recent files nothing matches.
bool matches_recent(std::string_view source_path, const std::vector<std::string>& recent) {
  if (recent.empty()) return false;
  const std::string base = path_basename(source_path);
  for (const std::string& p : recent) {
    if (path_basename(p) == base || source_path == p) return true;
    // The name as the path's tail, starting a component: "guide.md" matches
    // "docs/guide.md", "ide.md" does not.
    if (!p.empty() && source_path.size() > p.size() && source_path.ends_with(p) &&
        source_path[source_path.size() - p.size() - 1] == '/')
      return true;
  }
  return false;
}

std::string scored_text(const RagChunkRow& row) {
  std::string joined;
  // The 2 is for the two separating spaces, so the text is built in one allocation.
  joined.reserve(row.source_path.size() + row.heading.size() + row.content.size() + 2);
  append_scored_text(row, joined);
  return joined;
}

// Adds to whatever `out` already holds. Term scoring and the phrase bonus both read the row in
// this form, so a phrase may also span the end of the heading and the start of the content.
void append_scored_text(const RagChunkRow& row, std::string& out) {
  out.append(row.source_path).append(" ").append(row.heading).append(" ").append(row.content);
}

// Gives one hit per row in row order, those scoring 0 included. The term scores are worked out
// over all rows first, then joined with what the path, heading and source of each row add.
std::vector<Scored> lexical_pass(const Question& question, const std::vector<RagChunkRow>& rows,
                                 const std::vector<std::string>& recent) {
  const rag::TermScores terms =
      rag::term_scores(question.content_tokens, rows.size(), [&](std::size_t i, std::string& text) {
        append_scored_text(rows[i], text);
      });
  rag::LexicalScorer scorer(question.content_tokens);

  // A file's chunks share their path and often their heading: each is
  // judged once per call.
  struct PathFacts {
    double boost;
    bool recent;
  };
  // Both maps borrow their keys from `rows`, which does not change during the pass.
  ViewMap<PathFacts> paths;
  ViewMap<bool> headings;
  std::vector<Scored> hits;
  hits.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RagChunkRow& row = rows[i];
    auto path = paths.find(row.source_path);
    if (path == paths.end())
      path = paths
                 .emplace(row.source_path,
                          PathFacts{scorer.path_name_boost(row.source_path), matches_recent(row.source_path, recent)})
                 .first;
    auto named = headings.find(row.heading);
    if (named == headings.end()) named = headings.emplace(row.heading, scorer.any_exact_match(row.heading)).first;
    hits.push_back({i, row_score(terms.scores[i] + path->second.boost, named->second, row.source == "code",
                                 path->second.recent, question.followup)});
  }
  // Comes last because it needs every hit's score to find the leading ones. The bonus is added on
  // top, so the heading and code factors do not multiply it.
  add_phrase_bonus(question, rows, terms.exact_rarity, hits);
  return hits;
}

// `exact_rarity` must hold one value per distinct content token, in the order of first appearance.
// For the tokens "a b a" that is the rarity of "a" at 0 and of "b" at 1, which `distinct` rebuilds
// here.
void add_phrase_bonus(const Question& question, const std::vector<RagChunkRow>& rows,
                      const std::vector<double>& exact_rarity, std::vector<Scored>& hits) {
  // The question's neighbouring words, each pair once, weighed by the mean
  // rarity of its words (a stop word weighs nothing): "of the" adds little,
  // two rare words side by side much.
  std::vector<std::string> distinct;
  for (const std::string& t : question.content_tokens)
    if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
  auto rarity_of = [&](const std::string& t) {
    auto it = std::find(distinct.begin(), distinct.end(), t);
    return it == distinct.end() ? 0.0 : exact_rarity[static_cast<std::size_t>(it - distinct.begin())];
  };
  struct Pair {
    std::string_view first, second;
    double weight;
  };
  std::vector<Pair> pairs;
  const std::vector<std::string>& q = question.query_tokens;
  for (std::size_t i = 1; i < q.size(); ++i) {
    // Rarities of 3 and 1 give a weight of 2, and a stop word beside a word of rarity 3 gives 1.5.
    // Two stop words give 0, and such a pair is left out.
    const double weight = (rarity_of(q[i - 1]) + rarity_of(q[i])) / 2.0;
    if (!(weight > 0.0)) continue;
    // Order counts: "a b" and "b a" are two different pairs.
    auto same = [&](const Pair& p) { return p.first == q[i - 1] && p.second == q[i]; };
    if (std::none_of(pairs.begin(), pairs.end(), same)) pairs.push_back({q[i - 1], q[i], weight});
  }
  if (pairs.empty()) return;

  // Only the leading hits are read again, so the step costs about the same
  // however many rows the project holds: a hit under half the best score
  // would need a bonus above the best hit's term score to pass it.
  // One pass: a hit at the share of the best so far may yet fall short of
  // the share of the final best, which the second look drops.
  double best = 0.0;
  // Positions in `hits`, not row numbers. With a share of one half and scores 3, 10, 4, 6, the
  // loop takes 3, 10 and 6 and passes over 4; the second look then drops 3, which is under 5.
  std::vector<std::size_t> lead;
  for (std::size_t k = 0; k < hits.size(); ++k) {
    const double score = hits[k].score;
    if (!(score > 0.0) || score < best * kPhraseLeadShare) continue;
    best = std::max(best, score);
    lead.push_back(k);
  }
  std::erase_if(lead, [&](std::size_t k) { return hits[k].score < best * kPhraseLeadShare; });
  // Equal scores are settled by row number, so which hits make the lead does not depend on the
  // order in which they were given.
  auto before = [&](std::size_t a, std::size_t b) {
    return hits[a].score > hits[b].score || (hits[a].score == hits[b].score && hits[a].row < hits[b].row);
  };
  if (lead.size() > kPhraseLead) {
    // Only brings the leaders to the front, unsorted. That is enough, since each one's bonus is
    // worked out on its own.
    std::nth_element(lead.begin(), lead.begin() + static_cast<std::ptrdiff_t>(kPhraseLead), lead.end(), before);
    lead.resize(kPhraseLead);
  }
  std::vector<std::uint8_t> found(pairs.size());
  for (std::size_t k : lead) {
    // Each pair counts once per hit, however often the text repeats it.
    std::fill(found.begin(), found.end(), 0);
    std::string previous;
    double bonus = 0.0;
    rag::for_each_token(scored_text(rows[hits[k].row]), [&](std::string_view token) {
      for (std::size_t p = 0; p < pairs.size(); ++p)
        if (!found[p] && pairs[p].second == token && pairs[p].first == previous) {
          found[p] = 1;
          bonus += pairs[p].weight;
        }
      // Copies the token, because it is compared in the next call, when the view passed to this
      // one may no longer hold.
      previous.assign(token);
    });
    hits[k].score += bonus;
  }
}

// The result has one entry per row, empty where no vector fits. Vectors are shared by path and
// content hash, so a row without a usable vector text of its own still gets a similarity when
// another row with the same path and content has one.
std::vector<std::optional<double>> similarities(const std::vector<RagChunkRow>& rows, const Embedding& q) {
  // Content hashes are worked out only for rows whose path has a usable
  // vector, and each at most once.
  std::vector<std::string> hashes(rows.size());
  auto key_of = [&](std::size_t i) {
    if (hashes[i].empty()) hashes[i] = content_hash(rows[i].content);
    std::string key = rows[i].source_path;
    key += "::";
    key += hashes[i];
    return key;
  };
  std::unordered_map<std::string, double> by_key;
  std::unordered_set<std::string> tried;
  std::unordered_set<std::string_view> paths_with_vectors;
  // From the last row back: the first vector of a key that parses is the
  // one the key keeps, and earlier rows of that key need no parsing.
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (!rows[i].embedding_json) continue;
    std::string key = key_of(i);
    // If rows 2 and 5 share a key and both parse, row 5's vector serves both; row 2's is used only
    // if row 5's does not parse.
    if (by_key.contains(key)) continue;
    std::optional<Embedding> v = parse_embedding_json(*rows[i].embedding_json);
    if (!v) continue;
    // A vector of another length than `q` counts as similarity 0.0 and not as missing, so its rows
    // are still blended by `rerank`.
    by_key.emplace(std::move(key), cosine(q, *v));
    paths_with_vectors.insert(rows[i].source_path);
  }
  std::vector<std::optional<double>> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!paths_with_vectors.contains(rows[i].source_path)) continue;
    auto it = by_key.find(key_of(i));
    if (it != by_key.end()) out[i] = it->second;
  }
  return out;
}

// `similarity` is looked up by row number, not by the hit's position, and must cover every row a
// hit names. A hit without a similarity keeps its score as it is. The hits may be out of order
// afterwards.
void rerank(std::vector<Scored>& hits, const std::vector<std::optional<double>>& similarity) {
  for (Scored& hit : hits)
    if (const auto& sim = similarity[hit.row]) hit.score = blend(hit.score, *sim);
}

// Strong word matches are only adjusted, weak ones are mixed: at similarity 0.5, a score of 8
// becomes 9, but 7 becomes 3.85 + 0.225 = 4.075. With similarities from -1 to 1, a strong hit ends
// at 6 or more and a weak one below 4.85, so blending never lifts a weak hit over a blended strong
// one.
double blend(double lexical, double similarity) {
  return lexical >= kStrongLexical ? lexical + 2.0 * similarity : 0.55 * lexical + 0.45 * similarity;
}

// The factors apply before the recent bonus, which therefore is never scaled. A score of 4 for a
// recent code row with a named heading, outside follow-up mode, gives 4 * 1.25 * 1.05 + 2.5 =
// 7.75.
double row_score(double lexical_and_path, bool heading_named, bool code, bool recent, bool followup) {
  double score = lexical_and_path;
  if (heading_named) score *= kHeadingFactor;
  if (code) score *= kCodeFactor;
  if (recent) score += followup ? kFollowupBonus : kRecentBonus;
  return score;
}

// Vectors of different lengths, empty ones and those of all zeros give 0.0, which avoids a
// division by zero and a NaN that would upset the sorting.
double cosine(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  if (na == 0.0 || nb == 0.0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

void sort_by_score(std::vector<Scored>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
}

// Copies each score beside its position, so a score changed later no longer moves its hit.
// Positions are kept in 32 bits, which bounds the number of hits.
ScoreOrder::ScoreOrder(const std::vector<Scored>& hits) : m_hits(hits) {
  m_order.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) m_order.push_back({hits[i].score, static_cast<std::uint32_t>(i)});
}

// Returns the hit of rank `i`, sorting only as far as needed. `i` must be below the number of
// hits, or the loop would never end. A call may rearrange the order, so one object must not be
// used from two threads at once.
const Scored& ScoreOrder::at(std::size_t i) {
  // Score first, then the given position: a total order, so sorting any
  // stretch of it gives what the stable sort of the whole would.
  auto before = [](const Entry& a, const Entry& b) {
    return a.score > b.score || (a.score == b.score && a.position < b.position);
  };
  while (i >= m_sorted) {
    // Each stretch doubles; past a quarter of the hits the rest are sorted whole.
    std::size_t end = std::min(m_order.size(), m_sorted + std::max<std::size_t>(16, m_sorted));
    if (end > m_order.size() / 4) end = m_order.size();
    // Entries before `m_sorted` are final, since each step brings the best of the rest to its
    // front; later steps never touch them.
    const auto first = m_order.begin() + static_cast<std::ptrdiff_t>(m_sorted);
    if (end == m_order.size())
      std::sort(first, m_order.end(), before);
    else
      std::partial_sort(first, m_order.begin() + static_cast<std::ptrdiff_t>(end), m_order.end(), before);
    m_sorted = end;
  }
  return m_hits[m_order[i].position];
}

RagRetrieval select_and_render(const Question& question, ScoreOrder& sorted, const std::vector<RagChunkRow>& rows,
                               const std::vector<std::string>& recent, std::size_t max_hits, std::size_t max_chars,
                               double min_score, bool fill_from_first_rows, bool require_query_term,
                               double min_share_of_best) {
  std::vector<RagChunkHit> selected;
  // The higher of the two limits holds: with `min_score` 2, a best score of 10 and a share of 0.5,
  // hits below 5 are out. The best score can only be read when there is a hit.
  const double floor =
      sorted.size() == 0 ? min_score : std::max(min_score, sorted.at(0).score * min_share_of_best);
  std::unordered_set<std::string> seen;
  ViewMap<bool> recent_paths;
  for (std::size_t rank = 0; rank < sorted.size(); ++rank) {
    if (selected.size() >= max_hits) break;
    const Scored& s = sorted.at(rank);
    const RagChunkRow& row = rows[s.row];
    if (question.followup) {
      // In follow-up mode recency decides instead of the floor: a row of another file is skipped
      // and the search goes on, as a recent one may rank lower. Otherwise the first score under
      // the floor ends the loop, because all later ones are no higher.
      auto is_recent = recent_paths.find(row.source_path);
      if (is_recent == recent_paths.end())
        is_recent = recent_paths.emplace(row.source_path, matches_recent(row.source_path, recent)).first;
      if (!is_recent->second) continue;
    } else if (s.score < floor) {
      break;
    }
    // Rows with equal content count once, even from different paths; the best ranked one is kept
    // and the others use up none of `max_hits`.
    if (seen.insert(content_hash(row.content)).second) selected.push_back(hit_of(row, s.score));
  }
  if (selected.empty() && fill_from_first_rows)
    for (std::size_t i = 0; i < rows.size() && i < max_hits; ++i) selected.push_back(hit_of(rows[i], 0.0));
  // Runs after the filling, so the filled rows must hold a question word too. Hits dropped here
  // are not replaced by lower ranked ones.
  if (require_query_term) keep_hits_with_terms(selected, question.content_tokens);
  return render(std::move(selected), max_chars);
}

}  // namespace ranking

Task<RagRetrieval> rank_chunks(App& app, std::string project_id, std::string query,
                               std::shared_ptr<const ranking::ChunkSource> chunks, std::size_t max_hits,
                               std::size_t max_chars, double min_score, bool skip_embeddings,
                               bool fill_from_first_rows, bool require_query_term, double min_share_of_best) {
  // Outside follow-up mode only the files imported within the hour are
  // recent; a question that refers back to an item with none imported asks
  // about the newest indexed files.
  std::vector<std::string> recent = recent_import_paths(app, project_id);
  const bool refers_back = is_referential_followup(query);
  if (refers_back && recent.empty())
    recent = co_await recent_or_latest_paths(app, std::move(project_id), chunks->latest_paths());
  // Without any recent file it stays an ordinary question, since follow-up selection would
  // otherwise skip every row.
  const bool followup = refers_back && !recent.empty();
  ranking::Question question = ranking::prepare_question(query, recent, followup);
  // A question of stop words alone has nothing to score by, so it ends before a key is fetched or
  // a request made.
  if (question.content_tokens.empty()) co_return RagRetrieval{};

  std::optional<std::string> key;
  if (!skip_embeddings) key = co_await openai_key(app);
  // Tells the source that a re-rank may follow, so that it can also return rows which only their
  // vectors could raise.
  const bool with_vectors = key.has_value();
  // The lambdas here capture by reference. That holds because each is awaited before the coroutine
  // goes on, and its frame keeps the locals and `chunks` alive meanwhile.
  auto score_rows = [&] { return chunks->lexical_hits(question, recent, min_score, with_vectors); };
  std::vector<ranking::Scored> hits = co_await run_blocking(std::move(score_rows));

  if (key) {
    // `ScoreOrder` settles ties by position, so sorting now makes hits that are equal after the
    // blend keep their lexical order.
    ranking::sort_by_score(hits);
    std::vector<std::string> texts{question.search_text};
    auto request = embed_texts(std::move(*key), std::move(texts));
    // Without a vector there is no re-rank: the lexical order stands.
    std::optional<std::vector<Embedding>> vectors =
        co_await best_effort("Embedding the question", std::move(request));
    if (vectors && !vectors->empty()) {
      auto blend_all = [&] { ranking::rerank(hits, chunks->row_similarities(vectors->front())); };
      co_await run_blocking(std::move(blend_all));
    }
  }

  auto finish = [&] {
    // Made only after any re-rank, so that it copies the blended scores.
    ranking::ScoreOrder order(hits);
    return ranking::select_and_render(question, order, chunks->rows(), recent, max_hits, max_chars, min_score,
                                      fill_from_first_rows, require_query_term, min_share_of_best);
  };
  co_return co_await run_blocking(std::move(finish));
}

Task<RagRetrieval> score_and_format(App& app, std::string project_id, std::string query,
                                    std::vector<RagChunkRow> rows, std::size_t max_hits, std::size_t max_chars,
                                    double min_score, bool skip_embeddings, bool fill_from_first_rows,
                                    bool require_query_term) {
  // Wraps the rows as a plain source for this one question and takes the same path as a kept
  // index; the share of the best score stays at its declared default.
  std::shared_ptr<const ranking::ChunkSource> chunks = std::make_shared<const ranking::RowScan>(std::move(rows));
  co_return co_await rank_chunks(app, std::move(project_id), std::move(query), std::move(chunks), max_hits,
                                 max_chars, min_score, skip_embeddings, fill_from_first_rows, require_query_term);
}

Json citations_json(const std::vector<RagCitation>& citations) {
  Json out = Json::array();
  for (const RagCitation& c : citations) {
    Json item = Json::object();
    item["source"] = c.source;
    item["sourcePath"] = c.source_path;
    item["heading"] = c.heading;
    item["score"] = c.score;
    // Line numbers are written only as a valid pair: a start of 5 with an end of 3 leaves both
    // out, and `citation_of` reads missing ones as 0.
    if (c.start_line > 0 && c.end_line >= c.start_line) {
      item["startLine"] = c.start_line;
      item["endLine"] = c.end_line;
    }
    if (!c.excerpt.empty()) item["excerpt"] = c.excerpt;
    out.push_back(std::move(item));
  }
  return out;
}

// The reverse of `citations_json`. The first four fields are required, and a missing one or one of
// the wrong type throws; the line numbers and the excerpt fall back to 0 and empty text.
RagCitation citation_of(const Json& record) {
  RagCitation c{record.at("source").get<std::string>(), record.at("sourcePath").get<std::string>(),
                record.at("heading").get<std::string>(), record.at("score").get<double>()};
  // Reads by way of a double, so 12 and 12.0 both give 12, and a fraction is cut off.
  auto whole = [&](const char* key) -> std::int64_t {
    auto it = record.find(key);
    return it != record.end() && it->is_number() ? static_cast<std::int64_t>(it->get<double>()) : 0;
  };
  c.start_line = whole("startLine");
  c.end_line = whole("endLine");
  if (auto it = record.find("excerpt"); it != record.end() && it->is_string()) c.excerpt = it->get<std::string>();
  return c;
}

}  // namespace quenza

/*
 * Searches the local project trees for the terms of a question and packs the excerpts into a
 * context of limited size. Terms come from the question, each root is searched for them, and when
 * few files match, words from those files widen a second search in the best root. If the trees
 * give nothing, a fallback search over the indexed code is asked instead. The file work runs as
 * one blocking job apart from the coroutine, and the budgeted entry point at the end joins the
 * outcome with the knowledge already retrieved.
 */
#include "sources/deep_dive.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "sources/deps.hpp"
#include "util/code_line.hpp"
#include "util/text.hpp"
#include "workspace/context_budget.hpp"

namespace quenza::sources {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTopHits = 10;
constexpr std::size_t kFollowUpHits = 4;
constexpr std::size_t kFollowUpTerms = 8;
constexpr std::size_t kPrimaryBytes = 12000;

bool has_upper(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size())
    if (is_uppercase_char(text::next_char(s, pos))) return true;
  return false;
}

bool add_unique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) != list.end()) return false;
  list.push_back(std::move(item));
  return true;
}

// The capitalised identifiers of at least 5 bytes, lower-cased, in order.
std::vector<std::string> capitalised_tokens(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view t : identifier_tokens(s))
    if (t.size() >= 5 && has_upper(t)) out.push_back(text::to_lower(t));
  return out;
}

// Puts the most specific terms first. Symbols are pushed in reverse and so keep their own order,
// while capitalised words are pushed forwards and end up reversed: query term q, symbols s1 and s2
// and words c1 and c2 give c2, c1, s1, s2, q. A term already in the list keeps its place.
std::vector<std::string> dive_terms(std::string_view question, const std::vector<std::string>& symbols) {
  std::vector<std::string> terms = query_terms(question);
  auto push_front = [&terms](const std::string& t) {
    if (std::find(terms.begin(), terms.end(), t) == terms.end()) terms.insert(terms.begin(), t);
  };
  for (auto it = symbols.rbegin(); it != symbols.rend(); ++it) push_front(*it);
  for (const std::string& t : capitalised_tokens(question)) push_front(t);
  return terms;
}

std::vector<FileHit> sorted_hits(const std::map<std::string, FileHit>& map) {
  std::vector<FileHit> hits;
  for (const auto& [key, hit] : map) hits.push_back(hit);
  // Equal scores are ordered by path, so the same hits come out in the same order on each run.
  std::stable_sort(hits.begin(), hits.end(), [](const FileHit& a, const FileHit& b) {
    return a.score != b.score ? a.score > b.score : a.path < b.path;
  });
  return hits;
}

struct RoundOne {
  std::map<std::string, FileHit> hits;
  std::optional<fs::path> best_root;
};

RoundOne search_roots(const std::vector<DiveRoot>& roots, const std::vector<std::string>& terms,
                      const std::vector<std::string>& symbols) {
  RoundOne out;
  std::int32_t best = 0;
  for (const DiveRoot& root : roots) {
    std::vector<fs::path> candidates = list_candidate_files(root.path, symbols, CandidateMode::Ranked);
    std::map<std::string, FileHit> hits = score_files_against_terms(root.path, candidates, terms, symbols);
    std::int32_t top = 0;
    for (const auto& [rel, hit] : hits) top = std::max(top, hit.score);
    // The comparison is strict, so of two roots with the same top score the earlier one stays
    // best. When no file scores at least 1, best_root stays empty.
    if (top >= 1 && top > best) {
      best = top;
      out.best_root = root.path;
    }
    for (auto& [rel, hit] : hits) {
      // The label in the key keeps files with the same relative path in different roots apart.
      std::string key = fmt::format("{}::{}", root.label, rel);
      std::string labelled = fmt::format("{} — {}", root.label, rel);
      std::string from = fmt::format("`{}`", rel);
      std::string to = fmt::format("`{}`", labelled);
      // The first mention of the path in each excerpt gets the label too: `src/a.cpp` in the root
      // "app" becomes `app — src/a.cpp`.
      for (std::string& excerpt : hit.excerpts)
        if (std::size_t at = excerpt.find(from); at != std::string::npos) excerpt.replace(at, from.size(), to);
      hit.path = std::move(labelled);
      // The hit is copied, not moved, because the merge below still needs it when the key is
      // already taken.
      auto [it, inserted] = out.hits.try_emplace(key, hit);
      if (inserted) continue;
      // Two roots with the same label and relative path merge here: scores 5 and 3 become 8, and
      // excerpts are added only while there are fewer than two.
      it->second.score += hit.score;
      for (std::string& e : hit.excerpts)
        if (it->second.excerpts.size() < 2) it->second.excerpts.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace

// Takes new search words from the first four hits: the parts of each file name, then the
// capitalised identifiers of its excerpts. Without hits the result is empty.
std::vector<std::string> follow_up_terms_from_hits(const std::vector<FileHit>& hits) {
  std::vector<std::string> terms;
  for (std::size_t i = 0; i < hits.size() && i < kFollowUpHits; ++i) {
    const FileHit& hit = hits[i];
    std::string stem = fs::path(hit.path).stem().string();
    std::size_t start = 0;
    while (start <= stem.size()) {
      // A stem such as "user-session.test" is cut into user, session and test before the
      // camel-case split.
      std::size_t end = stem.find_first_of("-._", start);
      if (end == std::string::npos) end = stem.size();
      for (std::string_view piece : camel_pieces(std::string_view(stem).substr(start, end - start))) {
        std::string lower = text::to_lower(piece);
        if (lower.size() >= 4 && !is_dive_stop_word(lower)) add_unique(terms, std::move(lower));
      }
      start = end + 1;
    }
    // Ends the excerpts of this hit only. Later hits still add the parts of their file names,
    // which are not checked against the limit, so the cut after the loop is needed.
    bool full = false;
    for (const std::string& excerpt : hit.excerpts) {
      for (std::string& t : capitalised_tokens(excerpt)) {
        add_unique(terms, std::move(t));
        if (terms.size() >= kFollowUpTerms) {
          full = true;
          break;
        }
      }
      if (full) break;
    }
  }
  if (terms.size() > kFollowUpTerms) terms.resize(kFollowUpTerms);
  return terms;
}

std::string render_primary(const std::vector<std::string>& terms, const std::vector<FileHit>& hits,
                           std::uint32_t rounds) {
  std::string shown;
  for (const std::string& t : terms) {
    if (!shown.empty()) shown += ", ";
    shown += fmt::format("`{}`", t);
  }
  std::string out =
      "# Live source dive\n\n"
      "Multi-step grep/open of the local project tree (not only RAG chunks). Prefer these excerpts for exact code "
      "behavior.\n\n";
  out += fmt::format("_Search terms:_ {} · _rounds:_ {}\n\n", shown, rounds);
  for (const FileHit& hit : hits) {
    for (const std::string& excerpt : hit.excerpts) {
      // Counts bytes, with the heading and the terms included. At 11900 bytes an excerpt of 200
      // would reach 12100, so the notice is added and all later excerpts are left out, even one
      // that would fit. Excerpts are never split.
      if (out.size() + excerpt.size() > kPrimaryBytes) {
        out += "\n_…deep-dive truncated for speed…_\n";
        return out;
      }
      out += excerpt;
      out += '\n';
    }
  }
  return out;
}

// Gives nullopt when the question has no terms, or when neither the trees nor the fallback yield
// anything. `tree_found` may be null; otherwise it is set as soon as the roots are known.
Task<std::optional<DeepDivePacks>> gather_deep_dive_packs(App& app, std::string project_id, std::string question,
                                                          bool* tree_found) {
  std::vector<std::string> symbols = extract_symbols(question);
  std::vector<std::string> terms = dive_terms(question, symbols);
  // The roots are looked up even without terms when the caller tells the
  // user which of the two it was: no tree, or nothing that matched.
  if (terms.empty() && !tree_found) co_return std::nullopt;

  std::vector<DiveRoot> roots = co_await resolve_dive_roots(app, project_id, question);
  if (tree_found) *tree_found = !roots.empty();
  if (terms.empty()) co_return std::nullopt;
  const DeclarationTest is_declaration = is_symbol_boundary_line;

  struct Searched {
    std::optional<DeepDivePacks> packs;
  };
  // The job owns its data: the roots are moved in, and terms and symbols are copied, so it does
  // not depend on the coroutine's locals. It is mutable because the second round adds to its
  // terms.
  auto search = [roots = std::move(roots), terms, symbols, is_declaration]() mutable -> Searched {
    if (roots.empty()) return {};
    RoundOne one = search_roots(roots, terms, symbols);
    std::vector<FileHit> hits = sorted_hits(one.hits);
    std::uint32_t rounds = 1;
    // One or two hits are too few to stop at. With none there are no follow-up words either, so
    // the job ends empty and the fallback takes over.
    if (hits.size() <= 2) {
      std::vector<std::string> more = follow_up_terms_from_hits(hits);
      if (more.empty() && hits.empty()) return {};
      if (!more.empty()) {
        for (std::string& t : more) add_unique(terms, std::move(t));
        if (one.best_root) {
          // Only the best root is searched again, with the old and new terms together.
          std::vector<fs::path> candidates = list_candidate_files(*one.best_root, symbols, CandidateMode::FirstFound);
          // The key prefix keeps these hits beside those of round one instead of adding to their
          // scores.
          for (auto& [rel, hit] : score_files_against_terms(*one.best_root, candidates, terms, symbols))
            one.hits.try_emplace("round2::" + rel, std::move(hit));
        }
        hits = sorted_hits(one.hits);
        rounds = 2;
      }
    }
    if (hits.empty()) return {};
    if (hits.size() > kTopHits) hits.resize(kTopHits);
    // Dependencies are looked up by path within the root, so the label goes again: "app —
    // src/a.cpp" gives "src/a.cpp". The dash takes several bytes, hence the separator's own size
    // and not a count of characters.
    std::vector<std::string> rels;
    for (const FileHit& hit : hits) {
      std::size_t at = hit.path.find(" — ");
      rels.push_back(at == std::string::npos ? hit.path : hit.path.substr(at + std::string_view(" — ").size()));
    }
    DeepDivePacks packs;
    packs.primary = render_primary(terms, hits, rounds);
    if (one.best_root) packs.dependencies = expand_dependencies(*one.best_root, rels, is_declaration);
    packs.rounds = rounds;
    return {std::move(packs)};
  };
  Searched searched = co_await run_blocking(std::move(search));
  if (searched.packs) co_return std::move(searched.packs);

  // Last use of both strings, so they can be moved; the root lookup above had to leave them
  // intact.
  std::optional<std::string> fallback = co_await search_code_rag_fallback(app, std::move(project_id), std::move(question));
  if (!fallback) co_return std::nullopt;
  DeepDivePacks packs;
  packs.primary = std::move(*fallback);
  packs.rounds = 1;
  co_return packs;
}

Task<DiveEnrichment> enrich_context_with_deep_dive_budgeted(App& app, std::string project_id, std::string question,
                                                            std::string knowledge, std::vector<RagCitation> citations,
                                                            bool planning) {
  ContextBudgets budgets = co_await load_context_budgets(app);
  std::uint64_t tokens = planning ? budgets.pack_planning_tokens : budgets.pack_tokens;
  // Reckons four characters to a token, so 2000 tokens allow 8000. Values too large for the
  // multiplication or for size_t are held at the maximum instead of wrapping round to a tiny
  // budget.
  std::uint64_t chars = tokens > UINT64_MAX / 4 ? UINT64_MAX : tokens * 4;
  std::size_t budget = chars > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(chars);

  DiveEnrichment out;
  std::optional<DeepDivePacks> dive;
  // Decided before the question is moved into the search below.
  out.searched = should_deep_dive(question, citations);
  if (out.searched)
    dive = co_await gather_deep_dive_packs(app, std::move(project_id), std::move(question), &out.tree_found);
  std::vector<ContextPack> packs;
  // Reached both when no dive was called for and when one found nothing; out.searched tells the
  // two apart.
  if (!dive) {
    packs.push_back({"Retrieved knowledge", std::move(knowledge), 2});
  } else {
    packs.push_back({"Live source dive", std::move(dive->primary), 0});
    packs.push_back({"Dependency expansion", std::move(dive->dependencies), 1});
    packs.push_back({"Retrieved knowledge (RAG)", std::move(knowledge), 2});
    out.dived = true;
    out.rounds = dive->rounds;
  }
  out.text = pack_context(std::move(packs), budget);
  co_return out;
}

}  // namespace quenza::sources

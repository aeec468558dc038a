// Which local trees a dive searches for one question, and in which order.
#include <algorithm>
#include <limits>
#include <set>

#include "db/pool.hpp"
#include "knowledge/knowledge.hpp"
#include "shell/app.hpp"
#include "sources/deep_dive.hpp"
#include "util/phrase_match.hpp"
#include "util/text.hpp"
#include "util/walk.hpp"
#include "util/path.hpp"
#include "workspace/projects.hpp"
#include "util/expected.hpp"

namespace quenza::sources {

namespace fs = std::filesystem;

namespace {

// Turns a question into an ordered list of local folders to search. resolve_dive_roots reads the
// project's own row and its organisation's projects from the database, then scores, deduplicates
// and sorts the folders inside run_blocking. Folders enter a list through a push helper that drops
// missing and repeated paths. Only when this yields nothing does a second query offer folders of
// the active organisation, unscored. A failed database read counts as no rows, so the remaining
// sources still get their turn.
constexpr std::size_t kMaxRoots = 6;
constexpr std::size_t kFallbackRows = 12;
constexpr std::size_t kFallbackRoots = 4;
// Symbols come longest first, so the three longest are probed and probes add at most 300 points.
constexpr std::size_t kProbeSymbols = 3;
constexpr std::size_t kProbeDepth = 14;
// Counted afresh for each symbol, so one project can cost up to 3 × 2,500 = 7,500 entries.
constexpr std::size_t kProbeEntries = 2500;

struct ScoredRoot {
  std::int32_t score;
  std::string label;
  fs::path path;
};

struct ProjectRow {
  std::string id;
  std::string name;
  std::optional<std::string> local_path;
  std::string type;
};

struct OwnRow {
  std::optional<std::string> local_path;
  std::optional<std::string> org_id;
};

using SeenPaths = std::set<std::string>;

// Compares spelling, not location: "/a/b" and "/a/b/" are two different keys.
std::string path_key(const fs::path& path) { return text::to_valid_utf8(path.string()); }

bool path_exists(const fs::path& path) {
  std::error_code ec;
  // The error_code overload makes a path that cannot be checked count as missing instead of
  // throwing.
  return fs::exists(path, ec);
}

bool not_blank(const std::optional<std::string>& s) { return s && !text::is_blank(*s); }

void push_scored_root(std::vector<ScoredRoot>& roots, SeenPaths& seen, std::int32_t score, std::string label,
                      fs::path path) {
  // Existence is tested first, so a missing path is not recorded as seen. The first push of a path
  // keeps its label and score; a later one is ignored whatever it scores.
  if (!path_exists(path) || !seen.insert(path_key(path)).second) return;
  roots.push_back({score, std::move(label), std::move(path)});
}

void push_root(std::vector<DiveRoot>& roots, SeenPaths& seen, std::string label, fs::path path) {
  if (!path_exists(path) || !seen.insert(path_key(path)).second) return;
  roots.push_back({std::move(label), std::move(path)});
}

bool contains_nonempty(std::string_view haystack, std::string_view needle) {
  // An empty needle is found in any text, so without this test a blank alias setting or an empty
  // slug would match every project.
  return !needle.empty() && haystack.find(needle) != std::string_view::npos;
}

// The name lower-cased, with every run of other characters than letters and
// digits turned into one "-", none at the ends.
std::string name_slug(std::string_view name) {
  std::string lower = text::to_lower(name);
  std::string slug;
  bool pending = false;
  std::size_t pos = 0;
  while (pos < lower.size()) {
    std::size_t at = pos;
    char32_t c = text::next_char(lower, pos);
    if (text::is_alnum(c)) {
      // The dash is written only once another letter or digit follows, which keeps it off both
      // ends: " Order_Service (v2) " becomes "order-service-v2".
      if (pending && !slug.empty()) slug += '-';
      pending = false;
      slug.append(lower, at, pos - at);
    } else {
      pending = true;
    }
  }
  return slug;
}

std::vector<std::string> split_dash(const std::string& slug) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= slug.size()) {
    std::size_t end = slug.find('-', start);
    if (end == std::string::npos) end = slug.size();
    // Empty pieces are left out, so an empty slug gives an empty list.
    if (end > start) pieces.push_back(slug.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// Whether a walk of the folder meets a regular file whose lower-cased name
// begins with the symbol, within the probe's depth and entry limits.
bool probe_finds(const fs::path& folder, const std::string& symbol) {
  WalkOptions options;
  options.max_depth = kProbeDepth;
  options.test_root_name = false;
  std::size_t entries = 0;
  bool found = false;
  walk_tree(folder, options, [&](const WalkEntry& entry) {
    if (++entries > kProbeEntries) return false;
    if (!entry.ok() || entry.type != WalkEntry::Type::File) return true;
    std::string name = entry.path.filename().string();
    // A name that is not valid UTF-8 becomes empty and so matches no symbol.
    if (!text::is_valid_utf8(name)) name.clear();
    found = text::to_lower(name).starts_with(symbol);
    return !found;
  });
  return found;
}

// Stops at the smallest value, since signed overflow is undefined behaviour.
std::int32_t minus_five(std::int32_t score) {
  return score < std::numeric_limits<std::int32_t>::min() + 5 ? std::numeric_limits<std::int32_t>::min()
                                                                : score - 5;
}

Task<std::optional<OwnRow>> query_own_row(App& app, std::string project_id) {
  DbPool pool = co_await get_pool(app);
  auto read = [project_id](sql::Connection& c) -> std::optional<OwnRow> {
    auto st = c.prepare("SELECT local_path, org_id FROM projects WHERE id = ?1");
    st.bind_all(project_id);
    if (!st.step()) return std::nullopt;
    return OwnRow{st.get_text(0), st.get_text(1)};
  };
  co_return co_await pool.with(std::move(read));
}

// An unreadable row is no row: the dive looks at the other roots.
Task<std::optional<OwnRow>> read_own_row(App& app, std::string project_id) {
  Task<std::optional<OwnRow>> query = query_own_row(app, std::move(project_id));
  std::string what = "Reading the project's own folder";
  // The outer optional is empty when the read failed, the inner one when the project has no row.
  // Callers see both as no row.
  std::optional<std::optional<OwnRow>> row = co_await best_effort(std::move(what), std::move(query));
  co_return row ? std::move(*row) : std::nullopt;
}

Task<std::vector<ProjectRow>> query_org_projects(App& app, std::string org_id, std::optional<std::int64_t> limit) {
  DbPool pool = co_await get_pool(app);
  auto read = [org_id, limit](sql::Connection& c) {
    std::vector<ProjectRow> rows;
    auto st = c.prepare(
        "SELECT id, name, local_path, type FROM projects WHERE org_id = ?1 AND local_path IS NOT NULL "
        "AND trim(local_path) <> '' LIMIT ?2");
    // SQLite takes a negative LIMIT as no limit.
    st.bind_all(org_id, limit.value_or(-1));
    while (st.step()) rows.push_back({st.text_or(0), st.text_or(1), st.get_text(2), st.text_or(3)});
    return rows;
  };
  co_return co_await pool.with(std::move(read));
}

// Unreadable rows are no rows: the dive looks at the other roots.
Task<std::vector<ProjectRow>> read_org_projects(App& app, std::string org_id, std::optional<std::int64_t> limit) {
  Task<std::vector<ProjectRow>> query = query_org_projects(app, std::move(org_id), limit);
  std::string what = "Reading the organisation's project folders";
  std::optional<std::vector<ProjectRow>> rows = co_await best_effort(std::move(what), std::move(query));
  co_return std::move(rows).value_or(std::vector<ProjectRow>{});
}

struct ScanInput {
  // Lower-cased, with "_" turned into "-", so that "order_service" in a question matches the slug
  // "order-service".
  std::string question;  // normalised
  std::vector<std::string> symbols;
  std::optional<fs::path> data_dir;
};

void scan_org_projects(const ScanInput& in, const std::vector<ProjectRow>& rows, const DiveAliasTable& aliases,
                       std::vector<ScoredRoot>& roots, SeenPaths& seen) {
  // The alias rules apply only when the question or one of its symbols uses the trigger
  // vocabulary; an empty table never triggers.
  bool triggered = phrase::contains_any(in.question, aliases.trigger_phrases) ||
                   std::any_of(in.symbols.begin(), in.symbols.end(), [&](const std::string& s) {
                     return contains_nonempty(s, aliases.trigger_fragment);
                   });
  for (const ProjectRow& row : rows) {
    if (row.type == "kb" || !row.local_path || row.local_path->empty()) continue;
    std::string slug = name_slug(row.name);
    std::string lower_name = text::to_lower(row.name);
    std::string lower_path = text::to_lower(*row.local_path);
    std::replace(lower_path.begin(), lower_path.end(), '\\', '/');
    std::size_t token_hits = 0;
    // For the slug "order-service-v2" and the question "where is the order service", "order" and
    // "service" hit while "v2" is too short to count. That makes two hits, although the slug as a
    // whole does not occur in the question.
    for (const std::string& token : split_dash(slug))
      if (token.size() >= 3 && contains_nonempty(in.question, token)) ++token_hits;
    bool whole_name = contains_nonempty(in.question, lower_name) || contains_nonempty(in.question, slug);
    bool alias = triggered && (phrase::contains_any(slug, aliases.alias_name_fragments) ||
                               phrase::contains_any(lower_path, aliases.alias_path_fragments));
    // A single matching token is too weak on its own, as words like "service" occur in many names.
    bool name_match = token_hits >= 2 || whole_name || alias;

    fs::path folder(*row.local_path);
    std::int32_t probes = 0;
    // A probe walks the disk, so it is kept for projects whose name matches or whose name or path
    // holds a configured probe word.
    bool probe_allowed = name_match || phrase::contains_any(slug, aliases.probe_name_words) ||
                         phrase::contains_any(lower_path, aliases.probe_path_words);
    if (!in.symbols.empty() && probe_allowed && path_exists(folder)) {
      for (std::size_t i = 0; i < in.symbols.size() && i < kProbeSymbols; ++i)
        if (probe_finds(folder, in.symbols[i])) ++probes;
    }
    // A project admitted only by a probe word stays in the running only if a probe finds a file.
    if (probes == 0 && !name_match) continue;
    // For the project "Order Service" and the question "where is OrderServiceImpl in
    // order_service", one file found gives 100, the whole name 30 and two tokens 20. The total of
    // 150 puts it ahead of the asking project's own folder at 40.
    std::int32_t score = 100 * probes;
    if (whole_name) score += 30;
    if (token_hits >= 2) score += 20;
    if (alias) score += 80;
    if (contains_nonempty(slug, aliases.preferred_name_word) || contains_nonempty(lower_path, aliases.preferred_path_fragment))
      score += 25;
    if (phrase::contains_any(slug, aliases.secondary_name_fragments)) score += 15;
    push_scored_root(roots, seen, score, "project:" + row.name, folder);
    // The id becomes one folder name in the path, so an id that is not a plain name is left out.
    // Five points less sorts the repo copy behind the project's own folder.
    if (in.data_dir && is_plain_path_name(row.id))
      push_scored_root(roots, seen, minus_five(score), "project-repo:" + row.name,
                       *in.data_dir / "projects" / row.id / "repo");
  }
}

}  // namespace

const DiveAliasTable& builtin_dive_aliases() {
  static const DiveAliasTable table;
  return table;
}

Task<std::vector<DiveRoot>> resolve_dive_roots(App& app, std::string project_id, std::string question) {
  co_return co_await resolve_dive_roots(app, std::move(project_id), std::move(question), builtin_dive_aliases());
}

Task<std::vector<DiveRoot>> resolve_dive_roots(App& app, std::string project_id, std::string question,
                                               const DiveAliasTable& aliases) {
  ScanInput in;
  in.question = text::to_lower(question);
  std::replace(in.question.begin(), in.question.end(), '_', '-');
  // Taken from the question as typed, because after lower-casing no word would have the mixed case
  // that marks a symbol.
  in.symbols = extract_symbols(question);
  // Without a data directory only the project roots are searched.
  in.data_dir = best_effort("Finding the data directory", [&app] { return app.data_dir(); });

  std::optional<OwnRow> own = co_await read_own_row(app, project_id);
  std::optional<std::string> org_id;
  // The project's own organisation comes first; the active one only stands in when the row or its
  // organisation is missing.
  if (own && not_blank(own->org_id)) org_id = own->org_id;
  if (!org_id) org_id = active_org_id(app);
  std::vector<ProjectRow> org_rows;
  if (org_id) org_rows = co_await read_org_projects(app, *org_id, std::nullopt);

  // The captured references stay valid because the coroutine waits for the closure while its
  // locals are still alive.
  auto choose = [&in, &own, &org_rows, &aliases, project_id]() {
    std::vector<ScoredRoot> scored;
    SeenPaths seen;
    // Pushed before the organisation scan, which can meet the same folder again, so it keeps the
    // label "active". A project matched by its whole name alone (30) stays behind these two roots
    // (40 and 35); with two token hits as well it reaches 50 and passes them.
    if (own && not_blank(own->local_path)) push_scored_root(scored, seen, 40, "active", fs::path(*own->local_path));
    if (in.data_dir && is_plain_path_name(project_id))
      push_scored_root(scored, seen, 35, "cloned-repo", *in.data_dir / "projects" / project_id / "repo");
    scan_org_projects(in, org_rows, aliases, scored, seen);
    // Equal scores are ordered by label, so the cut to six does not depend on the order of the
    // database rows.
    std::stable_sort(scored.begin(), scored.end(), [](const ScoredRoot& a, const ScoredRoot& b) {
      return a.score != b.score ? a.score > b.score : a.label < b.label;
    });
    std::vector<DiveRoot> roots;
    for (ScoredRoot& r : scored) {
      if (roots.size() == kMaxRoots) break;
      roots.push_back({std::move(r.label), std::move(r.path)});
    }
    return std::pair{std::move(roots), std::move(seen)};
  };
  auto [roots, seen] = co_await run_blocking(std::move(choose));
  // A single scored root is enough to skip the fallback.
  if (!roots.empty()) co_return roots;

  std::optional<std::string> active = active_org_id(app);
  if (!active) co_return roots;
  std::vector<ProjectRow> rows = co_await read_org_projects(app, *active, kFallbackRows);
  // Mutable because push_root adds to the captured set. Reading 12 rows for 4 places leaves spares
  // for rows that are skipped, missing on disk or repeated.
  auto fallback = [rows = std::move(rows), seen = std::move(seen)]() mutable {
    std::vector<DiveRoot> out;
    for (const ProjectRow& row : rows) {
      if (out.size() == kFallbackRoots) break;
      if (row.type == "kb" || !row.local_path || row.local_path->empty()) continue;
      push_root(out, seen, "scan:" + row.name, fs::path(*row.local_path));
    }
    return out;
  };
  co_return co_await run_blocking(std::move(fallback));
}

}  // namespace quenza::sources

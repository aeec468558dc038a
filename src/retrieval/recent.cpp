#include "retrieval/recent.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "db/with_pool.hpp"
#include "retrieval/rag.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"
#include "util/test_seams.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

constexpr std::chrono::seconds kRecentWindow{3600};

std::atomic<std::int64_t> g_clock_offset_seconds{0};


template <std::size_t N>
bool has_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

constexpr std::array<std::string_view, 17> kKind = {
    "pdf", "file", "document", "doc", "upload", "import", "feed", "screenshot", "image",
    "photo", "picture", "json", "yaml", "package.json", "code", "snippet", "config"};
constexpr std::array<std::string_view, 7> kBack = {"that", "this", "the one", "just",
                                                   "above", "recent", "previous"};
constexpr std::array<std::string_view, 8> kAbout = {"about", "regarding", "summar", "overview",
                                                    "cover", "say", "mean", "show"};
constexpr std::array<std::string_view, 6> kCopy = {"extract", "transcri", "copy",
                                                   "paste", "verbatim", "exact"};
constexpr std::array<std::string_view, 5> kWhat = {"what is this", "what's this", "whats this",
                                                   "what is that", "what's that"};
constexpr std::array<std::string_view, 1> kExplain = {"explain"};
constexpr std::array<std::string_view, 2> kJust = {"what did i just", "what i just"};

}  // namespace

std::chrono::steady_clock::time_point recent_imports_now() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(g_clock_offset_seconds.load());
}

#ifdef QUENZA_TEST_HOOKS
void advance_recent_imports_clock_for_tests(std::chrono::seconds by) {
  g_clock_offset_seconds += by.count();
}
#endif

std::vector<std::string> recent_import_paths(App& app, const std::string& project_id) {
  std::vector<std::string> names;
  auto* state = app.try_state<RecentImportsState>();
  if (!state) return names;
  const auto now = recent_imports_now();
  std::lock_guard lock(state->mutex);
  auto it = state->by_project.find(project_id);
  if (it == state->by_project.end()) return names;
  for (const auto& entry : it->second)
    if (std::chrono::duration_cast<std::chrono::seconds>(now - entry.at) <= kRecentWindow)
      names.push_back(entry.name);
  return names;
}

std::vector<std::string> latest_indexed_paths(sql::Connection& db, const std::string& project_id) {
  auto st = db.prepare(
      "SELECT source_path, MAX(updated_at) AS u FROM rag_chunks\n"
      "         WHERE project_id = $1 AND source IN ('memory', 'company_kb')\n"
      "         GROUP BY source_path\n"
      "         ORDER BY u DESC\n"
      "         LIMIT 5");
  st.bind(1, project_id);
  std::vector<std::string> paths;
  std::vector<std::string> bases;
  while (st.step()) {
    std::optional<std::string> path = st.get_text(0);
    if (!path) continue;
    std::string base = path_basename(*path);
    if (std::find(bases.begin(), bases.end(), base) != bases.end()) continue;
    bases.push_back(std::move(base));
    paths.push_back(std::move(*path));
  }
  return paths;
}

Task<std::vector<std::string>> recent_or_latest_paths(App& app, std::string project_id,
                                                     const std::vector<std::string>* latest) {
  std::vector<std::string> names = recent_import_paths(app, project_id);
  if (!names.empty()) co_return names;
  if (latest) co_return *latest;
  auto query = [id = std::move(project_id)](sql::Connection& db) { return latest_indexed_paths(db, id); };
  auto reading = with_pool(app, std::move(query));
  std::optional<std::vector<std::string>> paths =
      co_await best_effort("Reading the latest indexed files", std::move(reading));
  co_return paths ? std::move(*paths) : std::vector<std::string>{};
}

bool is_referential_followup(std::string_view input) {
  const std::string lowered = text::to_lower(input);
  const std::string_view t = lowered;
  const bool kind = has_any(t, kKind);
  const bool back = has_any(t, kBack);
  return (kind && back) || (back && has_any(t, kAbout)) || has_any(t, kWhat) ||
         (has_any(t, kCopy) && (kind || back)) || (has_any(t, kExplain) && kind) ||
         has_any(t, kJust);
}

}  // namespace quenza

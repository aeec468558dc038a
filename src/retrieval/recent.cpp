#include "retrieval/recent.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "db/with_pool.hpp"
#include "retrieval/lexical.hpp"
#include "retrieval/rag.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"
#include "util/test_seams.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

constexpr std::chrono::seconds kRecentWindow{3600};

std::atomic<std::int64_t> g_clock_offset_seconds{0};


// The groups are matched as words, not substrings: "doc" is no part of
// "doctor", "this" none of "thistle". An entry also matches its plain
// inflections ("files", "uploaded", "recently"); an entry ending in "*"
// matches every word it begins ("summar*": summary, summarize).
constexpr std::array<std::string_view, 16> kKind = {
    "pdf", "file", "document", "doc", "upload", "import", "feed", "screenshot",
    "image", "photo", "picture", "json", "yaml", "code", "snippet", "config"};
constexpr std::array<std::string_view, 6> kBack = {"that", "this", "just", "above", "recent", "previous"};
constexpr std::array<std::string_view, 8> kAbout = {"about", "regarding", "summar*", "overview",
                                                    "cover", "say", "mean", "show"};
constexpr std::array<std::string_view, 6> kCopy = {"extract", "transcri*", "copy", "paste", "verbatim", "exact"};
constexpr std::array<std::string_view, 5> kWhat = {"what is this", "what's this", "whats this", "what is that",
                                                   "what's that"};
constexpr std::array<std::string_view, 2> kJust = {"what did i just", "what i just"};
// Words that ask for or point at an item without naming what it holds.
constexpr std::string_view kRequestWords[] = {
    "the",     "one",   "is",     "it",     "it's",   "its",    "me",      "my",     "of",   "in",   "on",
    "to",      "an",    "us",     "we",     "our",    "at",     "be",      "am",     "i'm",  "i've", "i'd",
    "give",    "send",  "print",  "write",  "read",   "list",   "add",     "added",  "put",  "gave", "sent",
    "text",    "words", "word",   "content", "contents", "whole", "full",  "entire", "all",  "everything",
    "again",   "now",   "here",   "there",  "answer", "item",   "back",    "up",     "out",  "explain",
    "exactly", "quick", "briefly", "ok",    "okay",   "thanks", "whats", "what's", "that's"};

std::string_view inflection_of(std::string_view word, std::string_view entry) {
  if (!word.starts_with(entry)) return "?";
  return word.substr(entry.size());
}

bool word_matches(std::string_view word, std::string_view entry) {
  if (entry.ends_with('*')) return word.starts_with(entry.substr(0, entry.size() - 1));
  const std::string_view rest = inflection_of(word, entry);
  for (std::string_view suffix : {"", "s", "es", "ed", "d", "ing", "ly", "ion", "ions"})
    if (rest == suffix) return true;
  return false;
}

template <std::size_t N>
bool any_word_in(const std::vector<std::string_view>& words, const std::array<std::string_view, N>& group) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) {
    return std::any_of(group.begin(), group.end(), [&](std::string_view e) { return word_matches(w, e); });
  });
}

// Whether the words hold the phrase's words one after another.
bool has_phrase(const std::vector<std::string_view>& words, std::string_view phrase) {
  const std::vector<std::string_view> wanted = text::split_whitespace(phrase);
  if (wanted.empty() || words.size() < wanted.size()) return false;
  for (std::size_t i = 0; i + wanted.size() <= words.size(); ++i)
    if (std::equal(wanted.begin(), wanted.end(), words.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  return false;
}

template <std::size_t N>
bool any_phrase_in(const std::vector<std::string_view>& words, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return has_phrase(words, p); });
}

// The lowered text's words: runs of letters, digits and apostrophes (a
// typographic apostrophe counts as the plain one).
std::vector<std::string_view> followup_words(std::string_view lowered) {
  return text::split_runs(lowered, [](char32_t c) { return text::is_alnum(c) || c == U'\''; });
}

// A word that names something of the item's content: not one of the
// groups' words, no stop word and no word of a request.
bool names_content(std::string_view word) {
  if (text::char_count(word) <= 1 || rag::is_rag_stopword(word)) return false;
  auto in = [&](const auto& group) {
    return std::any_of(group.begin(), group.end(), [&](std::string_view e) { return word_matches(word, e); });
  };
  if (in(kKind) || in(kBack) || in(kAbout) || in(kCopy)) return false;
  return std::find(std::begin(kRequestWords), std::end(kRequestWords), word) == std::end(kRequestWords);
}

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
  // The newest five knowledge files by their latest chunk time. Walking the
  // project's rows from the newest time down, each path's first row holds
  // its latest time, so the first five paths met are those five: the walk
  // reads the rows of the newest few files only, where grouping every row
  // by its path reads each row whole, vector text included, as its time is
  // stored after it.
  constexpr std::size_t kLatest = 5;
  auto st = db.prepare(
      "SELECT source_path FROM rag_chunks INDEXED BY idx_rag_chunks_project_updated\n"
      "         WHERE project_id = $1 AND source IN ('memory', 'company_kb')\n"
      "         ORDER BY updated_at DESC");
  st.bind(1, project_id);
  std::vector<std::optional<std::string>> newest;
  while (newest.size() < kLatest && st.step()) {
    std::optional<std::string> path = st.get_text(0);
    if (std::find(newest.begin(), newest.end(), path) == newest.end()) newest.push_back(std::move(path));
  }
  std::vector<std::string> paths;
  std::vector<std::string> bases;
  for (std::optional<std::string>& path : newest) {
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
  std::string lowered = text::to_lower(input);
  // "what’s this" as "what's this".
  text::replace_all(lowered, "\u2019", "'");
  const std::vector<std::string_view> words = followup_words(lowered);
  // A question that names content of its own (a quoted phrase, a topic) is
  // about that content, whatever pointing words it also holds.
  if (std::any_of(words.begin(), words.end(), names_content)) return false;
  const bool kind = any_word_in(words, kKind);
  const bool back = any_word_in(words, kBack) || has_phrase(words, "the one");
  return (kind && back) || (back && any_word_in(words, kAbout)) || any_phrase_in(words, kWhat) ||
         (any_word_in(words, kCopy) && (kind || back)) || (has_phrase(words, "explain") && kind) ||
         any_phrase_in(words, kJust);
}

}  // namespace quenza

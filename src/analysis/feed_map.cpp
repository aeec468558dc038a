/*
 * Decides whether a chat message wants its link fed, and which knowledge folder the link belongs
 * to. A link already stored as a project's URL settles the scope at once. Otherwise repository
 * folders and the organisation's projects are merged into one list, scored against the slug taken
 * from the link, and sorted. The proposal skips confirmation only for a known URL, for a current
 * project scoring 95 or more, or for a single candidate scoring that high. In the other cases it
 * carries the ranked candidates and no choice.
 */
#include <algorithm>
#include <array>

#include "analysis/feed.hpp"
#include "chat/agent_links.hpp"
#include "db/pool.hpp"
#include "db/with_pool.hpp"
#include "kb/kb.hpp"
#include "shell/app.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"
#include "workspace/projects.hpp"

namespace quenza::feed {

namespace {

// Searched as plain substrings of the lower-cased message, so entries must be lower case, and
// "feed" is also found inside a longer word.
constexpr std::array<std::string_view, 14> kFeedPhrases{
    "feed",          "ingest",    "index this", "add this",   "add to knowledge", "add to kb",   "map to",
    "publish",       "analyze this", "analyze repo", "learn from", "import this", "put this in", "knowledge base"};

// Compared case-sensitively, so "a.Pdf" keeps its ending. No entry is a suffix of another, so
// their order does not matter.
constexpr std::array<std::string_view, 19> kLabelExtensions{
    ".markdown", ".md", ".MD", ".pdf", ".PDF", ".docx", ".DOCX", ".doc", ".DOC", ".xlsx",
    ".XLSX",     ".xls", ".csv", ".txt", ".png", ".jpg", ".jpeg", ".webp", ".gif"};

bool holds(std::string_view outer, std::string_view inner) { return outer.find(inner) != std::string_view::npos; }

// Two addresses of the same repository or page compare equal by this key.
std::string url_key(std::string_view url) {
  std::string_view s = text::trim(url);
  while (s.ends_with('/')) s.remove_suffix(1);
  while (s.ends_with(".git")) s.remove_suffix(4);
  return text::ascii_lower(s);
}

std::optional<std::string> text_field(const Json& object, const char* key) {
  // Lets callers pass a value that may be null or of another type, such as a project's metadata.
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The stored repository folder of a listed project, as stored.
std::optional<std::string> stored_kb_folder(const Json& project) {
  auto metadata = project.find("metadata");
  if (metadata == project.end()) return std::nullopt;
  return text_field(*metadata, "kbFolderPath");
}

// Text made only of slashes becomes empty, which list_scope_candidates treats as no stored folder.
std::string trim_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

Task<Json> org_projects(App& app) {
  auto org = active_org_id(app);
  // With no active organisation the project list is empty, so candidates then come from repository
  // folders alone.
  if (!org) co_return Json::array();
  co_return co_await list_projects(app, std::move(org));
}

// The result points into the given list, so the caller has to keep that list alive and unchanged
// while using it.
const Json* find_listed(const Json& projects, const std::string& id) {
  for (const Json& p : projects)
    if (text_field(p, "id") == id) return &p;
  return nullptr;
}

// Stable, so equal scores keep their earlier order. propose_feed_map relies on this when it puts
// the current project in front.
void sort_by_score(std::vector<FeedMapCandidate>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const FeedMapCandidate& a, const FeedMapCandidate& b) { return a.score > b.score; });
}


}  // namespace

// Without a git or Confluence link the answer is no, whatever the words say. With one, either a
// known phrase or a message of fewer than nine words besides the links is enough, so a bare link
// counts as a request to feed it.
bool is_feed_intent(std::string_view prompt) {
  std::vector<std::string> links = extract_urls(prompt);
  if (std::none_of(links.begin(), links.end(), [](const std::string& l) { return link_kind(l) != LinkKind::none; }))
    return false;
  std::string lowered = text::to_lower(prompt);
  if (std::any_of(kFeedPhrases.begin(), kFeedPhrases.end(), [&](std::string_view p) { return holds(lowered, p); }))
    return true;
  std::string rest(prompt);
  // Each link becomes a space rather than nothing, so the words on either side of it are not glued
  // together and counted as one.
  for (const std::string& link : links) text::replace_all(rest, link, " ");
  return text::split_whitespace(rest).size() < 9;
}

// "My-Repo 2" becomes "myrepo2". Text without ASCII letters or digits becomes empty, which is why
// score_scope checks its source keys for emptiness before comparing.
std::string normalize(std::string_view text) {
  std::string out;
  for (char c : text::to_lower(text))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

// "projects/projects/pay/docs" gives "pay". A folder with no further slash is returned whole.
std::string scope_segment(std::string_view folder) {
  while (folder.starts_with("projects/")) folder.remove_prefix(9);
  return std::string(folder.substr(0, folder.find('/')));
}

// Tests run from strongest to weakest and the first hit wins. For the slug "billing-api", the
// folder "projects/billing-api" gives 100. A candidate with slug "billing" in "projects/billing"
// gives 70, because "billingapi" contains "billing"; if its project is named "Billing API", the
// name test comes first and gives 95.
std::int32_t score_scope(const ScopeCandidate& candidate, std::string_view source_slug,
                         std::string_view source_name) {
  std::string a = normalize(source_slug);
  std::string b = normalize(source_name);
  std::string s = normalize(candidate.slug);
  std::string f = normalize(scope_segment(candidate.folder));
  std::optional<std::string> p;
  if (candidate.project_name) p = normalize(*candidate.project_name);
  if (!a.empty() && (a == s || a == f)) return 100;
  if (!b.empty() && p && *p == b) return 95;
  if (!a.empty() && (holds(s, a) || holds(a, s) || holds(f, a) || holds(a, f))) return 70;
  if (p && !a.empty() && (holds(*p, a) || holds(a, *p))) return 60;
  return 0;
}

// "docs/team-notes_v2.md" becomes "team notes v2". Both slash styles separate parts, and runs of
// spaces shrink to one. If nothing is left, as with ".md", the last part is returned unchanged.
std::string friendly_shared_label(std::string_view path) {
  std::size_t cut = path.find_last_of("/\\");
  std::string_view last = text::trim(cut == std::string_view::npos ? path : path.substr(cut + 1));
  std::string_view stem = last;
  for (std::string_view ext : kLabelExtensions) {
    if (stem.ends_with(ext)) {
      stem.remove_suffix(ext.size());
      break;
    }
  }
  std::string spaced(stem);
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  std::string label;
  for (std::string_view word : text::split_whitespace(spaced)) {
    if (!label.empty()) label += ' ';
    label += word;
  }
  return label.empty() ? std::string(last) : label;
}

// Both project keys are written even when the candidate is a bare folder; their value is then
// null.
Json FeedMapCandidate::to_json() const {
  Json out = Json::object();
  out["folder"] = folder;
  out["slug"] = slug;
  out["projectId"] = json_or_null(project_id);
  out["projectName"] = json_or_null(project_name);
  out["score"] = score;
  return out;
}

Json FeedMapConfirmEvent::to_json() const {
  Json list = Json::array();
  for (const FeedMapCandidate& c : candidates) list.push_back(c.to_json());
  Json out = Json::object();
  out["needsConfirm"] = needs_confirm;
  out["sourceUrl"] = source_url;
  out["sourceType"] = source_type;
  out["sourceSlug"] = source_slug;
  out["proposedFolder"] = proposed_folder;
  out["proposedScore"] = proposed_score;
  out["candidates"] = std::move(list);
  out["createNewFolder"] = create_new_folder;
  return out;
}

Task<std::optional<std::string>> find_project_by_url(App& app, std::string link) {
  std::optional<std::string> org = active_org_id(app);
  std::string wanted = url_key(link);
  // Rows are compared in code because url_key has to be applied to the stored URL as well as to
  // the link. The lambda captures copies, so it does not depend on this function's locals.
  auto search = [wanted, org](sql::Connection& c) -> std::optional<std::string> {
    // A link stored in another organisation's project is not this one's scope.
    auto st = org ? c.prepare("SELECT id, url FROM projects WHERE url IS NOT NULL "
                              "AND (org_id = ?1 OR org_id IS NULL OR TRIM(org_id) = '')")
                  : c.prepare("SELECT id, url FROM projects WHERE url IS NOT NULL");
    // Only the organisation's query contains ?1, so there is nothing to bind in the other one.
    if (org) st.bind_all(*org);
    while (st.step()) {
      auto url = st.get_text(1);
      if (url && url_key(*url) == wanted) return st.get_text(0);
    }
    return std::nullopt;
  };
  // An unreadable list has no project of the link.
  auto searching = with_pool(app, std::move(search));
  // A failed search gives an empty outer optional, and value_or turns it into the same answer as
  // no match.
  co_return (co_await best_effort("Finding the project of a fed link", std::move(searching))).value_or(std::nullopt);
}

// Repository folders are collected first so that a project can attach to its existing folder
// instead of appearing as a second candidate.
Task<std::vector<ScopeCandidate>> list_scope_candidates(App& app) {
  std::vector<ScopeCandidate> out;
  std::optional<std::string> prefix = "projects/";
  Json files = co_await list_kb_files(app, std::move(prefix));
  for (const Json& file : files) {
    std::string path = text_field(file, "relativePath").value_or("");
    std::size_t slash = path.find('/');
    if (slash == std::string::npos || path.substr(0, slash) != "projects") continue;
    std::string second = path.substr(slash + 1);
    // Cuts the path to its second part, so "projects/pay/a.md" and "projects/pay/b/c.md" both
    // yield "projects/pay", which is added once.
    second = second.substr(0, second.find('/'));
    std::string folder = "projects/" + second;
    if (std::none_of(out.begin(), out.end(), [&](const ScopeCandidate& c) { return c.folder == folder; }))
      out.push_back(ScopeCandidate{folder, second, std::nullopt, std::nullopt});
  }

  Json projects = co_await org_projects(app);
  for (const Json& project : projects) {
    if (text_field(project, "type") == "kb") continue;
    std::string name = text_field(project, "name").value_or("");
    std::optional<std::string> stored = stored_kb_folder(project);
    std::string trimmed = stored ? trim_slashes(*stored) : std::string();
    // The trimmed form serves only to recognise an empty or "." folder, in which case the folder
    // is derived from the project's name. A usable folder is kept exactly as stored.
    std::string folder = stored && !trimmed.empty() && trimmed != "." ? *stored : "projects/" + slugify_name(name);
    std::string slug = scope_segment(folder);
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const ScopeCandidate& c) { return c.folder == folder || c.slug == slug; });
    // The matching entry keeps its folder and slug and gains the project's id and name. Matching
    // by slug as well catches folders that are spelled differently but share a scope segment.
    if (same != out.end()) {
      same->project_id = text_field(project, "id");
      same->project_name = name;
    } else {
      out.push_back(ScopeCandidate{folder, slug, text_field(project, "id"), name});
    }
  }
  co_return out;
}

Task<FeedMapProposal> propose_feed_map(App& app, std::string link, std::optional<std::string> current_project_id) {
  FeedMapProposal proposal;
  switch (link_kind(link)) {
    case LinkKind::git:
      proposal.source_type = "git";
      proposal.source_slug = slug_from_git_url(link);
      break;
    case LinkKind::confluence:
      proposal.source_type = "confluence";
      proposal.source_slug = slug_from_confluence_url(link);
      break;
    case LinkKind::none:
      // Thrown before any lookup, so an unsupported link touches neither the database nor the
      // repository listing.
      throw Error("Unsupported URL. Feed a Git (GitHub/GitLab/Bitbucket) or Confluence link.");
  }
  proposal.source_name = proposal.source_slug;
  // The name is just the slug with spaces, and normalize drops both characters. The 95 score
  // therefore means that the project's name, rather than its folder, equals the slug.
  std::replace(proposal.source_name.begin(), proposal.source_name.end(), '-', ' ');
  proposal.new_folder = "projects/" + slugify_name(proposal.source_slug);

  // A link already stored as a project's URL is that project's scope.
  std::string fed = link;
  std::optional<std::string> known = co_await find_project_by_url(app, std::move(fed));
  if (known) {
    std::string id = *known;
    std::string folder = co_await ensure_project_kb_folder(app, std::move(id));
    Json projects = co_await org_projects(app);
    const Json* listed = find_listed(projects, *known);
    // A project found by URL can be absent from this list, for instance when it belongs to no
    // organisation; the name then comes from the link.
    std::string name = listed ? text_field(*listed, "name").value_or("") : proposal.source_name;
    proposal.candidates.push_back(FeedMapCandidate{folder, slugify_name(name), *known, name, 100});
    proposal.proposed_folder = folder;
    // The folder for a new scope is replaced too, so both fields of the proposal point at the
    // project's own folder.
    proposal.new_folder = folder;
    proposal.proposed_score = 100;
    proposal.choice = FeedMapChoice{false, folder, *known, name};
    proposal.needs_confirm = false;
    co_return proposal;
  }

  std::vector<ScopeCandidate> scopes = co_await list_scope_candidates(app);
  for (const ScopeCandidate& scope : scopes) {
    std::int32_t score = score_scope(scope, proposal.source_slug, proposal.source_name);
    // 60 is the lowest score above zero, so this drops only the candidates that do not fit at all.
    if (score >= 60)
      proposal.candidates.push_back(FeedMapCandidate{scope.folder, scope.slug, scope.project_id, scope.project_name, score});
  }
  sort_by_score(proposal.candidates);

  if (current_project_id && !current_project_id->empty()) {
    Json projects = co_await org_projects(app);
    const Json* current = find_listed(projects, *current_project_id);
    if (current && text_field(*current, "type") != "kb") {
      std::string name = text_field(*current, "name").value_or("");
      std::string stored = stored_kb_folder(*current).value_or("");
      ScopeCandidate own{stored, slugify_name(name), *current_project_id, name};
      std::int32_t score = score_scope(own, proposal.source_slug, proposal.source_name);
      // The open project wins at 95 or more even when other candidates score as high. The ranked
      // candidates remain in the proposal, but no confirmation is asked.
      if (score >= 95) {
        std::string folder = stored.empty() || stored == "." ? "projects/" + slugify_name(name) : stored;
        proposal.proposed_folder = folder;
        proposal.choice = FeedMapChoice{false, folder, *current_project_id, name};
        proposal.proposed_score = score;
        proposal.needs_confirm = false;
        co_return proposal;
      }
      bool listed = std::any_of(proposal.candidates.begin(), proposal.candidates.end(),
                                [&](const FeedMapCandidate& c) { return c.project_id == current_project_id; });
      if (score >= 60 && !listed) {
        std::string folder = stored.empty() ? "projects/" + slugify_name(name) : stored;
        // Placed first before the stable sort, so the current project leads its equals: at 70 it
        // goes ahead of other 70s but stays behind a 100.
        proposal.candidates.insert(proposal.candidates.begin(),
                                   FeedMapCandidate{folder, own.slug, *current_project_id, name, score});
        sort_by_score(proposal.candidates);
      }
    }
  }

  // Nothing fits, so the new folder is proposed with score 0. needs_confirm keeps its default of
  // true and choice stays empty.
  if (proposal.candidates.empty()) {
    proposal.proposed_folder = proposal.new_folder;
    proposal.proposed_score = 0;
  } else {
    const FeedMapCandidate& best = proposal.candidates.front();
    proposal.proposed_folder = best.folder;
    proposal.proposed_score = best.score;
    // Being strong is not enough; the candidate must also be the only one. A 100 next to a 60
    // still asks the user. The choice may lack a project id when the match is a bare repository
    // folder.
    if (proposal.candidates.size() == 1 && best.score >= 95) {
      proposal.choice = FeedMapChoice{false, best.folder, best.project_id, best.project_name};
      proposal.needs_confirm = false;
    }
  }
  co_return proposal;
}

}  // namespace quenza::feed

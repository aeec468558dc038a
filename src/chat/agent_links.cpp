/*
 * Sorts links by the substrings they contain and cuts names and links out of text, without
 * contacting anything. The functions keep no state, and the kinds rest on one marker table, so a
 * new marker there reaches all the kind tests.
 */
#include "chat/agent_links.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace quenza {

namespace {

// Looks at every marker of the kind, where link_kind stops at the first hit of any kind. That is
// why a link can pass both is_git_link and is_confluence_link.
bool has_marker(std::string_view link, LinkKind kind) {
  return std::any_of(kLinkMarkers.begin(), kLinkMarkers.end(), [&](const LinkMarker& marker) {
    return marker.kind == kind && link.find(marker.text) != std::string_view::npos;
  });
}

}  // namespace

LinkKind link_kind(std::string_view link) {
  for (const LinkMarker& marker : kLinkMarkers)
    if (link.find(marker.text) != std::string_view::npos) return marker.kind;
  return LinkKind::none;
}

bool is_git_link(std::string_view link) { return has_marker(link, LinkKind::git); }

bool is_confluence_link(std::string_view link) { return has_marker(link, LinkKind::confluence); }

std::vector<std::string> extract_urls(std::string_view text) {
  constexpr std::string_view kTrimmed = "\"'(),.[]";
  std::vector<std::string> links;
  for (std::string_view piece : text::split_whitespace(text)) {
    std::size_t first = piece.find_first_not_of(kTrimmed);
    if (first == std::string_view::npos) continue;
    std::size_t last = piece.find_last_not_of(kTrimmed);
    std::string_view link = piece.substr(first, last - first + 1);
    if (!link.starts_with("http://") && !link.starts_with("https://")) continue;
    // Compared after trimming, so a link repeated with a full stop behind it is still kept once.
    if (std::find(links.begin(), links.end(), link) == links.end()) links.emplace_back(link);
  }
  return links;
}

std::string slug_from_confluence_url(std::string_view link) {
  std::string_view rest = link;
  // Walks from the last piece to the first: "/spaces/ENG/pages/" skips the empty piece and "pages"
  // and gives "ENG".
  for (;;) {
    std::size_t slash = rest.rfind('/');
    std::string_view piece = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (!piece.empty() && piece != "wiki" && piece != "pages" && piece != "spaces") {
      std::string slug(piece);
      std::replace(slug.begin(), slug.end(), '+', ' ');
      return slug;
    }
    if (slash == std::string_view::npos) return "confluence-project";
    rest = rest.substr(0, slash);
  }
}

// Slashes go first, since one at the end would hide the ".git": "team/app.git/" gives "app".
std::string slug_from_git_url(std::string_view link) {
  while (link.ends_with('/')) link.remove_suffix(1);
  while (link.ends_with(".git")) link.remove_suffix(4);
  std::size_t slash = link.rfind('/');
  return std::string(slash == std::string_view::npos ? link : link.substr(slash + 1));
}

}  // namespace quenza

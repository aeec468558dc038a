#pragma once
// Links in a prompt: how the agent and the knowledge feed name the pages and
// repositories they are given.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quenza {

// The two kinds of link the agent and the knowledge feed act on.
enum class LinkKind { none, git, confluence };

// The substrings that sort a link, tested case-sensitively on the link as
// extracted, in this order: the git markers first, so a link carrying both
// kinds is a git link.
struct LinkMarker {
  std::string_view text;
  LinkKind kind;
};
inline constexpr std::array<LinkMarker, 6> kLinkMarkers{{
    {".git", LinkKind::git},
    {"github.com", LinkKind::git},
    {"gitlab.com", LinkKind::git},
    {"bitbucket.org", LinkKind::git},
    {"atlassian.net", LinkKind::confluence},
    {"confluence", LinkKind::confluence},
}};

// The first kind whose marker the link holds; none without one.
LinkKind link_kind(std::string_view link);
// Whether the link carries a marker of that kind (a link may carry both).
bool is_git_link(std::string_view link);
bool is_confluence_link(std::string_view link);

// The http:// and https:// links of a text, in order of first appearance and
// without repeats: pieces between white space, with quotes, brackets, commas
// and full stops trimmed from both ends.
std::vector<std::string> extract_urls(std::string_view text);

// The last piece of the link between slashes that is not empty, "wiki",
// "pages" or "spaces", with "+" read as a space; "confluence-project" when
// every piece is one of those. Nothing else is decoded.
std::string slug_from_confluence_url(std::string_view link);

// The repository's name: trailing "/" and then every trailing ".git"
// removed, the part after the last "/". Can be empty ("…/.git").
std::string slug_from_git_url(std::string_view link);

}  // namespace quenza

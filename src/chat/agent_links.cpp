#include "chat/agent_links.hpp"

#include <algorithm>

namespace quenza {

std::string slug_from_confluence_url(std::string_view link) {
  std::string_view rest = link;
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

}  // namespace quenza

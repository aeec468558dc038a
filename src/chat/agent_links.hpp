#pragma once
// Links in a prompt: how the agent and the knowledge feed name the pages and
// repositories they are given.
#include <string>
#include <string_view>

namespace quenza {

// The last piece of the link between slashes that is not empty, "wiki",
// "pages" or "spaces", with "+" read as a space; "confluence-project" when
// every piece is one of those. Nothing else is decoded.
std::string slug_from_confluence_url(std::string_view link);

}  // namespace quenza

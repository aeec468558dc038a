#pragma once
#include <string>

#include "util/runtime.hpp"

namespace quenza {

class App;

// The plain text of one Confluence page: one GET of `page_url` (15 s), with
// the user's token only for the configured site's own origin, markup
// removed and white space joined to single spaces. Throws Error with the
// pool's or the client's text, or "HTTP <status>: <first 200 characters>".
Task<std::string> fetch_confluence_content(App& app, std::string page_url);

// The tag switch and white-space join of a page body.
std::string strip_page_markup(std::string_view body);

}  // namespace quenza

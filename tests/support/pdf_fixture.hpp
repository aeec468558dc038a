#pragma once
#include <string>

namespace quenza::testing {

// A plain PDF of `pages` pages: one Helvetica text block of 40 lines per
// page, no compression.
std::string make_text_pdf(int pages);

}  // namespace quenza::testing

/*
 * Grows the Markdown text, refusing whole any piece that would pass the cap.
 */
#include "knowledge/convert/markdown_out.hpp"

#include "util/error.hpp"

namespace quenza::convert {

void MarkdownOut::append(std::string_view text) {
  if (!fits(text.size())) overflow();
  m_text.append(text);
}

void MarkdownOut::overflow() const {
  // Rounds down to whole MiB: a 1000-byte cap shows as 0.
  throw Error(fmt::format("Too much text in {}: the Markdown would pass {} MiB", m_source, m_cap / (1024 * 1024)));
}

}  // namespace quenza::convert

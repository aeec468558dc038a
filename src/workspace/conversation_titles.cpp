/*
 * Makes a short chat title from a prompt and recognises titles that are still placeholders.
 * Markdown marks turn into spaces and words that start as web links are dropped before the first
 * sentence is chosen, so the dots of such a link cannot end it. hydrate_titles uses both functions
 * to replace placeholders.
 */
#include <string>

#include "workspace/conversations.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

bool is_markdown_mark(char c) {
  return c == '#' || c == '*' || c == '>' || c == '[' || c == ']' || c == '_' || c == '`';
}

bool is_sentence_end(char c) { return c == '.' || c == '!' || c == '?'; }

// Empty pieces are skipped, so "...Hello. Bye" gives "Hello". Text made only of end marks, such as
// "?!", comes back whole.
std::string first_sentence(std::string_view joined) {
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = start;
    while (end < joined.size() && !is_sentence_end(joined[end])) ++end;
    std::string_view piece = text::trim(joined.substr(start, end - start));
    if (!piece.empty()) return std::string(piece);
    start = end + 1;
  }
  return std::string(joined);
}

}  // namespace

std::string title_from_prompt(std::string_view input, std::size_t max) {
  std::string plain(input);
  // A space instead of nothing keeps neighbouring words apart: "my_file" becomes "my file".
  for (char& c : plain)
    if (is_markdown_mark(c)) c = ' ';

  std::string joined;
  for (std::string_view word : text::split_whitespace(plain)) {
    if (word.starts_with("http://") || word.starts_with("https://")) continue;
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  joined = std::string(text::trim(joined));
  if (joined.empty()) return "Untitled chat";

  std::string candidate = first_sentence(joined);
  if (text::char_count(candidate) <= max) return candidate;

  std::string cut(text::trim(text::take_chars(candidate, max)));
  std::size_t space = cut.rfind(' ');
  // Backs up to a word boundary only when it lies past byte 20; an earlier one would leave too
  // little, so the word is split instead.
  if (space != std::string::npos && space > 20) cut.resize(space);
  return std::string(text::trim(cut)) + "…";
}

bool is_placeholder_title(std::string_view title) {
  std::string t = text::to_lower(text::trim(title));
  if (t.empty() || t == "untitled" || t == "new conversation") return true;
  // Only the start is compared, so "New chat about taxes" counts as a placeholder too.
  for (std::string_view prefix : {"new chat", "empty chat", "chat ·", "chat •", "chat -"})
    if (t.starts_with(prefix)) return true;
  return false;
}

}  // namespace quenza

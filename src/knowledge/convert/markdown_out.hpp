#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

// The one bound on what a converter may produce. A small document can
// describe far more text than it holds (a header repeated on every row
// line, one content stream drawn on every page), so the Markdown is checked
// as it grows, never after it was built.
namespace quenza::convert {

inline constexpr std::size_t kMarkdownCap = 64u * 1024 * 1024;

class MarkdownOut {
 public:
  // `source` is the path as shown in the error text.
  explicit MarkdownOut(std::string source, std::size_t cap = kMarkdownCap)
      : m_source(std::move(source)), m_cap(cap) {}

  // Throws quenza::Error "Too much text in <source>: the Markdown would pass
  // 64 MiB" once the text would grow past the cap.
  void append(std::string_view text);
  void append(char c) { append(std::string_view(&c, 1)); }
  template <class... A>
  void format(fmt::format_string<A...> pattern, A&&... args) {
    append(std::string_view(fmt::format(pattern, std::forward<A>(args)...)));
  }
  // Whether `more` bytes still fit.
  bool fits(std::size_t more) const { return more <= m_cap - m_text.size(); }
  [[noreturn]] void overflow() const;

  std::size_t size() const { return m_text.size(); }
  const std::string& text() const { return m_text; }
  std::string take() { return std::move(m_text); }

 private:
  std::string m_source;
  std::size_t m_cap;
  std::string m_text;
};

}  // namespace quenza::convert

/*
 * Recognises declarations and routes by plain text matching on a single line, with no parser and
 * no state kept between calls. is_symbol_boundary_line trims the line, then asks the symbol
 * matcher and after it the route matcher. The symbol matcher tries its forms in a fixed order and
 * gets the name from first_ident or go_func_name; the route matcher finds a marker anywhere in the
 * line and gets the path from extract_quoted. Called directly, the symbol matcher needs a trimmed
 * line, as most forms are tested at its start.
 */
#include "util/code_line.hpp"

#include <array>

#include "util/text.hpp"

namespace quenza {

namespace {

struct Marker {
  std::string_view text;
  std::string_view method;
};
// Tried from the top, so the order here, not the place in the line, settles a line with two
// markers. The count must match the entries: a spare slot would hold an empty text, which find
// reports in every line.
constexpr std::array<Marker, 22> kRouteMarkers = {{{"@GetMapping", "GET"},
                                                   {"@PostMapping", "POST"},
                                                   {"@PutMapping", "PUT"},
                                                   {"@DeleteMapping", "DELETE"},
                                                   {"@PatchMapping", "PATCH"},
                                                   {"@RequestMapping", "HTTP"},
                                                   {"@Get", "GET"},
                                                   {"@Post", "POST"},
                                                   {"@Put", "PUT"},
                                                   {"@Delete", "DELETE"},
                                                   {"@Path", "PATH"},
                                                   {".get(", "GET"},
                                                   {".post(", "POST"},
                                                   {".put(", "PUT"},
                                                   {".delete(", "DELETE"},
                                                   {".patch(", "PATCH"},
                                                   {"@api_view", "HTTP"},
                                                   {"#[get(", "GET"},
                                                   {"#[post(", "POST"},
                                                   {"#[put(", "PUT"},
                                                   {"#[delete(", "DELETE"},
                                                   {".route(", "HTTP"}}};

bool is_ident_char(char32_t c) { return c == '_' || c == '$' || text::is_alnum(c); }

}  // namespace

// Skips to the first identifier character and takes the run from there, so `*Foo<T>` gives `Foo`;
// a run may reach the end of the input. Nullopt when there is no such character or the run is
// `impl`.
std::optional<std::string> first_ident(std::string_view input) {
  std::size_t pos = 0;
  std::size_t begin = std::string_view::npos;
  std::size_t end = input.size();
  while (pos < input.size()) {
    // next_char moves pos on, so the character's first byte is noted before the call.
    std::size_t at = pos;
    char32_t c = text::next_char(input, pos);
    if (is_ident_char(c)) {
      if (begin == std::string_view::npos) begin = at;
    } else if (begin != std::string_view::npos) {
      end = at;
      break;
    }
  }
  if (begin == std::string_view::npos) return std::nullopt;
  std::string run(input.substr(begin, end - begin));
  if (run == "impl") return std::nullopt;
  return run;
}

// A receiver in front is skipped up to the first ')': `(s *Server) Start()` gives `Start`. One
// left open gives nullopt.
std::optional<std::string> go_func_name(std::string_view input) {
  input = text::trim_start(input);
  if (input.starts_with('(')) {
    auto close = input.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    input = text::trim_start(input.substr(close + 1));
  }
  return first_ident(input);
}

std::optional<std::string> extract_quoted(std::string_view line) {
  std::size_t pos = 0;
  for (;;) {
    auto open = line.find_first_of("'\"", pos);
    if (open == std::string_view::npos) return std::nullopt;
    auto close = line.find(line[open], open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view candidate = line.substr(open + 1, close - open - 1);
    // An empty text is passed over, as is one of 120 bytes or more unless it starts with '/' or
    // holds '{' or ':'. The search then goes on after the closing quote.
    bool accepted = !candidate.empty() &&
                    (candidate.starts_with('/') || candidate.find_first_of("{:") != std::string_view::npos ||
                     candidate.size() <= 119);
    if (accepted) return std::string(candidate);
    pos = close + 1;
  }
}

std::optional<std::pair<std::string, std::string>> extract_api_from_line(std::string_view line) {
  for (const Marker& marker : kRouteMarkers) {
    if (line.find(marker.text) == std::string_view::npos) continue;
    // The first accepted quoted text of the whole line is the route: `app.get('/users', list)`
    // gives (GET, /users).
    return std::make_pair(std::string(marker.method), extract_quoted(line).value_or("(route)"));
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> extract_symbol_from_line(std::string_view line) {
  using Found = std::optional<std::pair<std::string, std::string>>;
  auto named = [](std::string_view kind, std::optional<std::string> name) -> Found {
    if (!name) return std::nullopt;
    return std::make_pair(std::string(kind), std::move(*name));
  };
  // The keyword order decides: `enum class Color` gives (class, Color), because `class ` is tried
  // before `enum `.
  for (std::string_view keyword : {"class ", "interface ", "enum ", "record "}) {
    auto at = line.find(keyword);
    if (at == std::string_view::npos) continue;
    // A space just before the keyword is enough. Otherwise all earlier characters must be white
    // space, letters or '@': a tab in front passes, `(class A` does not.
    bool counts = at == 0 || line[at - 1] == ' ';
    if (!counts) {
      counts = true;
      std::string_view before = line.substr(0, at);
      for (std::size_t pos = 0; pos < before.size();) {
        char32_t c = text::next_char(before, pos);
        if (!text::is_space(c) && !text::is_alphabetic(c) && c != '@') {
          counts = false;
          break;
        }
      }
    }
    if (!counts) continue;
    return named(keyword.substr(0, keyword.size() - 1), first_ident(line.substr(at + keyword.size())));
  }
  for (std::string_view form : {"export function ", "export async function "})
    if (line.starts_with(form)) return named("function", first_ident(line.substr(form.size())));
  if (line.starts_with("export const ")) {
    std::string_view rest = line.substr(13);
    auto name = first_ident(rest);
    if (!name) return std::nullopt;
    // `export const add = (a) => a` gives (const, add); `export const MAX = 5` gives nothing.
    if (rest.find("=>") != std::string_view::npos || rest.find("function") != std::string_view::npos)
      return std::make_pair(std::string("const"), std::move(*name));
  }
  if (line.starts_with("function ")) return named("function", first_ident(line.substr(9)));
  for (std::string_view form : {"def ", "async def "})
    if (line.starts_with(form)) return named("def", first_ident(line.substr(form.size())));
  struct Form {
    std::string_view prefix;
    std::string_view kind;
  };
  static constexpr std::array<Form, 9> kForms = {{{"pub struct ", "struct"},
                                                 {"pub trait ", "trait"},
                                                 {"pub fn ", "fn"},
                                                 {"pub async fn ", "fn"},
                                                 {"struct ", "struct"},
                                                 {"trait ", "trait"},
                                                 {"fn ", "fn"},
                                                 {"async fn ", "fn"},
                                                 {"impl ", "impl"}}};
  for (const Form& form : kForms) {
    if (!line.starts_with(form.prefix)) continue;
    std::string_view rest = line.substr(form.prefix.size());
    auto name = first_ident(rest);
    // Without a usable identifier the trimmed rest becomes the name: `struct {` gives (struct, {).
    if (!name) {
      std::string_view bare = text::trim(rest);
      if (bare.empty()) continue;
      name = std::string(bare);
    }
    return std::make_pair(std::string(form.kind), std::move(*name));
  }
  if (line.starts_with("func ")) return named("func", go_func_name(line.substr(5)));
  if (line.starts_with("type ")) return named("type", first_ident(line.substr(5)));
  return std::nullopt;
}

bool is_symbol_boundary_line(std::string_view line) {
  std::string_view t = text::trim(line);
  // Tested first because the matchers also look inside the line: `// the class loader` would
  // otherwise count as a declaration.
  if (t.empty() || t.starts_with("//") || t.starts_with('#') || t.starts_with('*')) return false;
  return extract_symbol_from_line(t).has_value() || extract_api_from_line(t).has_value();
}

}  // namespace quenza

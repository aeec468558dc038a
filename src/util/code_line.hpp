#pragma once
// What one line of source code declares, read from its text alone: the code
// map lists these declarations and routes, the code index and the deep dive
// cut files at them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quenza {

// Whether a source line starts a declaration or declares a route.
bool is_symbol_boundary_line(std::string_view line);
// (kind, name) of the declaration a trimmed line starts.
std::optional<std::pair<std::string, std::string>> extract_symbol_from_line(std::string_view line);
// (method, route) of the route a trimmed line declares.
std::optional<std::pair<std::string, std::string>> extract_api_from_line(std::string_view line);
std::optional<std::string> extract_quoted(std::string_view line);
std::optional<std::string> first_ident(std::string_view text);
std::optional<std::string> go_func_name(std::string_view text);

}  // namespace quenza

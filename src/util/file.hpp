#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace quenza {

// The operating system's text of a failure, as the file-system errors read
// elsewhere in the program: "Permission denied (os error 13)".
std::string os_error_text(const std::error_code& ec);

// Whether the path's metadata can be read, links followed.
bool path_exists(const std::filesystem::path& path);
// Whether the path is a regular file, links followed.
bool is_regular_file_at(const std::filesystem::path& path);

// The start of a UTF-8 text file: its first `max_chars` characters, read in
// blocks so that a huge file costs only the kept text in memory. The whole
// file is still checked: nullopt when it cannot be read or is not valid
// UTF-8 anywhere. `blank` tells whether the whole file is white space.
struct TextPrefix {
  std::string text;
  bool blank = true;
};
std::optional<TextPrefix> read_utf8_prefix(const std::filesystem::path& path,
                                           std::size_t max_chars = static_cast<std::size_t>(-1));

}  // namespace quenza

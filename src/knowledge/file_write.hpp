#pragma once
#include <filesystem>
#include <string_view>

namespace quenza {

// Writes `bytes` to a hidden temporary file beside `target` and renames it
// over the target, so that an interrupted write never leaves a partial file
// behind. 0 or the errno of the failing step.
int write_file_by_rename(const std::filesystem::path& target, std::string_view bytes);

}  // namespace quenza

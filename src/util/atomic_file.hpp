#pragma once
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quenza {

// Writes `bytes` to a new hidden file beside `target` and renames it over
// the target: a failure never leaves a partial target, and a link planted at
// the target is replaced, not written through. Empty on success.
std::error_code write_file_replacing(const std::filesystem::path& target, std::string_view bytes);

// Copies `source` into a new hidden file of `folder` (created exclusively)
// and returns its path, for a later rename into place; empty on failure,
// with `ec` set and nothing left behind.
std::filesystem::path stage_copy(const std::filesystem::path& source,
                                 const std::filesystem::path& folder, std::error_code& ec);

}  // namespace quenza

#pragma once
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quenza {

// Copies `source` into a new hidden file of `folder` (created exclusively)
// and returns its path, for a later rename into place; empty on failure,
// with `ec` set and nothing left behind.
std::filesystem::path stage_copy(const std::filesystem::path& source,
                                 const std::filesystem::path& folder, std::error_code& ec);

}  // namespace quenza

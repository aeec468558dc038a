#pragma once
// Helpers shared by the knowledge module's source files; not for other modules.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/keyed_lock.hpp"
#include "util/runtime.hpp"

namespace quenza::knowledge_detail {

// "<message> (os error <n>)", the form the other modules pass on.
std::string os_text(int err);
std::string os_text(const std::error_code& ec);

bool valid_utf8(std::string_view text);
// Unicode white space trimmed from both ends.
std::string trim_ws(std::string_view text);
// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string lossy(const std::filesystem::path& path);
// ASCII lower case.
std::string ascii_lower(std::string_view text);

// Current UTC time, RFC 3339 with "+00:00" and a fraction only when not zero.
std::string now_rfc3339();
std::int64_t unix_ms_now();
std::string new_uuid();

// Reads a whole regular file; nullopt (and the errno in `error`) when it
// cannot be read or is not a regular file.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, int* error = nullptr);

// Writes every byte; 0 or the errno of the failing write. Honours the
// test-only write fault.
int write_all(int fd, std::string_view bytes);

// Writes `bytes` to a new temporary file beside `target` and renames it over
// the target, so a failure never leaves a partial target behind. The
// temporary name is hidden and carries no knowledge extension. 0 or errno.
int replace_file_contents(const std::filesystem::path& target, std::string_view bytes);

// Serialises imports (and replacing) per project id.
Task<KeyedLock::Guard> lock_project_imports(std::string project_id);

}  // namespace quenza::knowledge_detail

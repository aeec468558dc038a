#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/walk.hpp"

// Folders that come from outside (the memory folder, a knowledge-repository
// clone, a local project folder) may hold links planted by whoever made them,
// such as notes.md -> ~/.ssh/id_ed25519. Every reader of such a folder asks
// these, so that the readers cannot disagree on what a link may reach.
namespace quenza {

// The root's real path, links resolved; empty when it cannot be resolved.
std::filesystem::path real_root_of(const std::filesystem::path& root);

// Whether `path`, every link in it resolved, is `real_root` or lies below it.
// False when either cannot be resolved (a dangling link, a missing root).
bool resolves_inside(const std::filesystem::path& path, const std::filesystem::path& real_root);

// Whether an entry of a walk below `real_root` is a file to read: a regular
// file, or a link whose fully resolved target is a regular file inside the
// root. Any other link is refused with a debug log line and never read.
bool is_readable_file_in(const WalkEntry& entry, const std::filesystem::path& real_root);
// The same for a path found without a walk: a regular file (links followed)
// whose real path lies inside the root, so that no linked folder on the way
// leads out either.
bool is_readable_file_in(const std::filesystem::path& path, const std::filesystem::path& real_root);

// Opens a file below `real_root` for reading so that a link swapped in after
// the checks above cannot lead out: the path is opened without following a
// final link (a link is resolved first and its target opened the same way),
// and what was opened must be a regular file on the root's device whose own
// path, as the kernel names the descriptor, lies inside the root. An empty
// descriptor otherwise, errno telling why (EACCES for a refusal, which is
// logged at debug level).
UniqueFd open_file_in(const std::filesystem::path& path, const std::filesystem::path& real_root);

// read_utf8_prefix (util/file.hpp) of a file opened by open_file_in.
std::optional<TextPrefix> read_utf8_prefix_in(const std::filesystem::path& path,
                                              const std::filesystem::path& real_root,
                                              std::size_t max_chars = static_cast<std::size_t>(-1));
// The whole file, as read_file gives it, opened by open_file_in; a failed
// open gives its own text, a refusal EACCES's.
Expected<std::string> read_file_in(const std::filesystem::path& path, const std::filesystem::path& real_root);

}  // namespace quenza

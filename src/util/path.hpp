#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

// The one check for paths built from outside input (ids, file names, folders
// inside a repository): nothing of such a path may lead out of the folder it
// is joined to.
namespace quenza {

// One plain component: not empty, not "." or "..", no '/' and no NUL.
bool is_plain_path_name(std::string_view name);

// A relative path that stays inside its root, judged on its text: no NUL, no
// leading '/' or '\', and no ".." part between '/' or '\' separators. The
// empty text is the root itself.
bool is_relative_inside(std::string_view relative);

// Whether a component of `path` between '/' or '\' separators is `name`,
// ignoring ASCII case (`name` in lower case).
bool has_path_component(std::string_view path, std::string_view name);

// root / relative when is_relative_inside holds and, where the target exists,
// its real path is the root's real path or below it, so that a symbolic link
// cannot lead out. Nothing otherwise.
std::optional<std::filesystem::path> checked_join(const std::filesystem::path& root,
                                                  std::string_view relative);

}  // namespace quenza

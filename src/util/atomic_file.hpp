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

// Gives a staged copy its final name in `folder` without ever replacing a
// file: "<stem>.<ext>" when that name is free, else "<stem>.<8 hex>.<ext>",
// a name of its own. So a save that is still unfinished (its row not yet
// written) never touches the files a saved row names. The final path;
// empty on failure, with `ec` set and the staged file removed.
std::filesystem::path land_copy(const std::filesystem::path& staged, const std::filesystem::path& folder,
                                std::string_view stem, std::string_view ext, std::error_code& ec);

// Renames `from` to `to` unless a file (or a link, dangling or not) has that
// name: 0, or the error number, EEXIST when the name is taken. Never
// replaces a file, however many writers race for one name.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether `name` is one that land_copy gives for `stem` and `ext`.
bool is_landed_name(std::string_view name, std::string_view stem, std::string_view ext);
// Whether `name` ends in ".<8 hex>.<ext>" as land_copy's own names do; the
// text before that suffix.
std::string_view landed_stem(std::string_view name, std::string_view ext);

}  // namespace quenza

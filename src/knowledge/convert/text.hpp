#pragma once
#include "util/error.hpp"
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Text helpers shared by the document converters: capped file reads and the
// source's title/name (lines, UTF-8 and white space: util/text).
namespace quenza::convert {

// A failed read, with the text the converters put after their prefix.
class ReadError : public Error {
 public:
  using Error::Error;
};

// The text of a failed strict UTF-8 read.
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// The whole file, refusing one larger than `cap` (the screening's size cap):
// at most cap + 1 bytes are ever read, so a file that grew after screening
// fails instead of escaping the cap. Throws ReadError with the system's text
// or "file too large (max <n> MB)".
std::string read_file_capped(const std::filesystem::path& path, std::uint64_t cap);

// As read_file_capped, and the bytes must be UTF-8 (ReadError kInvalidUtf8).
std::string read_text_capped(const std::filesystem::path& path, std::uint64_t cap);

// The file stem / whole file name when the path has one and it is UTF-8,
// else the fallback.
std::string source_title(const std::filesystem::path& path, std::string_view fallback);
std::string source_name(const std::filesystem::path& path, std::string_view fallback);

}  // namespace quenza::convert

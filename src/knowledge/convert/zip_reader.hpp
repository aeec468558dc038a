#pragma once
#include "util/error.hpp"
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quenza {

// A ZIP failure with the archive library's own text.
class ZipError : public Error {
 public:
  using Error::Error;
};

// A member that decompresses to more than the caller's bound. Kept apart so
// the caller can say that the file is unsafe rather than broken.
class ZipMemberTooLarge : public ZipError {
 public:
  using ZipError::ZipError;
};

// A ZIP archive held in memory, read through the central directory, so a
// member can be fetched by name in any order and as often as needed. Reads
// deflate, bzip2, lzma, xz and zstd members.
class ZipArchive {
 public:
  // Throws ZipError when the bytes are not a readable ZIP archive.
  explicit ZipArchive(std::string bytes);

  // Hands the member's decompressed bytes to `sink` in chunks. Returns false
  // when no member has that name. Throws ZipMemberTooLarge once more than
  // `cap` bytes came out, ZipError when the member cannot be decompressed.
  bool stream_member(std::string_view name, std::uint64_t cap,
                     const std::function<void(std::string_view)>& sink) const;

  // The whole member, or false when there is none; the same failures.
  bool read_member(std::string_view name, std::uint64_t cap, std::string& out) const;

  // Whether a member has this name.
  bool has_member(std::string_view name) const;

 private:
  std::string m_bytes;
};

// The bound on what one member may inflate to.
inline constexpr std::uint64_t kZipMemberCap = 256ull * 1024 * 1024;

}  // namespace quenza

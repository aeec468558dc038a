#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quenza {

// What a screened file turned out to be. Callers mostly care only that the
// screening passed; the converter is chosen from the extension.
enum class KnowledgeFileKind { Markdown, Pdf, Csv, Spreadsheet, Docx, Text, Jpeg, Png, Gif, Webp };

// Size caps: text kinds are read whole by the converters, so they get less.
inline constexpr std::uint64_t kTextKindCap = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kOtherKindCap = 25ull * 1024 * 1024;

// The lower-case (ASCII) extension of the path's last component: the text
// after its last dot; none without a dot, when the only dot leads the name
// (".env"), or when it is not valid UTF-8. "notes." has the empty extension.
std::optional<std::string> ext_of(const std::filesystem::path& path);
std::optional<std::string> ext_of_name(std::string_view name);

// Executables (PE, ELF, the four Mach-O headers) and, from 64 bytes on,
// content whose first 512 bytes are a tenth or more zeros.
bool is_dangerous_binary(std::string_view bytes);

// Plain text: not dangerous, no zero byte in the first 4096 bytes, and fewer
// than one control byte in twenty there.
bool looks_like_text(std::string_view bytes);

// Whether the bytes begin like a PNG, JPEG, WebP, GIF, BMP or HEIC image.
bool is_image_header(std::string_view bytes);
// Whether the file (links followed) is a regular file that begins like one
// of those images; false when it cannot be read.
bool is_image_file(const std::filesystem::path& path);
// The one image test of files the app keeps as pictures (journal
// screenshots, strategy samples): throws Error "Not an image: <file name>"
// unless is_image_file holds.
void check_image_file(const std::filesystem::path& path);

// The content checks for an extension. Throws Error with a "Blocked: ..."
// text that never names the path.
KnowledgeFileKind detect_kind_from_bytes(std::string_view extension, std::string_view bytes);

// Screens a file on disk (links followed) with one header read of at most
// 8192 bytes. Throws Error: the "Blocked: ..." refusals, or
// "Cannot read file: <os text>", "Cannot open file: <os text>",
// "Cannot read file header: <os text>".
KnowledgeFileKind validate_knowledge_file(const std::filesystem::path& path);

// Screens bytes held in memory; `file_name` only supplies the extension.
// Throws Error with a "Blocked: ..." text.
KnowledgeFileKind validate_knowledge_bytes(std::string_view file_name, std::string_view bytes);

}  // namespace quenza

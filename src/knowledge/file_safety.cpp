/*
 * Decides from extension, size and leading bytes whether a file or an upload is accepted as a
 * knowledge document, and as which kind. The path and the byte entry points both settle the
 * extension and the size limits first, then refuse PE headers in text and PDF, and leave the match
 * of content to extension to detect_kind_from_bytes. A refusal is an Error thrown through block,
 * so a returned kind means that the checks passed. The image checks stand apart: they go by
 * content and ignore the extension.
 */
#include "knowledge/file_safety.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "knowledge/knowledge.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

// Must stay at least as large as the widest window the content checks use, which is the 4096 bytes
// of looks_like_text; the PDF search needs 1027 and the NUL count 512.
constexpr std::size_t kHeaderLimit = 8192;


bool starts_with(std::string_view bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && bytes.substr(0, magic.size()) == magic;
}

bool is_text_kind(std::string_view ext) {
  return ext == "md" || ext == "markdown" || ext == "txt" || ext == "csv";
}

// Depends on the extension alone, so validate_knowledge_file can refuse an oversized file before
// opening it.
std::uint64_t cap_for(std::string_view ext) {
  return is_text_kind(ext) ? kTextKindCap : kOtherKindCap;
}

// For the messages only; the division drops a fraction of a MB, while the comparison itself uses
// the byte count.
int cap_in_mb(std::string_view ext) { return static_cast<int>(cap_for(ext) / (1024 * 1024)); }

// A PE header in a text or PDF file is refused before the content checks,
// with the shorter message.
bool pe_in_text_or_pdf(std::string_view ext, std::string_view bytes) {
  bool guarded = is_text_kind(ext) || ext == "pdf";
  // detect_kind_from_bytes skips its PE test for "pdf", and has_pdf_magic accepts a marker further
  // in, so bytes such as "MZ" followed by "%PDF" are refused here and not there.
  return guarded && starts_with(bytes, "MZ");
}

bool has_pdf_magic(std::string_view bytes) {
  if (bytes.size() < 4) return false;
  // "%PDF" may begin at any offset up to 1023, wholly inside the bytes.
  std::size_t window = std::min<std::size_t>(bytes.size(), 1023 + 4);
  // The window is at most 1027 bytes: a marker at offset 1023 fills bytes 1023 to 1026 and is
  // found, one at 1024 is cut off and missed.
  return bytes.substr(0, window).find("%PDF") != std::string_view::npos;
}

bool is_own_signature_format(std::string_view ext) {
  static constexpr std::array<std::string_view, 10> kFormats = {
      "pdf", "xls", "ods", "png", "jpg", "gif", "docx", "xlsx", "jpeg", "webp"};
  return std::find(kFormats.begin(), kFormats.end(), ext) != kFormats.end();
}

// The noreturn mark lets callers dereference an optional after a failed check has blocked, and
// lets functions that return a kind end in a refusal.
[[noreturn]] void block(std::string text) { throw Error(text); }


}  // namespace

// Gives the extension in lower case without its dot: "a/Report.PDF/" yields "pdf". A name whose
// only dot leads it, such as ".env", has none, but "x." yields an empty string rather than
// nullopt, so callers must not take a value to mean a non-empty extension.
std::optional<std::string> ext_of_name(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  std::string lower(ext);
  // Folds ASCII letters only, which leaves multi-byte UTF-8 sequences intact and does not depend
  // on the locale.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

std::optional<std::string> ext_of(const std::filesystem::path& path) {
  return ext_of_name(path.native());
}

bool is_dangerous_binary(std::string_view bytes) {
  if (starts_with(bytes, "MZ")) return true;
  static constexpr std::array<std::string_view, 5> kExecutables = {
      "\x7f"
      "ELF",
      "\xfe\xed\xfa\xce", "\xfe\xed\xfa\xcf", "\xce\xfa\xed\xfe", "\xcf\xfa\xed\xfe"};
  for (std::string_view magic : kExecutables)
    if (starts_with(bytes, magic)) return true;
  // Below 64 bytes only the signatures above decide, since a few NULs would weigh too much in so
  // short a sample.
  if (bytes.size() < 64) return false;
  std::string_view head = bytes.substr(0, std::min<std::size_t>(bytes.size(), 512));
  auto zeros = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\0'));
  // True from one tenth NULs upwards, multiplied out to avoid rounding: a 512-byte head needs 52,
  // because 51 * 10 is 510.
  return zeros * 10 >= head.size();
}

// Judges at most the first 4096 bytes. One NUL there is enough to refuse, while other control
// characters are tolerated in small numbers. Bytes of 128 and above are not counted, so UTF-8 text
// passes, but this is no check of the encoding.
bool looks_like_text(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (is_dangerous_binary(bytes)) return false;
  std::string_view head = bytes.substr(0, std::min<std::size_t>(bytes.size(), 4096));
  std::size_t control = 0;
  for (char ch : head) {
    auto c = static_cast<unsigned char>(ch);
    if (c == 0) return false;
    // Leaves out 9 to 13, the tab, line feed, vertical tab, form feed and carriage return of
    // ordinary text.
    if ((c >= 1 && c <= 8) || (c >= 14 && c <= 31)) ++control;
  }
  // Strictly under 5 percent: a 4096-byte head may hold 204 control characters but not 205, and a
  // single one already fails a text of 20 bytes.
  return control * 20 < head.size();
}

bool is_image_header(std::string_view bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n") || starts_with(bytes, "\xff\xd8\xff") ||
      starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a") || starts_with(bytes, "BM"))
    return true;
  // RIFF is a container shared with other media, so the form name at offset 8 decides; bytes 4 to
  // 7 hold a size and are skipped.
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return true;
  // HEIC: an ISO media file whose "ftyp" box names a HEIF image brand.
  if (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp") return false;
  static constexpr std::array<std::string_view, 10> kBrands = {"heic", "heix", "heim", "heis", "hevc",
                                                               "hevx", "hevm", "hevs", "mif1", "msf1"};
  // Compares the major brand at offset 8 only; the compatible brands later in the box are not
  // consulted.
  return std::find(kBrands.begin(), kBrands.end(), bytes.substr(8, 4)) != kBrands.end();
}

bool is_image_file(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file qualifies.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // O_NONBLOCK keeps a file swapped for a FIFO after the check from hanging us.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // The signatures compared reach no further than byte 12, so 16 bytes are enough.
  std::array<char, 16> head;
  ssize_t got = ::read(fd, head.data(), head.size());
  ::close(fd);
  return got > 0 && is_image_header(std::string_view(head.data(), static_cast<std::size_t>(got)));
}

void check_image_file(const std::filesystem::path& path) {
  if (!is_image_file(path))
    throw Error("Not an image: " + file_name_of(path).value_or(text::to_valid_utf8(path.native())));
}

KnowledgeFileKind detect_kind_from_bytes(std::string_view ext, std::string_view bytes) {
  // Formats with their own signature are exempt because their headers can hold many NULs, as a
  // PNG's does; their branches below test the signature instead. Bytes flagged for another reason
  // than PE or ELF go on: the text branches refuse them through looks_like_text, and an extension
  // without a branch ends in the last block.
  if (is_dangerous_binary(bytes) && !is_own_signature_format(ext)) {
    if (starts_with(bytes, "MZ"))
      block("Blocked: file looks like a Windows executable (PE), not a knowledge document.");
    if (starts_with(bytes, "\x7f"
                           "ELF"))
      block("Blocked: file looks like an executable (ELF), not a knowledge document.");
  }
  if (ext == "md" || ext == "markdown") {
    if (bytes.empty() || looks_like_text(bytes)) return KnowledgeFileKind::Markdown;
    block("Blocked: markdown must be plain text, not a binary/executable.");
  }
  if (ext == "txt") {
    if (looks_like_text(bytes)) return KnowledgeFileKind::Text;
    block("Blocked: .txt must be plain text, not a binary/executable.");
  }
  if (ext == "csv") {
    if (looks_like_text(bytes)) return KnowledgeFileKind::Csv;
    block("Blocked: .csv must be plain text, not a binary/executable.");
  }
  if (ext == "pdf") {
    if (has_pdf_magic(bytes)) return KnowledgeFileKind::Pdf;
    block("Blocked: .pdf extension but file is not a PDF (magic-byte mismatch).");
  }
  if (ext == "png") {
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return KnowledgeFileKind::Png;
    block("Blocked: .png extension but file is not a PNG.");
  }
  if (ext == "jpg" || ext == "jpeg") {
    if (starts_with(bytes, "\xff\xd8\xff")) return KnowledgeFileKind::Jpeg;
    block("Blocked: .jpg/.jpeg extension but file is not a JPEG.");
  }
  if (ext == "gif") {
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return KnowledgeFileKind::Gif;
    block("Blocked: .gif extension but file is not a GIF.");
  }
  if (ext == "webp") {
    if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP")
      return KnowledgeFileKind::Webp;
    block("Blocked: .webp extension but file is not a WEBP.");
  }
  if (ext == "xlsx" || ext == "xls" || ext == "ods") {
    // Either container is accepted for all three extensions, so an .xls that is really a ZIP
    // package passes; .docx below takes the ZIP form only.
    if (starts_with(bytes, "PK") || starts_with(bytes, "\xd0\xcf\x11\xe0"))
      return KnowledgeFileKind::Spreadsheet;
    block("Blocked: spreadsheet extension but file is not an Office/ZIP document.");
  }
  if (ext == "docx") {
    if (starts_with(bytes, "PK")) return KnowledgeFileKind::Docx;
    block("Blocked: .docx must be a ZIP/Office package (magic-byte mismatch).");
  }
  // Reached by an extension without a branch above, the empty one of a name like "x." included.
  block(fmt::format(
      "Blocked: unsupported file type .{}. Use Excel, CSV, Word, PDF, Markdown, or photos.", ext));
}

KnowledgeFileKind validate_knowledge_file(const std::filesystem::path& path) {
  auto ext = ext_of(path);
  if (!ext) block("Blocked: file has no extension.");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) block("Cannot read file: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) block("Blocked: path is not a file.");
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > cap_for(*ext))
    block(fmt::format("Blocked: file too large (max {} MB for .{}).", cap_in_mb(*ext), *ext));
  if (size == 0) block("Blocked: empty file.");
  // O_NONBLOCK keeps a file swapped for a FIFO after the check from hanging us.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) block("Cannot open file: " + os_error_text(errno));
  std::array<char, kHeaderLimit> buffer;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeaderLimit));
  ssize_t got = ::read(fd, buffer.data(), want);
  // Kept before close, which may overwrite errno.
  int read_err = errno;
  ::close(fd);
  if (got < 0) block("Cannot read file header: " + os_error_text(read_err));
  std::string_view header(buffer.data(), static_cast<std::size_t>(got));
  if (pe_in_text_or_pdf(*ext, header))
    block("Blocked: file looks like a Windows executable, not a knowledge document.");
  return detect_kind_from_bytes(*ext, header);
}

// Works on the name and the bytes without touching the disk. The whole upload can be passed on
// because the content checks limit themselves to their own leading windows.
KnowledgeFileKind validate_knowledge_bytes(std::string_view file_name, std::string_view bytes) {
  auto ext = ext_of_name(file_name);
  if (!ext) block("Blocked: file has no extension.");
  if (bytes.empty()) block("Blocked: empty upload.");
  if (bytes.size() > cap_for(*ext))
    block(fmt::format("Blocked: upload too large (max {} MB for .{}).", cap_in_mb(*ext), *ext));
  if (pe_in_text_or_pdf(*ext, bytes))
    block("Blocked: file looks like a Windows executable, not a knowledge document.");
  return detect_kind_from_bytes(*ext, bytes);
}

}  // namespace quenza
